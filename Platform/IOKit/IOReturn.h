// IOKit result codes (IOReturn), the platform's values.
#pragma once
#include <mach/kern_return.h>

// The same type as kern_return_t, so an IOKit call can pass on a Mach result without conversion.
typedef kern_return_t IOReturn;

// Sets the high bits over a small code: 0x2C2 becomes 0xE00002C2. The cast to a signed 32-bit type
// makes that -536870206, so errors are negative and a test for failure should compare with zero,
// not look for positive values.
#define iokit_common_err(code) ((IOReturn)(0xE0000000u | (code)))

// Equal to KERN_SUCCESS, so either may be returned or tested for success.
#define kIOReturnSuccess 0
#define kIOReturnError iokit_common_err(0x2BC)
#define kIOReturnNoMemory iokit_common_err(0x2BD)
#define kIOReturnNoResources iokit_common_err(0x2BE)
#define kIOReturnIPCError iokit_common_err(0x2BF)
#define kIOReturnNoDevice iokit_common_err(0x2C0)
#define kIOReturnNotPrivileged iokit_common_err(0x2C1)
#define kIOReturnBadArgument iokit_common_err(0x2C2)
// The codes have gaps, here from 0x2C2 to 0x2C5, so each value is written out and must not be
// renumbered.
#define kIOReturnExclusiveAccess iokit_common_err(0x2C5)
#define kIOReturnBadMessageID iokit_common_err(0x2C6)
#define kIOReturnUnsupported iokit_common_err(0x2C7)
#define kIOReturnVMError iokit_common_err(0x2C8)
#define kIOReturnInternalError iokit_common_err(0x2C9)
#define kIOReturnIOError iokit_common_err(0x2CA)
#define kIOReturnNotOpen iokit_common_err(0x2CD)
#define kIOReturnStillOpen iokit_common_err(0x2D2)
#define kIOReturnBusy iokit_common_err(0x2D5)
#define kIOReturnTimeout iokit_common_err(0x2D6)
#define kIOReturnOffline iokit_common_err(0x2D7)
#define kIOReturnNotReady iokit_common_err(0x2D8)
#define kIOReturnNotAttached iokit_common_err(0x2D9)
#define kIOReturnNoSpace iokit_common_err(0x2DB)
#define kIOReturnPortExists iokit_common_err(0x2DD)
#define kIOReturnMessageTooLarge iokit_common_err(0x2E1)
#define kIOReturnNotPermitted iokit_common_err(0x2E2)
#define kIOReturnUnderrun iokit_common_err(0x2E7)
#define kIOReturnOverrun iokit_common_err(0x2E8)
#define kIOReturnAborted iokit_common_err(0x2EB)
#define kIOReturnNotResponding iokit_common_err(0x2ED)
#define kIOReturnNotFound iokit_common_err(0x2F0)
