/*
 * Establishes who a process is from /proc and from socket credentials, and runs a helper program
 * for the authority. A subject joins pid, start time and user id; the start time tells apart two
 * processes that held the same pid one after the other. CurrentProcessSubject and PeerSubject
 * capture a subject, and SubjectStillCurrent reads /proc again later, as AuthorizationCopyRights
 * does after a right is granted. RunAuthorityProgram stands apart from these and blocks until its
 * child has ended.
 */
#include "AuthoritySubject.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace Platform::Security {

bool ProcessStartTime(pid_t pid, unsigned long long &startTime) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after ')'; the start time is field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return false;
    }
    char *end = nullptr;
    // strtoull reports overflow only through errno, so it is cleared first; the test of *end
    // rejects a field with anything after the digits.
    errno = 0;
    startTime = strtoull(field.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

bool ProcessUserIDs(pid_t pid, uid_t &realUID, uid_t &effectiveUID) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Uid:") == 0) {
            // The line lists the real id first and the effective id second: "Uid: 1000 0 0 0" is a
            // process started by user 1000 that acts as root.
            std::istringstream fields(line.substr(4));
            unsigned long realValue, effectiveValue;
            if (!(fields >> realValue >> effectiveValue)) return false;
            realUID = (uid_t)realValue;
            effectiveUID = (uid_t)effectiveValue;
            return true;
        }
    }
    return false;
}

AuthoritySubject CurrentProcessSubject() {
    AuthoritySubject subject;
    subject.pid = getpid();
    subject.uid = getuid();  // the person who started us, never a set-user-ID owner
    // If /proc cannot be read, the start time stays 0.
    ProcessStartTime(subject.pid, subject.startTime);
    return subject;
}

// The kernel records these credentials when the socket pair or connection is made, so they
// describe the past. The later steps compare them with the process as it is now, and subject is
// written only when all have passed.
bool PeerSubject(int fd, AuthoritySubject &subject, std::string &problem) {
    struct ucred credentials;
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
        problem = std::string("the request channel is not a local socket whose peer the kernel can name (") + strerror(errno) + ")";
        return false;
    }
    if (credentials.pid <= 0) {
        problem = "the kernel names no process at the other end of the request channel";
        return false;
    }
    // A socket pair made by this very process before it became set-user-ID
    // would make it its own subject; a request must come from another process.
    if (credentials.pid == getpid()) {
        problem = "the request channel was made by this process itself";
        return false;
    }
    // Both values count ticks since boot and can be compared directly. With an own start of 5200,
    // a peer at 5000 or 5200 goes on, since two processes can start within one tick, while 5300 is
    // refused.
    unsigned long long peerStart = 0, ownStart = 0;
    if (!ProcessStartTime(credentials.pid, peerStart) || !ProcessStartTime(getpid(), ownStart)) {
        problem = "the process at the other end of the request channel has gone";
        return false;
    }
    // The channel existed before we started, so its maker did too: a later
    // start time means the pid now belongs to someone else.
    if (peerStart > ownStart) {
        problem = "the process id of the request channel's peer has been reused";
        return false;
    }
    uid_t realUID = 0, effectiveUID = 0;
    // Both ids must match: a peer that has since executed a set-user-ID root program shows real
    // 1000 but effective 0, and is refused.
    if (!ProcessUserIDs(credentials.pid, realUID, effectiveUID) || realUID != credentials.uid ||
        effectiveUID != credentials.uid) {
        problem = "the process at the other end of the request channel no longer runs as the account that made it";
        return false;
    }
    subject.pid = credentials.pid;
    subject.startTime = peerStart;
    subject.uid = credentials.uid;
    return true;
}

bool SubjectStillCurrent(const AuthoritySubject &subject) {
    unsigned long long startTime = 0;
    uid_t realUID = 0, effectiveUID = 0;
    // Only the real id is compared, because CurrentProcessSubject records the real id and a
    // set-user-ID process has a different effective one.
    return ProcessStartTime(subject.pid, startTime) && startTime == subject.startTime &&
           ProcessUserIDs(subject.pid, realUID, effectiveUID) && realUID == subject.uid;
}

int RunAuthorityProgram(const std::vector<std::string> &argv, const std::vector<std::string> &environment) {
    // The arrays point into the caller's strings and are built before fork, as the child of a
    // threaded process should not allocate memory. argv must not be empty, since args[0] is the
    // program.
    std::vector<char *> args, env;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string &var : environment) env.push_back(const_cast<char *>(var.c_str()));
    env.push_back(nullptr);

    uid_t realUID, effectiveUID, savedUID;
    getresuid(&realUID, &effectiveUID, &savedUID);
    // A set-user-ID root program that has lowered its effective id still has 0 as its saved id and
    // can go back.
    bool mayBeRoot = effectiveUID == 0 || savedUID == 0;

    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (mayBeRoot) {
            // seteuid comes first because the calls after it need root. If one fails, the child
            // exits rather than run the program with mixed ids.
            if (seteuid(0) != 0 || setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) _exit(127);
        }
        int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        // When the caller had a standard descriptor closed, open may return 0, 1 or 2, which must
        // then stay open. Descriptor 2 is otherwise left as inherited.
        if (null > 2) close(null);
        // The checker inherits nothing else of ours.
        close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        // A signal mask survives execve, so signals blocked by the caller would stay blocked in
        // the program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args.data(), env.data());
        // Reached only when execve fails. The caller then sees a wait status with exit code 127,
        // not -1; _exit skips the exit handlers and buffered output copied from the parent.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS: on Linux, exit code
    // 1 arrives as 256.
    return status;
}

}  // namespace Platform::Security
