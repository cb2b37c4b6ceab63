// Each clean-up flag observed in a child process that inherited the state
// the flag is about.
#include <MoreSecurityInternal.h>

#include "KitTestSupport.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <functional>

using namespace KitTest;

// Checks MoreSecDestroyInheritedEnvironment one flag at a time, in forked children, since the call
// alters state of the whole process. Observe forks, lets the case spoil some inherited state, runs
// the clean-up with that case's flag cleared, and sends the verdict back through a pipe. The table
// supplies the flag, the set-up and the check for each part, and "ok" is the passing answer. The
// remaining tests cover keeping everything, the null argument vector and closing a range of
// descriptors.
extern char **environ;

namespace {

// Ten low bits, one for each case in the table below. Clearing a bit asks for that part to be
// reset.
constexpr int kAllKept = 0x3FF;
// Above the standard descriptors, yet below the soft limit of 64 that two of the cases set.
constexpr int kReportFD = 60;

// In a child: set up, clean up with every flag kept but `cleared`, observe.
// The child reports "ok" or what it saw through a descriptor the clean-up
// keeps (kReportFD, or standard output when the other descriptors go).
std::string Observe(int cleared, const std::function<void()> &setUp, const std::function<std::string(OSStatus)> &observe) {
    int report[2];
    if (pipe(report) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // The pipe is placed on two numbers because one case closes 0 to 2 and another closes
        // everything above. Either way one copy survives to carry the report.
        dup2(report[1], kReportFD);
        dup2(report[1], STDOUT_FILENO);
        close(report[1]);
        setUp();
        // A local, writable vector, so the clean-up can replace its first element and the check
        // below can see it.
        const char *argv[] = {"bogus-argument-0", nullptr};
        OSStatus err = MoreSecDestroyInheritedEnvironment(kAllKept & ~cleared, argv);
        std::string seen = observe(err);
        // The observer gets just the status, so argument 0 is compared here, where the vector is
        // in reach. It must have become the path of the running executable.
        if (cleared == kMoreSecKeepArg0Mask && seen == "ok") {
            char self[1024];
            ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
            // readlink adds no terminator; the buffer keeps one byte spare for it, and a failed
            // call gives an empty string.
            self[length > 0 ? length : 0] = '\0';
            if (strcmp(argv[0], self) != 0) seen = std::string("argument 0 is ") + argv[0];
        }
        int out = fcntl(kReportFD, F_GETFD) != -1 ? kReportFD : STDOUT_FILENO;
        if (write(out, seen.data(), seen.size()) < 0) _exit(2);
        // Leaves without the exit handlers and stdio flushing the child inherited, which would
        // repeat the parent's work or output.
        _exit(0);
    }
    // The read loop below ends at end of file, which can't come while the parent itself holds a
    // write end.
    close(report[1]);
    std::string seen;
    char buffer[256];
    ssize_t got;
    while ((got = read(report[0], buffer, sizeof buffer)) > 0) seen.append(buffer, (size_t)got);
    close(report[0]);
    int status = 0;
    // Reaps the child. Its status needs no check, as a child that dies early sends no "ok" and
    // fails the comparison.
    waitpid(child, &status, 0);
    return seen;
}

std::string StatusOnly(OSStatus err) { return err == 0 ? "ok" : "status " + std::to_string(err); }

TEST(DestroyInheritedEnvironmentTest, EachFlagResetsItsPartInAChild) {
    struct Case {
        const char *name;
        int bit;
        std::function<void()> setUp;
        std::function<std::string(OSStatus)> observe;
    };
    const Case cases[] = {
        {"argument 0", kMoreSecKeepArg0Mask, [] {}, StatusOnly},
        {"environment", kMoreSecKeepEnvironmentMask,
         [] {
             setenv("LD_PRELOAD", "/tmp/evil.so", 1);
             setenv("GCONV_PATH", "/tmp", 1);
             // putenv stores the given pointer as it is, which allows an entry without a name.
             // unsetenv rejects an empty name, so removing entries by name can't get rid of this
             // one.
             putenv(const_cast<char *>("=nameless"));
             putenv(const_cast<char *>("VALUELESS"));  // unsetenv leaves such an entry
             alarm(10);                                 // a clean-up that loops ends the child
         },
         [](OSStatus err) { return err != 0 ? StatusOnly(err) : (environ && environ[0]) ? std::string("left ") + environ[0] : "ok"; }},
        {"descriptors 0 to 2", kMoreSecKeepStandardFilesMask, [] {},
         [](OSStatus err) {
             if (err != 0) return StatusOnly(err);
             for (int fd = 0; fd <= 2; ++fd)
                 if (fcntl(fd, F_GETFD) != -1) return "descriptor " + std::to_string(fd) + " still open";
             // Descriptor 60 must survive, which shows that this flag covers just the standard
             // three. The report then travels over it.
             return std::string(fcntl(kReportFD, F_GETFD) != -1 ? "ok" : "descriptor 60 closed too");
         }},
        {"other descriptors", kMoreSecKeepOtherFilesMask,
         [] {
             // Has to come before the limit is lowered, since dup2 refuses a target number at or
             // above the soft limit.
             dup2(0, 77);
             // Above a soft limit the caller lowered: still closed.
             struct rlimit limit;
             getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = 64;
             setrlimit(RLIMIT_NOFILE, &limit);
         },
         [](OSStatus err) {
             if (err != 0) return StatusOnly(err);
             if (fcntl(77, F_GETFD) != -1 || fcntl(kReportFD, F_GETFD) != -1) return std::string("descriptor 77 or 60 still open");
             // The other half of the split: standard output stays open and carries the report.
             return std::string(fcntl(1, F_GETFD) != -1 ? "ok" : "standard output closed too");
         }},
        {"signals", kMoreSecKeepSignalsMask,
         [] {
             signal(SIGUSR1, SIG_IGN);
             signal(SIGTERM, SIG_IGN);
             // Ignored signals and blocked signals are separate inherited states, so the case sets
             // up both.
             sigset_t blocked;
             sigemptyset(&blocked);
             sigaddset(&blocked, SIGUSR2);
             sigprocmask(SIG_BLOCK, &blocked, nullptr);
         },
         [](OSStatus err) {
             if (err != 0) return StatusOnly(err);
             struct sigaction action;
             sigaction(SIGUSR1, nullptr, &action);
             if (action.sa_handler != SIG_DFL) return std::string("SIGUSR1 still ignored");
             sigaction(SIGTERM, nullptr, &action);
             if (action.sa_handler != SIG_DFL) return std::string("SIGTERM still ignored");
             sigset_t mask;
             // With a null set the call changes nothing and just returns the current mask.
             sigprocmask(SIG_BLOCK, nullptr, &mask);
             return std::string(sigismember(&mask, SIGUSR2) ? "SIGUSR2 still blocked" : "ok");
         }},
        {"file-creation mask", kMoreSecKeepUmaskMask, [] { umask(0); },
         [](OSStatus err) {
             // The mask can be read only by setting a new one. A wrong value is reported in
             // decimal, so 022 would show as "mask 18".
             mode_t mask = umask(0);
             return err != 0 ? StatusOnly(err) : mask == 077 ? "ok" : "mask " + std::to_string(mask);
         }},
        {"priority", kMoreSecKeepNiceMask, [] { (void)nice(3); }, StatusOnly},
        {"resource limits", kMoreSecKeepResourceLimitsMask,
         [] {
             // Both soft limits start away from the expected values: core at 4096 has to drop to
             // 0, and files at 64 has to rise to 256, which the hard limit of 4096 permits.
             struct rlimit core = {4096, RLIM_INFINITY};
             setrlimit(RLIMIT_CORE, &core);
             struct rlimit files = {64, 4096};
             setrlimit(RLIMIT_NOFILE, &files);
         },
         [](OSStatus err) {
             if (err != 0) return StatusOnly(err);
             char seen[160];
             struct rlimit core, files, data, stack, processes;
             getrlimit(RLIMIT_CORE, &core);
             getrlimit(RLIMIT_NOFILE, &files);
             getrlimit(RLIMIT_DATA, &data);
             getrlimit(RLIMIT_STACK, &stack);
             getrlimit(RLIMIT_NPROC, &processes);
             // Raising a hard limit takes privilege, so the hard values are required just when
             // running as root: 64 MiB for the stack and at least 4096 files.
             bool hardOK = geteuid() != 0 || (stack.rlim_max == 67108864 && files.rlim_max >= 4096);
             // The soft limits expected are no core file, 256 files, 6 MiB of data, a 512 KiB
             // stack and 100 processes.
             if (core.rlim_cur == 0 && files.rlim_cur == 256 && data.rlim_cur == 6291456 && stack.rlim_cur == 524288 &&
                 processes.rlim_cur == 100 && hardOK)
                 return std::string("ok");
             snprintf(seen, sizeof seen, "core %llu files %llu data %llu stack %llu/%llu", (unsigned long long)core.rlim_cur,
                      (unsigned long long)files.rlim_cur, (unsigned long long)data.rlim_cur, (unsigned long long)stack.rlim_cur,
                      (unsigned long long)stack.rlim_max);
             return std::string(seen);
         }},
        {"working directory", kMoreSecKeepCurrentDirMask, [] { (void)chdir("/tmp"); },
         [](OSStatus err) {
             char cwd[64];
             return err != 0 ? StatusOnly(err) : std::string(getcwd(cwd, sizeof cwd) && strcmp(cwd, "/") == 0 ? "ok" : cwd);
         }},
        {"interval timers", kMoreSecKeepTimersMask,
         [] {
             // No repeat interval and a first expiry after 1000 seconds, far enough away that no
             // timer fires during the test.
             struct itimerval later = {{0, 0}, {1000, 0}};
             setitimer(ITIMER_REAL, &later, nullptr);
             setitimer(ITIMER_VIRTUAL, &later, nullptr);
             setitimer(ITIMER_PROF, &later, nullptr);
         },
         [](OSStatus err) {
             if (err != 0) return StatusOnly(err);
             for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
                 struct itimerval value;
                 getitimer(timer, &value);
                 // A remaining time of zero means the timer is disarmed.
                 if (value.it_value.tv_sec || value.it_value.tv_usec) return "timer " + std::to_string(timer) + " still running";
             }
             return std::string("ok");
         }},
    };
    // A fresh child for each case keeps one case's damage from reaching the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Observe(c.bit, c.setUp, c.observe), "ok");
    }
}

TEST(DestroyInheritedEnvironmentTest, WithEveryFlagKeptNothingChanges) {
    // Clearing no bit keeps everything, so both the variable and the mask of 0 set here must still
    // be there afterwards.
    std::string seen = Observe(0, [] { setenv("KEEP_ME", "1", 1); umask(0); },
                               [](OSStatus err) {
                                   mode_t mask = umask(0);
                                   return err == 0 && getenv("KEEP_ME") && mask == 0 ? std::string("ok") : std::string("changed");
                               });
    EXPECT_EQ(seen, "ok");
}

TEST(DestroyInheritedEnvironmentDeathTest, ANullVectorNeedsTheKeepArgument0Flag) {
    // This style runs the test binary again for the death check, so the child doesn't start as a
    // bare fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(MoreSecDestroyInheritedEnvironment(kAllKept & ~kMoreSecKeepArg0Mask, nullptr), "failed assertion");
}

TEST(CloseDescriptorsTest, ClosesTheRangeAndIgnoresDescriptorsThatAreNotOpen) {
    int a = dup(0), b = dup(0);
    ASSERT_GE(a, 0);
    // The two duplicates may come back in either order, so the range is built from the smaller and
    // the larger.
    int low = std::min(a, b), high = std::max(a, b);
    // Going three numbers past the higher duplicate lets the range include unopened ones, which
    // must not turn the result into an error. Anything else open within it is closed as well.
    EXPECT_EQ(CloseOpenFileDescriptorsInRange(low, high + 3), 0);
    EXPECT_FALSE(IsOpen(a));
    EXPECT_FALSE(IsOpen(b));
}

}  // namespace
