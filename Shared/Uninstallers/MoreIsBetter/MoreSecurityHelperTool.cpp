// The tool's side of the exchange: read the authorization and the request,
// repair itself into a set-user-ID root program when it is not one yet,
// run the command procedure and answer.
#include "MoreSecurityInternal.h"

#include "MoreAssert.h"
#include "MoreCFQ.h"
#include "MoreUNIX.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

const char *const kSelfRepairArguments[2] = {"--self-repair", nullptr};

namespace {
constexpr mode_t kRepairedToolMode = 0x896D;
constexpr const char *kSelfRepairArgument = "--self-repair";

// Every descriptor a response lists must be an open descriptor of ours.
bool ResponseDescriptorsValid(CFDictionaryRef response) {
    CFTypeRef descriptors = CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey);
    if (!descriptors) return true;
    if (CFGetTypeID(descriptors) != CFArrayGetTypeID()) return false;
    CFIndex count = CFArrayGetCount((CFArrayRef)descriptors);
    for (CFIndex index = 0; index < count; ++index) {
        CFTypeRef value = CFArrayGetValueAtIndex((CFArrayRef)descriptors, index);
        int fd = -1;
        if (!value || CFGetTypeID(value) != CFNumberGetTypeID() || !CFNumberGetValue((CFNumberRef)value, kCFNumberIntType, &fd) ||
            fd < 0 || fcntl(fd, F_GETFD) == -1) {
            return false;
        }
    }
    return true;
}

// Owner root, set-user-ID: only for the file that is running right now.
OSStatus RepairSelf(const char *pathToSelf) {
    int fd = open(pathToSelf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    OSStatus err = MoreUNIXErrno(fd);
    if (err == 0) {
        // The path was read a moment ago; make sure it still names us.
        struct stat opened, running;
        if (fstat(fd, &opened) != 0 || stat("/proc/self/exe", &running) != 0 || opened.st_dev != running.st_dev ||
            opened.st_ino != running.st_ino || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
            // (A second name could be another copy's: only a file with no
            // other name is made set-user-ID root.)
            err = kMoreSecBadInvocationErr;
        }
    }
    if (err == 0) err = MoreSecSetPrivilegedEUID();
    if (err == 0) {
        err = MoreUNIXErrno(fchown(fd, 0, (gid_t)-1));
        if (err == 0) err = MoreUNIXErrno(fchmod(fd, kRepairedToolMode));
        OSStatus lowered = MoreSecTemporarilySetNonPrivilegedEUID();
        MoreAssertQ(lowered == 0);
    }
    if (fd != -1) close(fd);
    return err;
}
}  // namespace

OSStatus GetPathToSelf(char **pathToSelfPtr) {
    MoreAssertQ(pathToSelfPtr != nullptr);
    MoreAssertQ(*pathToSelfPtr == nullptr);
    UInt32 size = 0;
    int err = MoreGetExecutablePath(nullptr, &size);
    if (err == -1 && size == 0) return -1;  // no size reported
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
    OSStatus err = CopyDictionaryFromDescriptor(fdIn, &request);
    if (err != 0) return err;

    CFDictionaryRef response = nullptr;
    OSStatus commandResult = commandProc(auth, request, &response);
    OSStatus lowered = MoreSecTemporarilySetNonPrivilegedEUID();
    MoreAssertQ(lowered == 0);
    MoreAssertQ(response == nullptr || CFGetTypeID(response) == CFDictionaryGetTypeID());
    MoreAssertQ(response == nullptr || ResponseDescriptorsValid(response));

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
    CFQRelease(request);
    return err;
}

OSStatus ExecuteSelfInPrivilegedSelfRepairMode(int fdIn, int fdOut, AuthorizationRef auth, const char *pathToSelf) {
    MoreAssertQ(fdIn >= 0);
    MoreAssertQ(fdOut >= 0);
    MoreAssertQ(pathToSelf != nullptr);

    fprintf(stderr, "MoreSecurity: Calling AEWP\n");
    FILE *channel = nullptr;
    OSStatus err = auth ? AuthorizationExecuteWithPrivileges(auth, pathToSelf, kAuthorizationFlagDefaults,
                                                             (char *const *)kSelfRepairArguments, &channel)
                        : errAuthorizationInvalidRef;
    fprintf(stderr, "MoreSecurity: AEWP returned %d\n", (int)err);
    if (err != 0) return err;

    int fdChannel = fileno(channel);
    int32_t childPID = -1;
    bool havePID = false;
    err = MoreUNIXRead(fdChannel, &childPID, sizeof(childPID), nullptr);
    if (err == 0) havePID = childPID > 0;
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
        if (err == 0) {
            err = startedAsRoot ? ReadAndDispatchCommand(fdIn, fdOut, auth, commandProc)
                                : ExecuteSelfInPrivilegedSelfRepairMode(fdIn, fdOut, auth, pathToSelf);
        }
    } else if (err == 0 && strcmp(argv[1], kSelfRepairArgument) == 0) {
        int32_t pid = (int32_t)getpid();
        err = MoreUNIXWrite(fdOut, &pid, sizeof(pid), nullptr);
        if (err == 0 && (!startedAsRoot || !auth)) err = kMoreSecBadInvocationErr;
        if (err == 0) err = RepairSelf(pathToSelf);
        if (err == 0) err = ReadAndDispatchCommand(fdIn, fdOut, auth, commandProc);
    } else if (err == 0) {
        err = kMoreSecBadInvocationErr;
    }

    free(pathToSelf);
    if (auth) AuthorizationFree(auth, kAuthorizationFlagDefaults);
    return err;
}
