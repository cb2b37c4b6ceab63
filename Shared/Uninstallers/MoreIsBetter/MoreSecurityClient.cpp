// The client's side of the exchange: one child process, one socket pair,
// one request and one response.
#include "MoreSecurityInternal.h"

#include "MoreAssert.h"
#include "MoreCFQ.h"
#include "MoreUNIX.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// A trace line for a running error, at the line of the checkpoint.
#define MoreSecTraceError(err)                                                                          \
    do {                                                                                                \
        if ((err) != 0) fprintf(stderr, "%s:%d: error %ld (%lX)", __FILE__, __LINE__, (long)(err), (long)(err)); \
    } while (0)

int MoreSecErrorToHelperToolResult(OSStatus error) {
    if (error == 0) return 0;
    if (error >= kMoreSecBadInvocationErr && error <= kMoreSecToolFailedErr) return (int)(error - 5360);
    if (error == errAuthorizationDenied) return 2;
    if (error == errAuthorizationCanceled) return 3;
    return 4;
}

OSStatus MoreSecHelperToolResultToError(int toolResult) {
    if (toolResult == 0) return 0;
    if (toolResult >= 1 && toolResult <= 4) return 5360 + toolResult;
    return kMoreSecToolFailedErr;
}

OSStatus MoreSecGetErrorFromResponse(CFDictionaryRef response) {
    MoreAssertQ(response != nullptr);
    CFTypeRef value = CFDictionaryGetValue(response, kMoreSecErrorNumberKey);
    SInt32 result = 0;
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
        !CFNumberGetValue((CFNumberRef)value, kCFNumberSInt32Type, &result)) {
        return coreFoundationUnknownErr;
    }
    return result;
}

OSStatus MoreSecExecuteRequestInHelperTool(CFURLRef helperTool, AuthorizationRef auth, CFDictionaryRef request,
                                           CFDictionaryRef *response) {
    MoreAssertQ(helperTool != nullptr);
    MoreAssertQ(auth != nullptr);
    MoreAssertQ(request != nullptr);
    MoreAssertQ(response != nullptr);
    MoreAssertQ(*response == nullptr);

    char toolPath[kMoreSecPathBufferSize];
    OSStatus err = CFQErrorBoolean(CFURLGetFileSystemRepresentation(helperTool, true, (UInt8 *)toolPath, sizeof(toolPath)));
    if (err == 0 && toolPath[0] != '/') err = coreFoundationUnknownErr;

    AuthorizationExternalForm extAuth;
    if (err == 0) err = AuthorizationMakeExternalForm(auth, &extAuth);
    MoreSecTraceError(err);

    int sockets[2] = {-1, -1};
    if (err == 0) err = MoreUNIXErrno(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets));
    MoreSecTraceError(err);

    pid_t childPID = -1;
    if (err == 0) {
        childPID = vfork();
        if (childPID == 0) {
            // The child only rearranges its descriptors, executes and exits.
            // A caller with standard input or output closed gets the socket
            // pair there, so the child's end first moves above the standard
            // descriptors: dup2 onto itself would keep close-on-exec set, and
            // closing a socket descriptor afterwards could drop the new
            // standard input or output. The socket descriptors themselves are
            // all close-on-exec and go with the exec.
            int end = fcntl(sockets[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            int childErr = MoreUNIXErrno(end);
            if (childErr == 0) childErr = MoreUNIXErrno(dup2(end, STDIN_FILENO));
            if (childErr == 0) childErr = MoreUNIXErrno(dup2(end, STDOUT_FILENO));
            if (childErr == 0) {
                execl(toolPath, toolPath, (char *)nullptr);
                childErr = errno;
            }
            _exit(MoreSecErrorToHelperToolResult(childErr));
        }
        if (childPID < 0) err = errno;
    }
    MoreSecTraceError(err);

    if (sockets[0] != -1) {
        close(sockets[0]);
        sockets[0] = -1;
    }
    if (err == 0) err = MoreUNIXWrite(sockets[1], &extAuth, sizeof(extAuth), nullptr);
    MoreSecTraceError(err);
    if (err == 0) err = WriteDictionaryToDescriptor(request, sockets[1]);
    MoreSecTraceError(err);
    if (err == 0) err = MoreUNIXErrno(shutdown(sockets[1], SHUT_WR));
    MoreSecTraceError(err);
    if (err == 0) err = CopyDictionaryTranslatingDescriptors(sockets[1], response);
    MoreSecTraceError(err);
    if (sockets[1] != -1) close(sockets[1]);

    if (childPID > 0) {
        int status = 0;
        int waitErr;
        do {
            waitErr = MoreUNIXErrno(waitpid(childPID, &status, 0));
        } while (waitErr == EINTR);
        CheckWaitForDebuggerInterference(&waitErr, childPID, &status);
        if (err == 0) err = waitErr;
        MoreSecTraceError(err);
        if (err == 0 || err == EPIPE) {
            if (!WIFEXITED(status)) {
                err = kMoreSecToolFailedErr;
            } else if (WEXITSTATUS(status) == 0) {
                // Success must come with a response; a tool that exits 0
                // without answering has failed.
                err = (err == 0 && *response) ? 0 : kMoreSecToolFailedErr;
            } else {
                err = MoreSecHelperToolResultToError(WEXITSTATUS(status));
            }
            MoreSecTraceError(err);
        }
    }

    if (err != 0 && *response) {
        MoreSecCloseDescriptorArray((CFArrayRef)CFDictionaryGetValue(*response, kMoreSecFileDescriptorsKey));
        CFRelease(*response);
        *response = nullptr;
    }
    return err;
}
