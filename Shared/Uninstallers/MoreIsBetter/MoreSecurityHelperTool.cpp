// The tool's side of the exchange: read the authorization and the request,
// repair itself into a set-user-ID root program when it is not one yet,
// run the command procedure and answer.
#include "MoreSecurityInternal.h"

#include "MoreAssert.h"
#include "MoreCFQ.h"
#include "MoreUNIX.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// This is the argument list for AuthorizationExecuteWithPrivileges, so it ends with a null and
// leaves out the program name. Its one string must stay equal to kSelfRepairArgument, which the
// started template compares with its argv[1]; if they differ, the template answers
// kMoreSecBadInvocationErr.
const char *const kSelfRepairArguments[2] = {"--self-repair", nullptr};

namespace {
// In octal this is 0104555: the regular file type, set-user-ID and r-xr-xr-x. fchmod takes the
// permission part, 04555, while CheckHelperTool compares the whole value with the finished file's
// mode.
constexpr mode_t kRepairedToolMode = 0x896D;
constexpr const char *kSelfRepairArgument = "--self-repair";

// Every descriptor a response lists must be an open descriptor of ours.
bool ResponseDescriptorsValid(CFDictionaryRef response) {
    CFTypeRef descriptors = CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey);
    // A response without the key lists no descriptors and is valid, and so is an empty array.
    if (!descriptors) return true;
    if (CFGetTypeID(descriptors) != CFArrayGetTypeID()) return false;
    CFIndex count = CFArrayGetCount((CFArrayRef)descriptors);
    for (CFIndex index = 0; index < count; ++index) {
        CFTypeRef value = CFArrayGetValueAtIndex((CFArrayRef)descriptors, index);
        int fd = -1;
        // F_GETFD changes nothing and fails when the number is not an open descriptor, which makes
        // it a cheap test for being open.
        if (!value || CFGetTypeID(value) != CFNumberGetTypeID() || !CFNumberGetValue((CFNumberRef)value, kCFNumberIntType, &fd) ||
            fd < 0 || fcntl(fd, F_GETFD) == -1) {
            return false;
        }
    }
    return true;
}

// One path component chain: the path itself and each folder above it.
bool ChainIsRootOnly(const std::string &path, std::string &problem) {
    // The path must be absolute, because the climb stops at "/" and nowhere else. For
    // "/usr/lib/tool" the loop looks at "/usr/lib/tool", "/usr/lib", "/usr" and "/", and the first
    // entry that fails ends it with the reason in problem.
    std::string current = path;
    while (true) {
        struct stat sb;
        if (lstat(current.c_str(), &sb) != 0) {
            problem = current + ": " + strerror(errno);
            return false;
        }
        if (sb.st_uid != 0) {
            problem = current + " does not belong to root";
            return false;
        }
        // A symbolic link's own mode bits normally read rwxrwxrwx and grant nothing, so a link is
        // judged by its owner alone. A folder open to group or others fails even with the sticky
        // bit set.
        if (!S_ISLNK(sb.st_mode) && (sb.st_mode & (S_IWGRP | S_IWOTH))) {
            problem = current + " is writable by other accounts";
            return false;
        }
        if (current == "/") return true;
        size_t slash = current.rfind('/');
        // A slash at position 0 means the parent is the root folder; cutting there would leave an
        // empty string, which lstat cannot look up.
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

// Puts a repaired copy of this program at copyPath, replacing whatever lies
// there. This program is the installed template, started as root; the copy's
// folder belongs to the account that asked (the real user id), which can
// change anything in it at any moment. So nothing at copyPath is read, run or
// changed in place: the bytes come from our own executable, into a new file
// that root creates (so it is root's, mode 0, from its first moment: nobody
// else can open it to write later), and the finished file is renamed over the
// copy's name as the asking account. The folder is opened and checked as that
// account, so a link to a folder elsewhere leads nowhere it could not write.
OSStatus PlaceRepairedCopy(const char *copyPath) {
    const uid_t caller = MoreSecCallerUID();
    std::string path = copyPath;
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (path[0] != '/' || path.size() >= kMoreSecPathBufferSize || name.empty() || name == "." || name == "..") {
        fprintf(stderr, "MoreSecurity: refused to repair \"%s\": not the absolute path of a file\n", copyPath);
        return EINVAL;
    }
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);

    int folderFD = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    OSStatus err = MoreUNIXErrno(folderFD);
    struct stat folderStat = {}, old;
    if (err == 0) err = MoreUNIXErrno(fstat(folderFD, &folderStat));
    if (err == 0 && folderStat.st_uid != caller) {
        fprintf(stderr, "MoreSecurity: refused to repair %s: its folder does not belong to the account that asked\n", copyPath);
        err = EPERM;
    }
    // The group of the copy it replaces stays (it grants nothing: no set-group-ID).
    gid_t group = folderStat.st_gid;
    if (err == 0 && fstatat(folderFD, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) group = old.st_gid;

    unsigned char random[8];
    if (err == 0 && getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) err = EAGAIN;
    char temporary[NAME_MAX + 1];
    if (err == 0) {
        snprintf(temporary, sizeof temporary, ".repair-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                 random[4], random[5], random[6], random[7]);
    }
    bool created = false;
    int sourceFD = -1;
    if (err == 0) err = MoreSecSetPrivilegedEUID();
    if (err == 0) {
        sourceFD = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        err = MoreUNIXErrno(sourceFD);
        struct stat source = {};
        if (err == 0) err = MoreUNIXErrno(fstat(sourceFD, &source));
        int copyFD = -1;
        if (err == 0) copyFD = openat(folderFD, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
        if (err == 0) err = MoreUNIXErrno(copyFD);
        created = copyFD != -1;
        if (err == 0) err = MoreUNIXCopyDescriptorToDescriptor(sourceFD, copyFD);
        // Owner and mode after the last write (a write clears set-user-ID),
        // then the template's times, which the copy check compares.
        if (err == 0) err = MoreUNIXErrno(fchown(copyFD, 0, group));
        if (err == 0) err = MoreUNIXErrno(fchmod(copyFD, kRepairedToolMode));
        const struct timespec times[2] = {source.st_atim, source.st_mtim};
        if (err == 0) err = MoreUNIXErrno(futimens(copyFD, times));
        if (copyFD != -1) {
            OSStatus closeErr = MoreUNIXErrno(close(copyFD));
            if (err == 0) err = closeErr;
        }
        OSStatus lowered = MoreSecTemporarilySetNonPrivilegedEUID();
        MoreAssertQ(lowered == 0);
    }
    if (err == 0) err = MoreUNIXErrno(renameat(folderFD, temporary, folderFD, name.c_str()));
    if (err != 0 && created) unlinkat(folderFD, temporary, 0);
    if (sourceFD != -1) close(sourceFD);
    if (folderFD != -1) close(folderFD);
    return err;
}

// The self-repair leg names the copy to repair in a frame of its own, ahead
// of the request.
OSStatus ReadCopyPath(int fdIn, std::string &copyPath) {
    CFDictionaryRef frame = nullptr;
    OSStatus err = CopyDictionaryFromDescriptorWithLimit(fdIn, kMoreSecMaxRequestFrameLength, &frame);
    if (err == 0) {
        CFTypeRef value = CFDictionaryGetValue(frame, kMoreSecCopyPathKey);
        char path[kMoreSecPathBufferSize];
        if (value && CFGetTypeID(value) == CFStringGetTypeID() &&
            CFStringGetCString((CFStringRef)value, path, sizeof path, kCFStringEncodingUTF8)) {
            copyPath = path;
        } else {
            err = kMoreSecValueTypeErr;
        }
        CFRelease(frame);
    }
    return err;
}

// A set-user-ID root copy is a privileged side effect like any other: it is
// placed only for a requester who holds the right the tool serves. The
// reference keeps the answer, so the command's own check does not ask again.
OSStatus CheckRepairRight(AuthorizationRef auth, const char *right) {
    if (!right) {
        fprintf(stderr, "MoreSecurity: refused to repair: the tool names no right to check first\n");
        return kMoreSecToolFailedErr;
    }
    AuthorizationItem item = {right, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    OSStatus status =
        AuthorizationCopyRights(auth, &rights, nullptr, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, nullptr);
    if (status == errAuthorizationSuccess) return 0;
    fprintf(stderr, "MoreSecurity: no repaired copy: the requester does not hold the right %s (%d)\n", right, (int)status);
    return status == errAuthorizationCanceled ? kMoreSecUserCancelledErr : kMoreSecAuthDeniedErr;
}

OSStatus ReadRequest(int fdIn, CFDictionaryRef *request) {
    OSStatus err = CopyDictionaryFromDescriptorWithLimit(fdIn, kMoreSecMaxRequestFrameLength, request);
    if (err != 0 && err != EPIPE) fprintf(stderr, "MoreSecurity: refused the request: not a dictionary frame of at most %d bytes (%d)\n",
                                          (int)kMoreSecMaxRequestFrameLength, (int)err);
    return err;
}

// Answers with the response (null: none) and the command result, which the
// response gets unless it holds one already; the response is consumed.
OSStatus WriteResponse(int fdOut, CFDictionaryRef response, OSStatus commandResult) {
    OSStatus err = 0;
    if (!response || !CFDictionaryContainsKey(response, kMoreSecErrorNumberKey)) {
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &commandResult);
        CFMutableDictionaryRef complete = nullptr;
        err = CFQError(number);
        if (err == 0) {
            complete = response ? CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, response)
                                : CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
            err = CFQError(complete);
        }
        if (err == 0) {
            CFDictionarySetValue(complete, kMoreSecErrorNumberKey, number);
            CFQRelease(response);
            response = complete;
        }
        CFQRelease(number);
    }
    if (err == 0) err = WriteDictionaryAndDescriptors(response, fdOut);
    if (response) MoreSecCloseDescriptorArray((CFArrayRef)CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
    CFQRelease(response);
    return err;
}

// Runs the command on a request already read and answers it.
OSStatus DispatchCommand(int fdOut, AuthorizationRef auth, MoreSecCommandProc commandProc, CFDictionaryRef request) {
    CFDictionaryRef response = nullptr;
    OSStatus commandResult = commandProc(auth, request, &response);
    OSStatus lowered = MoreSecTemporarilySetNonPrivilegedEUID();
    MoreAssertQ(lowered == 0);
    MoreAssertQ(response == nullptr || CFGetTypeID(response) == CFDictionaryGetTypeID());
    MoreAssertQ(response == nullptr || ResponseDescriptorsValid(response));
    return WriteResponse(fdOut, response, commandResult);
}

// The authority could not decide whether to start the template as root:
// nobody could be asked (no authentication agent) or it did not answer.
// Unlike a person's own refusal, that must be told, so the request is
// answered with it as the command's result, as the privileged instance's
// own check would have answered.
OSStatus AnswerWithLaunchRefusal(int fdIn, int fdOut, OSStatus refusal) {
    fprintf(stderr, "MoreSecurity: the request is refused: %s\n",
            refusal == errAuthorizationInteractionNotAllowed ? "no authentication agent could ask for the administrator password"
                                                              : "the authorization service did not answer");
    CFDictionaryRef request = nullptr;
    OSStatus err = ReadRequest(fdIn, &request);
    CFQRelease(request);
    if (err == 0) err = WriteResponse(fdOut, nullptr, refusal);
    return err;
}

OSStatus WriteCopyPath(int fdOut, const char *copyPath) {
    // The frame holds a single entry, under the key and in the string type that ReadCopyPath
    // checks for; a change to either has to be made on both sides.
    CFStringRef path = CFStringCreateWithCString(kCFAllocatorDefault, copyPath, kCFStringEncodingUTF8);
    OSStatus err = CFQError(path);
    CFDictionaryRef frame = nullptr;
    if (err == 0) {
        const void *keys[] = {kMoreSecCopyPathKey};
        const void *values[] = {path};
        frame = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        err = CFQError(frame);
    }
    if (err == 0) err = WriteDictionaryToDescriptor(frame, fdOut);
    CFQRelease(frame);
    CFQRelease(path);
    return err;
}
}  // namespace

// Asks twice: with no buffer to learn the size, then with a buffer of that size and one byte to
// spare. On success the caller owns the string and must free it; on failure *pathToSelfPtr stays
// null.
OSStatus GetPathToSelf(char **pathToSelfPtr) {
    MoreAssertQ(pathToSelfPtr != nullptr);
    MoreAssertQ(*pathToSelfPtr == nullptr);
    UInt32 size = 0;
    int err = MoreGetExecutablePath(nullptr, &size);
    if (err == -1 && size == 0) return -1;  // no size reported
    // For the first call -1 with a size is the expected answer, "buffer too small". Other nonzero
    // values are real errors.
    if (err != -1 && err != 0) return err;
    char *path = (char *)malloc((size_t)size + 1);
    if (!path) return ENOMEM;
    UInt32 bufferSize = size + 1;
    err = MoreGetExecutablePath(path, &bufferSize);
    if (err != 0) {
        free(path);
        return err;
    }
    *pathToSelfPtr = path;
    return 0;
}

// Checks two chains, the path as given and the path with its links resolved, because a link that
// root owns may lead into a folder that someone else controls. If root's /opt/tool links to
// /home/u/tool, the first chain can pass, and the second then fails at /home/u when u owns it. The
// empty branches need no code, since ChainIsRootOnly has already filled in the reason. On success
// problem receives an empty string.
Boolean MoreSecIsRootOnlyFile(const char *path, char *problem, size_t problemSize) {
    std::string why;
    bool ok = false;
    char resolved[PATH_MAX];
    struct stat sb;
    if (!path || path[0] != '/') {
        why = "not an absolute path";
    } else if (!ChainIsRootOnly(path, why)) {
    } else if (!realpath(path, resolved)) {
        why = std::string(path) + ": " + strerror(errno);
    } else if (!ChainIsRootOnly(resolved, why)) {
    } else if (stat(resolved, &sb) != 0 || !S_ISREG(sb.st_mode) || !(sb.st_mode & S_IXUSR)) {
        why = std::string(resolved) + " is not an executable file";
    } else {
        ok = true;
    }
    if (problem && problemSize > 0) snprintf(problem, problemSize, "%s", why.c_str());
    return ok;
}

// Returns null when this process was not started through AuthorizationExecuteWithPrivileges.
// MoreSecHelperToolMainWithTemplate refuses the self-repair mode in that case. It also frees the
// reference passed to it, so the caller must not use that reference afterwards.
AuthorizationRef MoreSecHelperToolCopyAuthRef(void) {
    AuthorizationRef auth = nullptr;
    if (AuthorizationCopyPrivilegedReference(&auth, kAuthorizationFlagDefaults) != errAuthorizationSuccess) auth = nullptr;
    return auth;
}

OSStatus ReadAndDispatchCommand(int fdIn, int fdOut, AuthorizationRef auth, MoreSecCommandProc commandProc) {
    MoreAssertQ(fdIn >= 0);
    MoreAssertQ(fdOut >= 0);
    MoreAssertQ(commandProc != nullptr);

    CFDictionaryRef request = nullptr;
    OSStatus err = ReadRequest(fdIn, &request);
    if (err != 0) return err;
    err = DispatchCommand(fdOut, auth, commandProc, request);
    CFRelease(request);
    return err;
}

OSStatus ExecuteSelfInPrivilegedSelfRepairMode(int fdIn, int fdOut, AuthorizationRef auth, const char *pathToTemplate,
                                              const char *pathToSelf) {
    MoreAssertQ(fdIn >= 0);
    MoreAssertQ(fdOut >= 0);
    MoreAssertQ(pathToSelf != nullptr);

    // Root runs the installed template, never this copy: its owner could
    // have replaced it by now, and the administrator's password would run
    // their program.
    char problem[kMoreSecPathBufferSize + 128] = "no installed template was named";
    if (!pathToTemplate || !MoreSecIsRootOnlyFile(pathToTemplate, problem, sizeof problem)) {
        fprintf(stderr, "MoreSecurity: refused to ask for root: the installed helper tool is not protected: %s\n", problem);
        return kMoreSecToolFailedErr;
    }
    fprintf(stderr, "MoreSecurity: Calling AEWP\n");
    FILE *channel = nullptr;
    OSStatus err = auth ? AuthorizationExecuteWithPrivileges(auth, pathToTemplate, kAuthorizationFlagDefaults,
                                                             (char *const *)kSelfRepairArguments, &channel)
                        : errAuthorizationInvalidRef;
    fprintf(stderr, "MoreSecurity: AEWP returned %d\n", (int)err);
    if (err == errAuthorizationInteractionNotAllowed || err == errAuthorizationInternal) return AnswerWithLaunchRefusal(fdIn, fdOut, err);
    if (err != 0) return err;

    int fdChannel = fileno(channel);
    int32_t childPID = -1;
    bool havePID = false;
    err = MoreUNIXRead(fdChannel, &childPID, sizeof(childPID), nullptr);
    if (err == 0) havePID = childPID > 0;
    if (err == 0) err = WriteCopyPath(fdChannel, pathToSelf);
    if (err == 0) err = MoreUNIXCopyDescriptorToDescriptor(fdIn, fdChannel);
    if (err == 0) err = MoreUNIXErrno(shutdown(fdChannel, SHUT_WR));
    CFDictionaryRef response = nullptr;
    if (err == 0) err = CopyDictionaryTranslatingDescriptors(fdChannel, &response);
    if (err == 0) err = WriteDictionaryAndDescriptors(response, fdOut);
    if (response) {
        MoreSecCloseDescriptorArray((CFArrayRef)CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
        CFRelease(response);
    }
    fclose(channel);

    int status = 0;
    pid_t waitFor = havePID ? (pid_t)childPID : -1;
    int waitErr;
    do {
        waitErr = MoreUNIXErrno(waitpid(waitFor, &status, 0));
    } while (waitErr == EINTR);
    CheckWaitForDebuggerInterference(&waitErr, waitFor, &status);
    if (err == 0) err = waitErr;

    if (err == 0 || err == EPIPE) {
        if (!WIFEXITED(status)) {
            err = kMoreSecToolFailedErr;
        } else {
            err = MoreSecHelperToolResultToError(WEXITSTATUS(status));
        }
    }
    return err;
}

OSStatus MoreSecHelperToolMain(int fdIn, int fdOut, AuthorizationRef auth, MoreSecCommandProc commandProc, int argc,
                               const char *argv[]) {
    return MoreSecHelperToolMainWithTemplate(fdIn, fdOut, auth, commandProc, nullptr, nullptr, argc, argv);
}

OSStatus MoreSecHelperToolMainWithTemplate(int fdIn, int fdOut, AuthorizationRef auth, MoreSecCommandProc commandProc,
                                           const char *pathToTemplate, const char *repairRight, int argc, const char *argv[]) {
    MoreAssertQ(fdIn >= 0);
    MoreAssertQ(fdOut >= 0);
    MoreAssertQ(commandProc != nullptr);
    MoreAssertQ(argc == 1 || argc == 2);
    MoreAssertQ(argv != nullptr);
    MoreAssertQ(argv[0] != nullptr);

    bool startedAsRoot = geteuid() == 0;
    char *pathToSelf = nullptr;
    OSStatus err = MoreSecTemporarilySetNonPrivilegedEUID();
    if (err == 0) err = GetPathToSelf(&pathToSelf);

    if (err == 0 && argc == 1) {
        if (auth) {
            AuthorizationFree(auth, kAuthorizationFlagDefaults);
            auth = nullptr;
        }
        AuthorizationExternalForm extAuth;
        err = MoreUNIXRead(fdIn, &extAuth, sizeof(extAuth), nullptr);
        if (err == 0) err = AuthorizationCreateFromExternalForm(&extAuth, &auth);
        if (err == 0 && startedAsRoot) err = MoreSecShieldFromCaller();
        if (err == 0) {
            err = startedAsRoot ? ReadAndDispatchCommand(fdIn, fdOut, auth, commandProc)
                                : ExecuteSelfInPrivilegedSelfRepairMode(fdIn, fdOut, auth, pathToTemplate, pathToSelf);
        }
    } else if (err == 0 && strcmp(argv[1], kSelfRepairArgument) == 0) {
        int32_t pid = (int32_t)getpid();
        err = MoreUNIXWrite(fdOut, &pid, sizeof(pid), nullptr);
        if (err == 0 && (!startedAsRoot || !auth)) err = kMoreSecBadInvocationErr;
        // Only root's own code spreads itself as a set-user-ID root program.
        char problem[kMoreSecPathBufferSize + 128];
        if (err == 0 && !MoreSecIsRootOnlyFile(pathToSelf, problem, sizeof problem)) {
            fprintf(stderr, "MoreSecurity: refused to repair from an unprotected program: %s\n", problem);
            err = kMoreSecToolFailedErr;
        }
        if (err == 0) err = MoreSecShieldFromCaller();
        std::string copyPath;
        CFDictionaryRef request = nullptr;
        if (err == 0) err = ReadCopyPath(fdIn, copyPath);
        if (err == 0) err = ReadRequest(fdIn, &request);
        // The command answers a requester without the right (from the
        // reference's kept answer); only the copy waits for it.
        if (err == 0 && CheckRepairRight(auth, repairRight) == 0) err = PlaceRepairedCopy(copyPath.c_str());
        if (err == 0) err = DispatchCommand(fdOut, auth, commandProc, request);
        CFQRelease(request);
    } else if (err == 0) {
        err = kMoreSecBadInvocationErr;
    }

    free(pathToSelf);
    if (auth) AuthorizationFree(auth, kAuthorizationFlagDefaults);
    return err;
}
