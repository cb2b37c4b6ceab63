/*
 * Lists the user's processes from /proc, maps each to a bundle folder and answers Process Manager
 * calls from that list. CurrentProcessTable returns the installed table or, when there is none,
 * the system one. GetNextProcess refreshes a per-thread copy of the list at the start of a walk
 * and then steps through it; GetProcessBundleLocation looks in the same copy first, so a walk
 * stays consistent while processes come and go. In the system table a process serial number holds
 * the pid in its low half and zero in its high half.
 */
#include <Carbon/ProcessTable.h>
#include <CoreFoundation/CoreFoundation.h>

#include "WindowActivation.h"

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace Platform::Carbon {
namespace {

// Programs that show the system authority's password dialog in a session.
const char *const kAuthenticationAgents[] = {
    "polkit-gnome-authentication-agent-1",
    "polkit-kde-authentication-agent-1",
    "polkit-mate-authentication-agent-1",
    "lxpolkit",
    "lxqt-policykit-agent",
    "xfce-polkit",
};

bool IsAuthenticationAgent(const std::string &name) {
    for (const char *agent : kAuthenticationAgents)
        if (name == agent) return true;
    return false;
}

// The first number on the Uid line is the real user id, and strtol skips the tab before it. A
// process that has ended gives -1, which makes the caller leave it out.
long RealUidOf(const std::string &procDir) {
    std::ifstream status(procDir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
    }
    return -1;
}

std::string ExecutableOf(const std::string &procDir) {
    char buffer[PATH_MAX];
    ssize_t n = readlink((procDir + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    // Linux adds this suffix to the link once the file is unlinked, as when a running program is
    // replaced. Removing it turns "/opt/App/app (deleted)" into "/opt/App/app".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::string AgentBundle() {
    CFBundleRef main = CFBundleGetMainBundle();
    if (main == nullptr) return {};
    CFURLRef url = CFBundleCopyResourceURL(main, CFSTR("SecurityAgent"), CFSTR("bundle"), nullptr);
    if (url == nullptr) return {};
    UInt8 path[PATH_MAX];
    bool ok = CFURLGetFileSystemRepresentation(url, true, path, sizeof path);
    CFRelease(url);
    return ok ? std::string(reinterpret_cast<char *>(path)) : std::string();
}

std::string BundleLocationOf(const std::string &executable) {
    std::string name = executable.substr(executable.rfind('/') + 1);
    if (IsAuthenticationAgent(name)) return AgentBundle();
    size_t macos = executable.rfind("/Contents/MacOS/");
    // 16 is the length of "/Contents/MacOS/", so only an executable directly inside that folder
    // counts: "/Apps/Foo.app/Contents/MacOS/Foo" gives "/Apps/Foo.app", while a tool in a
    // subfolder gives its own directory.
    if (macos != std::string::npos && executable.find('/', macos + 16) == std::string::npos) return executable.substr(0, macos);
    // For "/init" rfind gives 0, and the minimum of 1 keeps "/" instead of an empty path.
    return executable.substr(0, std::max<size_t>(executable.rfind('/'), 1));
}

class SystemProcessTable : public ProcessTable {
public:
    std::vector<ProcessRecord> Processes() override {
        std::vector<ProcessRecord> records;
        long me = static_cast<long>(getuid());
        DIR *proc = opendir("/proc");
        if (proc == nullptr) return records;
        while (dirent *entry = readdir(proc)) {
            char *end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            // Skips names that are not wholly numeric, and pids up to kCurrentProcess, which would
            // collide with the reserved process serial numbers.
            if (end == entry->d_name || *end != '\0' || pid <= kCurrentProcess) continue;
            std::string dir = std::string("/proc/") + entry->d_name;
            if (RealUidOf(dir) != me) continue;
            std::string executable = ExecutableOf(dir);
            if (executable.empty()) continue;  // a kernel thread, or gone already
            std::string location = BundleLocationOf(executable);
            // A process whose folder cannot be seen from here (its executable
            // deleted, or in another mount namespace) is no application to
            // bring forward, and a walk that met it would stop there.
            struct stat sb;
            // An empty location passes, so an authentication agent without a bundle stays in the
            // list; GetProcessBundleLocation then answers fnfErr for it.
            if (!location.empty() && (stat(location.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))) continue;
            records.push_back({{0, static_cast<UInt32>(pid)}, location});
        }
        closedir(proc);
        // GetNextProcess takes the first record above its start, so the order must ascend; readdir
        // promises none.
        std::sort(records.begin(), records.end(),
                  [](const ProcessRecord &a, const ProcessRecord &b) { return a.psn.lowLongOfPSN < b.psn.lowLongOfPSN; });
        return records;
    }
    OSErr BringToFront(const ProcessSerialNumber &psn) override {
        // Signal 0 delivers nothing and only tests whether the process can be signalled; one that
        // exists but may not be signalled also gives procNotFound.
        if (psn.highLongOfPSN != 0 || kill(static_cast<pid_t>(psn.lowLongOfPSN), 0) != 0) return procNotFound;
        return ActivateWindowsOfProcess(static_cast<pid_t>(psn.lowLongOfPSN));
    }
};

std::atomic<ProcessTable *> sTable{nullptr};

bool Less(const ProcessSerialNumber &a, const ProcessSerialNumber &b) {
    return a.highLongOfPSN != b.highLongOfPSN ? a.highLongOfPSN < b.highLongOfPSN : a.lowLongOfPSN < b.lowLongOfPSN;
}
bool Same(const ProcessSerialNumber &a, const ProcessSerialNumber &b) {
    return a.highLongOfPSN == b.highLongOfPSN && a.lowLongOfPSN == b.lowLongOfPSN;
}

// What the walk saw last on this thread, so a process that ends meanwhile
// is still described.
thread_local std::vector<ProcessRecord> tWalk;

// Searches the last walk, then refreshes it once and searches again. The pointer refers into tWalk
// and is valid only until the walk is next refreshed or cleared.
const ProcessRecord *Find(const ProcessSerialNumber &psn) {
    for (const ProcessRecord &record : tWalk)
        if (Same(record.psn, psn)) return &record;
    tWalk = CurrentProcessTable().Processes();
    for (const ProcessRecord &record : tWalk)
        if (Same(record.psn, psn)) return &record;
    return nullptr;
}

}  // namespace

void SetProcessTable(ProcessTable *table) {
    sTable.store(table);
    tWalk.clear();
}

ProcessTable &CurrentProcessTable() {
    // Never destroyed: a forwarding thread may still walk it while the
    // process exits.
    static auto *system = new SystemProcessTable;
    ProcessTable *table = sTable.load();
    return table ? *table : *system;
}

}  // namespace Platform::Carbon

using namespace Platform::Carbon;

extern "C" {

// With 120, 450 and 900 in the walk, 450 leads to 900, and 900 leads to procNotFound with psn
// reset, so the next call starts a fresh walk. The start itself need not be in the list, because
// the search compares order, not identity.
OSErr GetNextProcess(ProcessSerialNumber *psn) {
    if (psn == nullptr) return paramErr;
    ProcessSerialNumber start = *psn;
    if (start.highLongOfPSN == 0 && start.lowLongOfPSN == kNoProcess) tWalk = CurrentProcessTable().Processes();
    for (const ProcessRecord &record : tWalk) {
        if (Less(start, record.psn)) {
            *psn = record.psn;
            return noErr;
        }
    }
    *psn = {0, kNoProcess};
    return procNotFound;
}

OSStatus GetProcessBundleLocation(const ProcessSerialNumber *psn, FSRef *location) {
    if (psn == nullptr || location == nullptr) return paramErr;
    const ProcessRecord *record = Find(*psn);
    if (record == nullptr) return procNotFound;
    // The >= leaves room for the terminating zero that strcpy writes.
    if (record->bundleLocation.empty() || record->bundleLocation.size() >= sizeof location->path) return fnfErr;
    strcpy(location->path, record->bundleLocation.c_str());
    return noErr;
}

OSErr SetFrontProcess(const ProcessSerialNumber *psn) {
    if (psn == nullptr) return paramErr;
    return CurrentProcessTable().BringToFront(*psn);
}

OSErr GetCurrentProcess(ProcessSerialNumber *psn) {
    if (psn == nullptr) return paramErr;
    *psn = {0, static_cast<UInt32>(getpid())};
    return noErr;
}

OSErr SameProcess(const ProcessSerialNumber *psn1, const ProcessSerialNumber *psn2, Boolean *result) {
    if (psn1 == nullptr || psn2 == nullptr || result == nullptr) return paramErr;
    // Turns kCurrentProcess into the real pid first, so in process 4242 {0, kCurrentProcess} and
    // {0, 4242} compare as the same.
    auto resolve = [](ProcessSerialNumber p) {
        if (p.highLongOfPSN == 0 && p.lowLongOfPSN == kCurrentProcess) GetCurrentProcess(&p);
        return p;
    };
    *result = Same(resolve(*psn1), resolve(*psn2));
    return noErr;
}

}  // extern "C"
