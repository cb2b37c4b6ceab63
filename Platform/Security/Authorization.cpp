// Authorization references and the calls over them; the authority itself is
// the linked backend (AuthorityBackend.h).
#include <Security/Authorization.h>

#include "AuthorityBackend.h"
#include "AuthoritySubject.h"
#include "LaunchedStandardError.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>

using namespace Platform::Security;

struct AuthorizationOpaqueRef {
    AuthorizationExternalForm form;
    bool hasSubject = false;
    AuthoritySubject subject;
    std::string problem;  // why there is no subject
    // The authority's answers for this reference's subject, by right and
    // whether interaction was allowed: one request never asks a person twice.
    mutable std::map<std::pair<std::string, bool>, OSStatus> answers;
};

namespace {

// The byte a tool started by AuthorizationExecuteWithPrivileges writes once
// it runs as root; the launcher consumes it, so callers never see it.
constexpr char kLaunchedByte = 'R';

std::mutex &LiveMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<const AuthorizationOpaqueRef *> &LiveRefs() {
    static std::set<const AuthorizationOpaqueRef *> refs;
    return refs;
}

bool IsLive(AuthorizationRef ref) {
    std::lock_guard<std::mutex> lock(LiveMutex());
    return ref && LiveRefs().count(ref) != 0;
}

OSStatus NewRef(AuthorizationOpaqueRef *&ref) {
    ref = new (std::nothrow) AuthorizationOpaqueRef();
    if (!ref) return errAuthorizationInternal;
    std::lock_guard<std::mutex> lock(LiveMutex());
    LiveRefs().insert(ref);
    return errAuthorizationSuccess;
}

OSStatus RandomForm(AuthorizationExternalForm &form) {
    size_t filled = 0;
    while (filled < sizeof(form.bytes)) {
        ssize_t got = getrandom(form.bytes + filled, sizeof(form.bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errAuthorizationInternal;
        }
        filled += (size_t)got;
    }
    return errAuthorizationSuccess;
}

// Polkit action ids: lower-case letters, digits, '.' and '-', not empty.
bool IsValidRightName(const char *name) {
    if (!name || !*name || strlen(name) > 255) return false;
    for (const char *c = name; *c; ++c) {
        if (!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '.' || *c == '-')) return false;
    }
    return true;
}

// The subject is the peer of the request channel, and it must run as the
// account that started this tool (the real user id): otherwise anyone could
// hand the tool a channel to some other account's process, a root daemon's
// say, and borrow its rights.
void BindToRequestChannel(AuthorizationOpaqueRef *ref) {
    ref->hasSubject = PeerSubject(STDIN_FILENO, ref->subject, ref->problem);
    if (ref->hasSubject && ref->subject.uid != getuid()) {
        ref->hasSubject = false;
        ref->problem = "the process at the other end of the request channel runs as another account than the one that started the tool";
    }
}



constexpr AuthorizationFlags kKnownFlags = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
                                           kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
                                           kAuthorizationFlagPreAuthorize;

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights *rights, const AuthorizationEnvironment *environment,
                             AuthorizationFlags flags, AuthorizationRef *authorization) {
    if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;
    AuthorizationOpaqueRef *ref = nullptr;
    OSStatus status = NewRef(ref);
    if (status == errAuthorizationSuccess) status = RandomForm(ref->form);
    if (status == errAuthorizationSuccess) {
        ref->subject = CurrentProcessSubject();
        ref->hasSubject = true;
        if (rights && rights->count > 0) {
            status = AuthorizationCopyRights(ref, rights, environment, flags, nullptr);
        }
    }
    if (status == errAuthorizationSuccess && authorization) {
        *authorization = ref;
    } else if (ref) {
        AuthorizationFree(ref, kAuthorizationFlagDefaults);
    }
    return status;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
    if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;
    {
        std::lock_guard<std::mutex> lock(LiveMutex());
        if (!authorization || LiveRefs().erase(authorization) == 0) return errAuthorizationInvalidRef;
    }
    // The answers kept go with the reference; the authority itself keeps nothing for us.
    delete authorization;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights *rights,
                                 const AuthorizationEnvironment *environment, AuthorizationFlags flags,
                                 AuthorizationRights **authorizedRights) {
    if (authorizedRights) *authorizedRights = nullptr;
    if (!IsLive(authorization)) return errAuthorizationInvalidRef;
    if (!rights || (rights->count > 0 && !rights->items)) return errAuthorizationInvalidSet;
    if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;
    for (UInt32 index = 0; index < rights->count; ++index) {
        if (!IsValidRightName(rights->items[index].name)) return errAuthorizationInvalidSet;
    }
    if (!authorization->hasSubject) {
        fprintf(stderr, "Authorization: refused: %s\n", authorization->problem.c_str());
        return errAuthorizationDenied;
    }
    bool interaction = (flags & kAuthorizationFlagInteractionAllowed) && (flags & kAuthorizationFlagExtendRights);
    std::vector<UInt32> granted;
    OSStatus firstFailure = errAuthorizationSuccess;
    for (UInt32 index = 0; index < rights->count; ++index) {
        const std::pair<std::string, bool> question(rights->items[index].name, interaction);
        auto kept = authorization->answers.find(question);
        OSStatus status = kept != authorization->answers.end()
                              ? kept->second
                              : authorization->answers[question] = AuthorityCheckRight(authorization->subject, question.first.c_str(), interaction);
        // The answer concerns the process we asked about only if it is still that process.
        if (status == errAuthorizationSuccess && !SubjectStillCurrent(authorization->subject)) {
            fprintf(stderr, "Authorization: refused: the requesting process went away during the check\n");
            status = errAuthorizationDenied;
        }
        if (status == errAuthorizationSuccess) {
            granted.push_back(index);
        } else if (firstFailure == errAuthorizationSuccess) {
            firstFailure = status;
            if (!(flags & kAuthorizationFlagPartialRights)) break;
        }
    }
    if (firstFailure != errAuthorizationSuccess && !(flags & kAuthorizationFlagPartialRights)) return firstFailure;
    if (firstFailure == errAuthorizationCanceled) return firstFailure;
    if (authorizedRights) {
        AuthorizationRights *set = (AuthorizationRights *)calloc(1, sizeof(AuthorizationRights));
        if (!set) return errAuthorizationInternal;
        set->items = (AuthorizationItem *)calloc(granted.size() + 1, sizeof(AuthorizationItem));
        if (!set->items) {
            free(set);
            return errAuthorizationInternal;
        }
        for (UInt32 index : granted) {
            AuthorizationItem &item = set->items[set->count++];
            item.name = strdup(rights->items[index].name);
            if (!item.name) {
                AuthorizationFreeItemSet(set);
                return errAuthorizationInternal;
            }
        }
        *authorizedRights = set;
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFreeItemSet(AuthorizationItemSet *set) {
    if (!set) return errAuthorizationInvalidSet;
    for (UInt32 index = 0; index < set->count; ++index) {
        free(const_cast<char *>(set->items[index].name));
        free(set->items[index].value);
    }
    free(set->items);
    free(set);
    return errAuthorizationSuccess;
}

OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization, AuthorizationExternalForm *extForm) {
    if (!IsLive(authorization)) return errAuthorizationInvalidRef;
    if (!extForm) return errAuthorizationInvalidPointer;
    *extForm = authorization->form;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm *extForm, AuthorizationRef *authorization) {
    if (!extForm || !authorization) return errAuthorizationInvalidPointer;
    AuthorizationOpaqueRef *ref = nullptr;
    OSStatus status = NewRef(ref);
    if (status != errAuthorizationSuccess) return status;
    // The block is only a handle: what counts is who sent it.
    ref->form = *extForm;
    BindToRequestChannel(ref);
    *authorization = ref;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char *pathToTool, AuthorizationFlags options,
                                            char *const *arguments, FILE **communicationsPipe) {
    if (communicationsPipe) *communicationsPipe = nullptr;
    if (!IsLive(authorization)) return errAuthorizationInvalidRef;
    if (!pathToTool || pathToTool[0] != '/') return errAuthorizationInvalidPointer;
    if (options != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;

    std::vector<std::string> argvStrings, envStrings;
    OSStatus status = AuthorityPrivilegedCommand(pathToTool, arguments, argvStrings, envStrings);
    if (status != errAuthorizationSuccess) return status;
    std::vector<char *> argv, env;
    for (std::string &arg : argvStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string &var : envStrings) env.push_back(var.data());
    env.push_back(nullptr);

    // Looked at before anything is opened: a caller without standard error
    // may get one of our descriptors there.
    const bool haveStandardError = fcntl(STDERR_FILENO, F_GETFD) != -1;
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return errAuthorizationToolExecuteFailure;
    int launcherOutput = CreateLauncherOutput();
    pid_t child = fork();
    if (child < 0) {
        close(sockets[0]);
        close(sockets[1]);
        TakeLauncherOutput(launcherOutput, false);
        return errAuthorizationToolExecuteFailure;
    }
    if (child == 0) {
        // dup2 clears close-on-exec for the copies the tool gets as 0 and 1,
        // but not onto itself: a caller with 0 and 1 closed has the pair
        // there, so the tool's end first moves above the standard descriptors.
        int end = fcntl(sockets[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (end < 0 || dup2(end, STDIN_FILENO) < 0 || dup2(end, STDOUT_FILENO) < 0) _exit(127);
        if (launcherOutput >= 0 && dup2(launcherOutput, STDERR_FILENO) < 0) _exit(127);
        AuthorityPrepareLaunchedProcess();
        execve(argv[0], argv.data(), env.data());
        _exit(127);
    }
    close(sockets[1]);

    char byte = 0;
    ssize_t got;
    do {
        got = read(sockets[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    bool launched = got == 1 && byte == kLaunchedByte;
    if (launched) {
        // What the launcher and the tool wrote so far was kept in memory;
        // from now on the tool writes where the caller does.
        TakeLauncherOutput(launcherOutput, haveStandardError);
        launched = SendStandardError(sockets[0], haveStandardError);
    }
    if (launched) {
        if (communicationsPipe) {
            int flags = fcntl(sockets[0], F_GETFD);
            if (flags >= 0) fcntl(sockets[0], F_SETFD, flags & ~FD_CLOEXEC);
            *communicationsPipe = fdopen(sockets[0], "r+");
            if (!*communicationsPipe) {
                close(sockets[0]);
                return errAuthorizationInternal;
            }
        } else {
            close(sockets[0]);
        }
        return errAuthorizationSuccess;
    }
    // The launcher ended without the tool ever running as root.
    close(sockets[0]);
    int waitStatus = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &waitStatus, 0);
    } while (waited < 0 && errno == EINTR);
    // Its reason is in what it wrote (passed on, so the person sees it too).
    const std::string launcherSaid = TakeLauncherOutput(launcherOutput, haveStandardError);
    if (waited != child) return errAuthorizationToolExecuteFailure;
    return AuthorityLaunchFailure(waitStatus, launcherSaid);
}

OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef *authorization, AuthorizationFlags flags) {
    if (!authorization) return errAuthorizationInvalidPointer;
    if (flags != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
    static bool sAnnounced = false;
    if (sAnnounced || !AuthorityStartedByPrivilegedLaunch()) return errAuthorizationInvalidRef;
    const long caller = AuthorityPrivilegedLaunchCaller();
    if (caller < 0) return errAuthorizationInvalidRef;
    ssize_t wrote;
    do {
        wrote = write(STDOUT_FILENO, &kLaunchedByte, 1);
    } while (wrote < 0 && errno == EINTR);
    if (wrote != 1) return errAuthorizationToolEnvironmentError;
    // The caller answers with its standard error; a tool started without a
    // channel (standard input no socket) keeps the one it has.
    ReceiveStandardError(STDIN_FILENO);
    sAnnounced = true;
    // The launch runs the tool with every user id 0; the platform's launcher keeps
    // the caller as the real user and only the effective (and saved) id root.
    // Restore that shape, so the tool lowers its privileges as it should and
    // its caller is the account the request channel is checked against.
    if (setresuid((uid_t)caller, 0, 0) != 0) return errAuthorizationToolEnvironmentError;
    AuthorizationOpaqueRef *ref = nullptr;
    OSStatus status = NewRef(ref);
    if (status == errAuthorizationSuccess) status = RandomForm(ref->form);
    if (status != errAuthorizationSuccess) {
        if (ref) AuthorizationFree(ref, kAuthorizationFlagDefaults);
        return status;
    }
    BindToRequestChannel(ref);
    *authorization = ref;
    return errAuthorizationSuccess;
}
