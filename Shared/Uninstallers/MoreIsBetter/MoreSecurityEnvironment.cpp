// What a set-user-ID tool must not take over from whoever started it, and
// the effective-user-id switches of the tool.
#include "MoreSecurityInternal.h"

#include "MoreAssert.h"
#include "MoreUNIX.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

extern char **environ;

const MoreSecResourceLimit kResourceLimits[9] = {
    {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_DATA, 6291456, RLIM_INFINITY},
    {RLIMIT_STACK, 524288, 67108864},
    {RLIMIT_CORE, 0, RLIM_INFINITY},
    {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_MEMLOCK, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_NPROC, 100, RLIM_INFINITY},
    {RLIMIT_NOFILE, 256, RLIM_INFINITY},
};

OSStatus MoreSecSetPrivilegedEUID(void) { return MoreUNIXErrno(seteuid(0)); }

static uid_t sCallerUID = (uid_t)-1;

uid_t MoreSecCallerUID(void) { return sCallerUID != (uid_t)-1 ? sCallerUID : getuid(); }

OSStatus MoreSecShieldFromCaller(void) {
    uid_t realUID, effectiveUID, savedUID;
    OSStatus err = MoreUNIXErrno(getresuid(&realUID, &effectiveUID, &savedUID));
    if (err == 0 && effectiveUID != 0 && savedUID != 0) err = EPERM;
    if (err == 0 && sCallerUID == (uid_t)-1) sCallerUID = realUID;
    if (err == 0) err = MoreUNIXErrno(setresuid(0, (uid_t)-1, 0));
    if (err == 0) {
        // A process group leader cannot start a session: it then at least
        // ignores what a terminal sends (the script gets default actions back).
        if (setsid() < 0) {
            for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(signal, SIG_IGN);
        }
    }
    return err;
}

OSStatus MoreSecTemporarilySetNonPrivilegedEUID(void) { return MoreUNIXErrno(seteuid(MoreSecCallerUID())); }

OSStatus MoreSecPermanentlySetNonPrivilegedEUID(void) {
    uid_t caller = MoreSecCallerUID();
    if (sCallerUID == (uid_t)-1) return MoreUNIXErrno(setuid(caller));
    OSStatus err = MoreSecSetPrivilegedEUID();
    if (err == 0) err = MoreUNIXErrno(setresuid(caller, caller, caller));
    return err;
}

int CloseOpenFileDescriptorsInRange(int first, int limit) {
    MoreAssertQ(first >= 0);
    MoreAssertQ(limit >= first);
    int err = 0;
    for (int fd = first; fd < limit && err == 0; ++fd) {
        err = MoreUNIXErrno(close(fd));
        if (err == EBADF) err = 0;
    }
    return err;
}

static int ClearEnvironment(void) {
    while (environ && environ[0]) {
        const char *entry = environ[0];
        const char *equals = strchr(entry, '=');
        std::string name = equals ? std::string(entry, (size_t)(equals - entry)) : std::string(entry);
        // An entry that cannot be named ("=x"), or that unsetenv leaves in
        // place (one without "="), must still go.
        if (unsetenv(name.c_str()) != 0 || (environ && environ[0] == entry)) {
            if (clearenv() != 0) return errno ? errno : ENOMEM;
        }
    }
    return 0;
}

static int ResetSignals(void) {
    for (int sig = 0; sig < 32; ++sig) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        errno = 0;
        if (sigaction(sig, &action, nullptr) != 0 && sig != 0 && sig != SIGKILL && sig != SIGSTOP) {
            if (errno != 0) return errno;
            break;
        }
    }
    sigset_t none;
    sigemptyset(&none);
    return MoreUNIXErrno(sigprocmask(SIG_SETMASK, &none, nullptr));
}

static int ResetResourceLimits(void) {
    bool root = geteuid() == 0;
    for (const MoreSecResourceLimit &row : kResourceLimits) {
        struct rlimit limits;
        int err = MoreUNIXErrno(getrlimit(row.resource, &limits));
        if (err != 0) return err;
        struct rlimit wanted;
        wanted.rlim_max = root ? row.hard : limits.rlim_max;
        wanted.rlim_cur = row.soft < wanted.rlim_max ? row.soft : wanted.rlim_max;
        err = MoreUNIXErrno(setrlimit(row.resource, &wanted));
        if (err == EPERM && root) {
            // A hard limit above the system's maximum (open files), or one a
            // container does not let even root raise: keep the current one.
            wanted.rlim_max = limits.rlim_max;
            wanted.rlim_cur = row.soft < wanted.rlim_max ? row.soft : wanted.rlim_max;
            err = MoreUNIXErrno(setrlimit(row.resource, &wanted));
        }
        if (err != 0) return err;
    }
    return 0;
}

static int StopTimers(void) {
    struct itimerval zero;
    memset(&zero, 0, sizeof(zero));
    (void)setitimer(ITIMER_REAL, &zero, nullptr);
    (void)setitimer(ITIMER_VIRTUAL, &zero, nullptr);
    return MoreUNIXErrno(setitimer(ITIMER_PROF, &zero, nullptr));
}

OSStatus MoreSecDestroyInheritedEnvironment(int whatToDestroy, const char **argv) {
    MoreAssertQ(argv != nullptr || (whatToDestroy & kMoreSecKeepArg0Mask));
    OSStatus err = 0;
    if (err == 0 && !(whatToDestroy & kMoreSecKeepArg0Mask)) {
        char *path = nullptr;
        err = GetPathToSelf(&path);
        if (err == 0) argv[0] = path;  // the old pointer belongs to the caller
    }
    if (err == 0 && !(whatToDestroy & kMoreSecKeepEnvironmentMask)) err = ClearEnvironment();
    if (err == 0 && !(whatToDestroy & kMoreSecKeepStandardFilesMask)) err = CloseOpenFileDescriptorsInRange(0, 3);
    // Not up to getdtablesize(): the caller chooses that soft limit and could
    // keep descriptors above it open.
    if (err == 0 && !(whatToDestroy & kMoreSecKeepOtherFilesMask)) err = MoreUNIXErrno(close_range(3, ~0U, 0));
    if (err == 0 && !(whatToDestroy & kMoreSecKeepSignalsMask)) err = ResetSignals();
    if (err == 0 && !(whatToDestroy & kMoreSecKeepUmaskMask)) (void)umask(077);
    if (err == 0 && !(whatToDestroy & kMoreSecKeepNiceMask)) {
        // Here nice answers the new priority; only -1 with errno set is a failure,
        // so a tool started at a non-zero priority is accepted.
        errno = 0;
        if (nice(0) == -1 && errno != 0) err = errno;
    }
    if (err == 0 && !(whatToDestroy & kMoreSecKeepResourceLimitsMask)) err = ResetResourceLimits();
    if (err == 0 && !(whatToDestroy & kMoreSecKeepCurrentDirMask)) err = MoreUNIXErrno(chdir("/"));
    if (err == 0 && !(whatToDestroy & kMoreSecKeepTimersMask)) err = StopTimers();
    return err;
}
