/*
 * Copies files into one folder under /tmp that is made at the first request and shared by the
 * whole process. A map from source path to copy answers repeated requests, and a mutex covers both
 * the map and the making of the folder. A failure is recorded as a test failure and the original
 * path is answered.
 */
#include "StagedFiles.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace TestSupport {

namespace {

class StagingFolder {
public:
    ~StagingFolder() {
        // A forked child that exits normally leaves the folder to its parent.
        std::error_code ignored;
        if (!fPath.empty() && getpid() == fOwner) std::filesystem::remove_all(fPath, ignored);
    }
    std::string Stage(const std::string &path) {
        std::lock_guard<std::mutex> lock(fMutex);
        auto known = fStaged.find(path);
        if (known != fStaged.end()) return known->second;
        if (fPath.empty()) {
            char pattern[] = "/tmp/cantor-staged-XXXXXX";
            if (!mkdtemp(pattern)) {
                ADD_FAILURE() << "cannot make a staging folder under /tmp";
                return path;
            }
            fPath = pattern;
            fOwner = getpid();
            // mkdtemp makes the folder with mode 0700, which would keep other accounts out.
            chmod(fPath.c_str(), 0755);
        }
        // One sub-folder per file keeps the file's own name, which some
        // programs print or check.
        std::string folder = fPath + "/" + std::to_string(fStaged.size());
        std::filesystem::path source(path);
        std::string staged = folder + "/" + source.filename().string();
        std::error_code error;
        std::filesystem::create_directory(folder, error);
        if (!error) std::filesystem::copy_file(source, staged, error);
        struct stat sb;
        // Both modes are set outright, so the umask has no say: a source of 0755 gives 0644 | 0111
        // = 0755, one of 0600 gives 0644.
        if (error || stat(path.c_str(), &sb) != 0 || chmod(folder.c_str(), 0755) != 0 ||
            chmod(staged.c_str(), 0644 | (sb.st_mode & 0111)) != 0) {
            ADD_FAILURE() << "cannot stage " << path << " in " << folder << ": " << error.message();
            return path;
        }
        fStaged[path] = staged;
        return staged;
    }

private:
    std::mutex fMutex;
    std::string fPath;
    pid_t fOwner = 0;
    std::map<std::string, std::string> fStaged;
};

StagingFolder sFolder;

}  // namespace

std::string StageForOtherAccounts(const std::string &path) { return sFolder.Stage(path); }

}  // namespace TestSupport
