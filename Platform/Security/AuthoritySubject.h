// Kernel facts about processes, for the authority.
#pragma once
#include "AuthorityBackend.h"

namespace Platform::Security {

// Start time of a process (field 22 of /proc/<pid>/stat); false if gone.
bool ProcessStartTime(pid_t pid, unsigned long long &startTime);
// Real and effective user id of a process; false if gone.
bool ProcessUserIDs(pid_t pid, uid_t &realUID, uid_t &effectiveUID);
// The calling process, standing for its real user.
AuthoritySubject CurrentProcessSubject();
// The process at the other end of socket fd, with the checks that keep a
// reused pid or a borrowed identity out. On failure, problem says why.
bool PeerSubject(int fd, AuthoritySubject &subject, std::string &problem);
// The subject still is the process it was when captured.
bool SubjectStillCurrent(const AuthoritySubject &subject);

// Runs argv (absolute path first) with stdin and stdout on /dev/null and the
// given environment, fully as root when the caller may become root (so an
// unprivileged user can neither trace nor signal it); answers its wait
// status, or -1 when it could not be started.
int RunAuthorityProgram(const std::vector<std::string> &argv, const std::vector<std::string> &environment);

}  // namespace Platform::Security
