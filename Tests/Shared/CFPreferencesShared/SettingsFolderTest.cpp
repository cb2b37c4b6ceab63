/*
 * Gives each test a private folder tree and the helpers to fill and inspect it. SetUp creates the
 * root and publishes it through CANTOR_FOLDER_ROOT; TearDown withdraws the variable and deletes
 * the tree. The variable belongs to the whole process, so code that looks folders up must run
 * between the two. Other helpers run a Python script or a child process and reduce the outcome to
 * an exit status, and the CF helpers turn unexpected types into sentinels instead of crashing.
 */
#include "SettingsFolderTest.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

// Returning 0 keeps the walk going even when an entry could not be removed.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

}  // namespace

void SettingsFolderTest::SetUp() {
    // A writable array, because mkdtemp puts the final name in place of the X's. If it fails,
    // fRoot stays empty and TearDown deletes nothing.
    char pattern[] = "/tmp/cantor-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fRoot = pattern;
    setenv("CANTOR_FOLDER_ROOT", fRoot.c_str(), 1);
}

void SettingsFolderTest::TearDown() {
    unsetenv("CANTOR_FOLDER_ROOT");
    // FTW_DEPTH visits a folder after its contents, so it is empty when removed; FTW_PHYS removes
    // symbolic links without following them out of the tree.
    if (!fRoot.empty()) nftw(fRoot.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string SettingsFolderTest::SharedFolder() const {
    return fRoot + "/var/lib/cantor/Shared";
}

std::string SettingsFolderTest::SettingsPath(const char *domain) const {
    // The account's preferences folder relative to its home, below the shared folder.
    return SharedFolder() + "/.config/" + domain + ".plist";
}

void SettingsFolderTest::WriteFile(const std::string &path, const std::string &content) {
    MakeParentFolders(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

bool SettingsFolderTest::Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t SettingsFolderTest::ModeOf(const std::string &path) {
    struct stat st;
    // 0 stands for a missing path. lstat reports on a symbolic link itself, not its target.
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void SettingsFolderTest::MakeParentFolders(const std::string &path) {
    // For "/a/b/c.plist" this makes "/a" and "/a/b". Folders that exist already make mkdir fail
    // harmlessly; a real failure shows when the file is opened.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0777);
    }
}

int SettingsFolderTest::RunPython(const std::string &script, const std::vector<std::string> &arguments, std::string *output) {
    char scriptPath[] = "/tmp/cantor-python-XXXXXX";
    int fd = mkstemp(scriptPath);
    if (fd < 0) return -1;
    if (write(fd, script.data(), script.size()) != (ssize_t)script.size()) {
        close(fd);
        return -1;
    }
    close(fd);
    std::string command = "python3 ";
    command += scriptPath;
    for (const std::string &argument : arguments) {
        command += " '";
        command += argument;  // the tests pass paths and plain words only
        command += "'";
    }
    // Errors go into the same output, so a Python traceback reaches the caller.
    command += " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::string printed;
    if (pipe) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) printed.append(buffer, got);
    }
    int status = pipe ? pclose(pipe) : -1;
    unlink(scriptPath);
    if (output) *output = printed;
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

int SettingsFolderTest::RunInChild(const std::function<bool()> &body) {
    // Flushes first, so the child does not inherit pending output that a flush in body would print
    // again.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    // _exit skips the exit handlers and static destructors copied from the test process.
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The caller owns the result and must release it.
CFStringRef MakeCFString(const std::string &text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

std::string ToString(CFTypeRef string) {
    if (string == nullptr || CFGetTypeID(string) != CFStringGetTypeID()) return "<not a string>";
    return CFStringToStdString((CFStringRef)string);
}

long long ToInteger(CFTypeRef number) {
    long long value = -999999999;
    if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID()) return value;
    // A second sentinel tells a number that does not convert to long long from a value that is no
    // number at all.
    if (!CFNumberGetValue((CFNumberRef)number, kCFNumberLongLongType, &value)) return -999999998;
    return value;
}

void SettingsDomainTest::SetUp() {
    SettingsFolderTest::SetUp();
    fDomain = MakeCFString(fDomainName);
}

void SettingsDomainTest::TearDown() {
    CFRelease(fDomain);
    SettingsFolderTest::TearDown();
}
