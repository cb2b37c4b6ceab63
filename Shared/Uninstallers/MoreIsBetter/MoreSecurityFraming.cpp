// Dictionary frames (32-bit host-order length, then an XML property list)
// and the descriptor messages that follow a response.
#include "MoreSecurityInternal.h"

#include "MoreAssert.h"
#include "MoreCFQ.h"
#include "MoreUNIX.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

// Length and XML are put into one block and written with one call: 300 bytes of XML become a
// 304-byte block that starts with the number 300. CopyDictionaryFromDescriptor reads the same
// layout.
OSStatus WriteDictionaryToDescriptor(CFDictionaryRef dictToWrite, int fdOut) {
    MoreAssertQ(dictToWrite != nullptr);
    MoreAssertQ(fdOut >= 0);
    CFDataRef xml = CFPropertyListCreateXMLData(kCFAllocatorDefault, dictToWrite);
    OSStatus err = CFQError(xml);
    char *block = nullptr;
    size_t blockSize = 0;
    if (err == 0) {
        CFIndex length = CFDataGetLength(xml);
        blockSize = (size_t)length + sizeof(int32_t);
        block = (char *)malloc(blockSize);
        if (!block) err = memFullErr;
        if (err == 0) {
            int32_t frameLength = (int32_t)length;
            memcpy(block, &frameLength, sizeof(frameLength));
            memcpy(block + sizeof(frameLength), CFDataGetBytePtr(xml), (size_t)length);
        }
    }
    if (err == 0) err = MoreUNIXWrite(fdOut, block, blockSize, nullptr);
    // Every path ends here; block and xml may still be null, which both calls accept.
    free(block);
    CFQRelease(xml);
    return err;
}

// The reader builds an object for every few bytes of XML, so a frame's
// worth of hostile text can outgrow the memory a helper tool allows itself:
// running out is a refusal like any other damage, never the end of the tool.
static CFPropertyListRef ParseFrame(const char *bytes, int32_t length, OSStatus *err) {
    CFDataRef data = nullptr;
    CFPropertyListRef plist = nullptr;
    try {
        data = CFDataCreate(kCFAllocatorDefault, (const UInt8 *)bytes, length);
        *err = CFQError(data);
        if (*err == 0) {
            plist = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr);
            *err = CFQError(plist);
        }
    } catch (const std::bad_alloc &) {
        *err = memFullErr;
    }
    CFQRelease(data);
    return *err == 0 ? plist : nullptr;
}

OSStatus CopyDictionaryFromDescriptorWithLimit(int fdIn, int32_t maxLength, CFDictionaryRef *dictResult) {
    MoreAssertQ(fdIn >= 0);
    MoreAssertQ(maxLength > 0);
    MoreAssertQ(dictResult != nullptr);
    MoreAssertQ(*dictResult == nullptr);
    int32_t length = 0;
    OSStatus err = MoreUNIXRead(fdIn, &length, sizeof(length), nullptr);
    char *buffer = nullptr;
    if (err == 0) {
        if (length == 0) {
            err = paramErr;
        } else if (length < 0 || length > maxLength) {
            // Negative lengths are refused too: they can never be allocated.
            err = memFullErr;
        } else {
            buffer = (char *)malloc((size_t)length);
            if (!buffer) err = memFullErr;
        }
    }
    if (err == 0) err = MoreUNIXRead(fdIn, buffer, (size_t)length, nullptr);
    CFPropertyListRef plist = nullptr;
    // Frames carry XML, which holds no NUL characters; refusing them here
    // also keeps binary property lists out of the exchange.
    if (err == 0 && memchr(buffer, 0, (size_t)length) != nullptr) err = coreFoundationUnknownErr;
    if (err == 0) plist = ParseFrame(buffer, length, &err);
    if (err == 0 && CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        err = paramErr;
        CFRelease(plist);
        plist = nullptr;
    }
    free(buffer);
    if (err == 0) *dictResult = (CFDictionaryRef)plist;
    return err;
}

OSStatus CopyDictionaryFromDescriptor(int fdIn, CFDictionaryRef *dictResult) {
    return CopyDictionaryFromDescriptorWithLimit(fdIn, kMoreSecMaxFrameLength, dictResult);
}

// A number holding a non-negative int, or false.
static bool DescriptorFromNumber(CFTypeRef value, int *fd) {
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return false;
    int result = -1;
    // CFNumberGetValue also answers false when the conversion loses information, so 3.5 or a
    // number too large for an int is refused.
    if (!CFNumberGetValue((CFNumberRef)value, kCFNumberIntType, &result)) return false;
    if (result < 0) return false;
    *fd = result;
    return true;
}

// Sends the frame first, then one descriptor message per array entry, in array order. The reader
// takes the number of messages from the frame, so an error partway leaves it with fewer than the
// frame announced.
OSStatus WriteDictionaryAndDescriptors(CFDictionaryRef response, int fdOut) {
    MoreAssertQ(response != nullptr);
    MoreAssertQ(fdOut >= 0);
    OSStatus err = WriteDictionaryToDescriptor(response, fdOut);
    if (err == 0) {
        CFTypeRef descriptors = CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey);
        if (descriptors) {
            if (CFGetTypeID(descriptors) != CFArrayGetTypeID()) err = EINVAL;
            // With a wrong type the count stays 0, so the loop never treats the value as an array.
            CFIndex count = err == 0 ? CFArrayGetCount((CFArrayRef)descriptors) : 0;
            for (CFIndex index = 0; err == 0 && index < count; ++index) {
                int fd = -1;
                if (!DescriptorFromNumber(CFArrayGetValueAtIndex((CFArrayRef)descriptors, index), &fd)) {
                    err = EINVAL;
                } else {
                    err = MoreUNIXWriteDescriptor(fdOut, fd);
                }
            }
        }
    }
    return err;
}

// A descriptor number means something only in the process that holds it, so the numbers in the
// frame serve just as a count. With [5, 9] in the frame, two descriptors are read and the returned
// dictionary lists the numbers they got here, perhaps [7, 8]. The caller then owns both the
// dictionary and the open descriptors.
OSStatus CopyDictionaryTranslatingDescriptors(int fdIn, CFDictionaryRef *response) {
    MoreAssertQ(fdIn >= 0);
    MoreAssertQ(response != nullptr);
    MoreAssertQ(*response == nullptr);
    CFDictionaryRef frame = nullptr;
    OSStatus err = CopyDictionaryFromDescriptor(fdIn, &frame);
    if (err != 0) return err;
    CFTypeRef descriptors = CFDictionaryGetValue(frame, kMoreSecFileDescriptorsKey);
    if (!descriptors) {
        *response = frame;
        return 0;
    }
    if (CFGetTypeID(descriptors) != CFArrayGetTypeID()) err = kMoreSecValueTypeErr;
    CFIndex count = err == 0 ? CFArrayGetCount((CFArrayRef)descriptors) : 0;
    // The whole list is checked before the first descriptor is read, so a malformed entry fails
    // while there is nothing to close.
    for (CFIndex index = 0; err == 0 && index < count; ++index) {
        int ignored = -1;
        if (!DescriptorFromNumber(CFArrayGetValueAtIndex((CFArrayRef)descriptors, index), &ignored)) {
            err = kMoreSecValueTypeErr;
        }
    }
    CFMutableArrayRef received = nullptr;
    CFMutableDictionaryRef copy = nullptr;
    if (err == 0) err = CFQArrayCreateMutable(&received);
    if (err == 0) {
        // The parsed frame is immutable, so the new array has to go into a mutable copy.
        copy = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, frame);
        err = CFQError(copy);
    }
    for (CFIndex index = 0; err == 0 && index < count; ++index) {
        int fd = -1;
        err = MoreUNIXReadDescriptor(fdIn, &fd);
        if (err == 0) {
            CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &fd);
            err = CFQError(number);
            if (err == 0) {
                CFArrayAppendValue(received, number);
            } else {
                // This descriptor never reached the array, so the cleanup below would not find it.
                close(fd);
            }
            // The array holds its own reference to the number.
            CFQRelease(number);
        }
    }
    if (err != 0) {
        // Releasing the array frees only the numbers; the descriptors have to be closed first,
        // while their numbers can still be read.
        if (received) MoreSecCloseDescriptorArray(received);
        CFQRelease(received);
        CFQRelease(copy);
    } else {
        CFDictionarySetValue(copy, kMoreSecFileDescriptorsKey, received);
        CFRelease(received);
        *response = copy;
    }
    // The copy retains the entries it shares with the frame, so the frame can go in both outcomes.
    CFRelease(frame);
    return err;
}

// Closes the descriptors but neither releases nor changes the array, whose numbers are stale
// afterwards. An entry that is not a non-negative int stops the program.
void MoreSecCloseDescriptorArray(CFArrayRef descArray) {
    if (!descArray) return;
    MoreAssertQ(CFGetTypeID(descArray) == CFArrayGetTypeID());
    CFIndex count = CFArrayGetCount(descArray);
    for (CFIndex index = 0; index < count; ++index) {
        int fd = -1;
        // The call inside the assertion also fills fd, so MoreAssertQ must evaluate its expression
        // in every build.
        MoreAssertQ(DescriptorFromNumber(CFArrayGetValueAtIndex(descArray, index), &fd));
        close(fd);
    }
}

void CheckWaitForDebuggerInterference(int *waitErr, pid_t childPID, int *status) {
    MoreAssertQ(waitErr != nullptr);
    MoreAssertQ(status != nullptr);
    // Waits once more for the child. If that succeeds, *waitErr becomes 0 and *status holds the
    // exit status; otherwise the new error replaces the old one. Other errors pass through
    // unchanged.
    if (*waitErr == EINTR || *waitErr == ECHILD) {
        *waitErr = MoreUNIXErrno(waitpid(childPID, status, 0));
    }
}
