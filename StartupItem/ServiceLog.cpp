/*
 * Formats a message into one line and sends it to syslog if a log socket accepts a connection,
 * otherwise to standard error. IOReturnDescription supplies the readable cause for such lines.
 */
#include "ServiceLog.h"

#include <IOKit/IOReturn.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

const char kSystemLogSocket[] = "/dev/log";

// Whether a system log listens, asked as syslog itself connects.
bool SystemLogAnswers() {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSystemLogSocket, sizeof address.sun_path - 1);
    // EPROTOTYPE means that the socket exists but is of the other type, so only then is the stream
    // type worth trying.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        // Saved at once, because close may change errno.
        const int error = errno;
        close(fd);
        if (connected) return true;
        if (error != EPROTOTYPE) return false;
    }
    return false;
}

}  // namespace

// Text beyond 1023 characters is cut off, and trailing line breaks are removed. The socket is
// probed again for each message, so a log that appears or goes away later is noticed.
void ServiceLog(int priority, const char *format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::size_t length = std::strlen(line);
    while (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (SystemLogAnswers()) {
        syslog(priority, "%s", line);
        return;
    }
    std::fprintf(stderr, "CantorCS: %s\n", line);
    std::fflush(stderr);
}

// Returns the caller's buffer, so the call can stand directly among the arguments of ServiceLog. A
// code not listed keeps the general word: 1 gives "0x00000001 (error)".
const char *IOReturnDescription(int result, char *buffer, unsigned long size) {
    const char *meaning = "error";
    switch (static_cast<IOReturn>(result)) {
    case kIOReturnSuccess: meaning = "success"; break;
    case kIOReturnError: meaning = "general error"; break;
    case kIOReturnNoMemory: meaning = "no memory"; break;
    case kIOReturnNoResources: meaning = "no resources"; break;
    case kIOReturnBadArgument: meaning = "bad argument"; break;
    case kIOReturnExclusiveAccess: meaning = "held open by another client"; break;
    case kIOReturnUnsupported: meaning = "unsupported"; break;
    case kIOReturnNotOpen: meaning = "not open"; break;
    case kIOReturnNoDevice: meaning = "no such device"; break;
    case kIOReturnNotResponding: meaning = "the device registry does not answer"; break;
    case kIOReturnAborted: meaning = "aborted"; break;
    default: break;
    }
    std::snprintf(buffer, size, "0x%08x (%s)", static_cast<unsigned>(result), meaning);
    return buffer;
}
