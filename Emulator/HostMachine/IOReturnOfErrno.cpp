/*
 * Folds an errno value of either sign into the IOKit result a driver call answers. Related errors
 * share one result, and an errno without a case of its own becomes the general error, so a failure
 * is never answered as success.
 */
#include "IOReturnOfErrno.h"

#include <cerrno>
#include <cstdlib>

#include "EmulatorProtocol.h"

namespace CantorHostMachine {

namespace R = CantorEmulator::IOReturnCodes;

std::int32_t IOReturnOfErrno(int error) {
    // Taking the magnitude lets -ENODEV from alsa-lib and ENODEV from a system call reach the same
    // case.
    switch (std::abs(error)) {
    case 0: return R::kSuccess;
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case ESHUTDOWN: return R::kNoDevice;  // the card or its device node went away
    case EACCES:
    case EPERM: return HostReturn::kNotPrivileged;
    case EBUSY: return HostReturn::kBusy;
    case EAGAIN: return R::kNotReady;
    case EINVAL:
    case ERANGE: return R::kBadArgument;
    case ENOMEM: return R::kNoMemory;
    case ENOSPC: return R::kNoSpace;
    case EIO:
    case EPIPE: return HostReturn::kIOError;
    case ETIMEDOUT: return HostReturn::kTimeout;
    case ENOSYS:
    case ENOTTY:
    case EOPNOTSUPP: return R::kUnsupported;
    default: return R::kError;
    }
}

}  // namespace CantorHostMachine
