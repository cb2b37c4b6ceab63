/*
 * Stores and fetches single integers under text keys in a domain's shared settings file. A typed
 * call narrows to a fixed-width worker, which builds the key string and passes it to LoadValue or
 * SaveValue, and these convert between raw bytes and CFNumber. Below them CopySharedAppValue and
 * SetAppValue choose the route: the in-memory dictionary when a cache is open for that domain,
 * otherwise the file itself. For a batch the order is LoadDictionaryCache, any loads and saves,
 * SaveDictionaryCache, CloseDictionaryCache; without the save step the edits never reach the file.
 */
#include "VeltoShDrCantorUsbPreferences.h"

#include "CFPreferences_SharedAppValue.h"
#include "CFPreferences_SharedFileAccess.h"

#include <string.h>

namespace {

// The caller owns the returned string and releases it; a null result makes the worker report
// false.
CFStringRef CreatePlainKey(const char *key) {
    return CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingMacRoman);
}

// Channel 2 with key "Gain" gives "Channel 2 Gain"; the number goes in as passed, with no offset.
// The wording is part of the stored format, so changing it makes values already in the file
// unreachable. The cast makes the argument match %u where UInt32 is a long.
CFStringRef CreateChannelKey(const char *key, UInt32 channel) {
    return CFStringCreateWithFormat(kCFAllocatorDefault, NULL, CFSTR("Channel %u %s"), (unsigned)channel, key);
}

}  // namespace

// The object starts with the cache closed: flag false, dictionary and name null. Loading and
// closing the cache change these three together, and the other methods rely on that.
VeltoShDrCantorUsbPreferences *VeltoShDrCantorUsbPreferences::init() {
    if (!NSObject::init()) return nullptr;
    fDictionaryCache = nullptr;
    fUseDictionaryCache = false;
    fDictionaryCacheName = nullptr;
    return this;
}

// An open cache is released here but not written, so edits made since the last SaveDictionaryCache
// are dropped.
void VeltoShDrCantorUsbPreferences::dealloc() {
    if (fUseDictionaryCache) CloseDictionaryCache(fDictionaryCacheName);
    NSObject::dealloc();
}

// Domains match by content, not by pointer. The order of the tests matters: CFEqual must not be
// given null, and the name is set only while the flag is true.
Boolean VeltoShDrCantorUsbPreferences::IsCacheOpenFor(CFStringRef domain) const {
    return fUseDictionaryCache && domain != nullptr && CFEqual(domain, fDictionaryCacheName);
}

CFPropertyListRef VeltoShDrCantorUsbPreferences::CopySharedAppValue(CFStringRef key, CFStringRef domain) {
    // Reset first, so that a read answered from the cache leaves 0 and not the status of an
    // earlier file read.
    fLastReadStatus = 0;
    if (key == nullptr) return nullptr;
    if (IsCacheOpenFor(domain)) {
        CFPropertyListRef value = CFDictionaryGetValue(fDictionaryCache, key);
        // The dictionary lends its value, while the file route below hands over a reference. The
        // retain makes both routes alike, so the caller releases once whichever one answered.
        return value ? CFRetain(value) : nullptr;
    }
    return CFPreferences_CopySharedAppValueWithStatus(key, domain, &fLastReadStatus);
}

// Tells a failed file read from an absent key: after a load that returned false, 0 means the file
// was read, or the cache was used, but gave no usable number.
SInt32 VeltoShDrCantorUsbPreferences::LastReadStatus() const {
    return fLastReadStatus;
}

Boolean VeltoShDrCantorUsbPreferences::SetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef domain) {
    if (key == nullptr) return false;
    // With the cache open, true means only that the dictionary in memory was changed. Without it,
    // each call is a read-modify-write of the whole file, which is what the cache saves in a
    // batch.
    if (IsCacheOpenFor(domain)) {
        if (value != nullptr) {
            CFDictionarySetValue(fDictionaryCache, key, value);
        } else {
            CFDictionaryRemoveValue(fDictionaryCache, key);
        }
        return true;
    }
    return CFPreferences_SetSharedAppValue(key, value, domain);
}

Boolean VeltoShDrCantorUsbPreferences::LoadDictionaryCache(CFStringRef domain) {
    // One cache at a time: a second load fails even for the same domain, until
    // CloseDictionaryCache.
    if (fDictionaryCache != nullptr || domain == nullptr) return false;
    fDictionaryCache = CFPreferences_CopySharedPrefsDictionary(domain);
    // A missing or unusable file still opens the cache, with an empty dictionary; null comes back
    // only when the file's location cannot be derived. The field is then null again, so a later
    // attempt is possible.
    if (fDictionaryCache == nullptr) return false;
    fUseDictionaryCache = true;
    fDictionaryCacheName = (CFStringRef)CFRetain(domain);
    return true;
}

// Replaces the whole file with the dictionary, so keys that another writer added after the load
// are not kept. The cache stays open afterwards, whether or not the write succeeded.
Boolean VeltoShDrCantorUsbPreferences::SaveDictionaryCache(CFStringRef domain) {
    if (!IsCacheOpenFor(domain)) return false;
    return CFPreferences_SetSharedPrefsDictionary(fDictionaryCache, domain);
}

void VeltoShDrCantorUsbPreferences::CloseDictionaryCache(CFStringRef domain) {
    // The domain may be fDictionaryCacheName itself, as in dealloc, so it is compared before the
    // releases and not used after them.
    if (!IsCacheOpenFor(domain)) return;
    fUseDictionaryCache = false;
    CFRelease(fDictionaryCache);
    CFRelease(fDictionaryCacheName);
    fDictionaryCache = nullptr;
    fDictionaryCacheName = nullptr;
}

// The conversion goes through a local so that a stored integer outside the
// width leaves the caller's output as it was.
Boolean VeltoShDrCantorUsbPreferences::LoadValue(CFStringRef domain, CFStringRef keyString, CFNumberType type, void *output,
                                                 size_t width) {
    CFPropertyListRef value = CopySharedAppValue(keyString, domain);
    if (value == nullptr) return false;
    Boolean loaded = false;
    // A string, boolean or other non-number under the key counts as not loaded.
    if (CFGetTypeID(value) == CFNumberGetTypeID()) {
        // Four bytes hold the widest type the workers ask for; a 64-bit number type would write
        // past this local.
        SInt32 converted = 0;
        // False when the number does not fit the type: a stored 300 read as SInt8 fails, and the
        // output keeps its value.
        loaded = CFNumberGetValue((CFNumberRef)value, type, &converted);
        if (loaded) {
            // The conversion filled the first `width` bytes of the local.
            memcpy(output, &converted, width);
        }
    }
    CFRelease(value);
    return loaded;
}

Boolean VeltoShDrCantorUsbPreferences::SaveValue(CFStringRef domain, CFStringRef keyString, CFNumberType type,
                                                 const void *value) {
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, type, value);
    // Stopping here matters, because SetAppValue takes a null value as an order to remove the key.
    if (number == nullptr) return false;
    Boolean saved = SetAppValue(keyString, number, domain);
    CFRelease(number);
    return saved;
}

// The twelve workers share two shapes; the macros keep the steps in one place.
#define CANTOR_LOAD_WORKER(NAME, OUT_TYPE, SIGNED_TYPE, NUMBER_TYPE)                                      \
    Boolean VeltoShDrCantorUsbPreferences::NAME(CFStringRef domain, const char *key, OUT_TYPE *output) {  \
        if (domain == nullptr || key == nullptr || output == nullptr) return false;                     \
        CFStringRef keyString = CreatePlainKey(key);                                                     \
        if (keyString == nullptr) return false;                                                          \
        Boolean result = LoadValue(domain, keyString, NUMBER_TYPE, output, sizeof(SIGNED_TYPE));          \
        CFRelease(keyString);                                                                            \
        return result;                                                                                   \
    }
// Same steps as the plain load worker, but with the channel in the key. Arguments are checked
// before the key string is created, so the early returns have nothing to release.
#define CANTOR_LOAD_CHANNEL_WORKER(NAME, OUT_TYPE, SIGNED_TYPE, NUMBER_TYPE)                                   \
    Boolean VeltoShDrCantorUsbPreferences::NAME(CFStringRef domain, const char *key, UInt32 channel,          \
                                                OUT_TYPE *output) {                                           \
        if (domain == nullptr || key == nullptr || output == nullptr) return false;                          \
        CFStringRef keyString = CreateChannelKey(key, channel);                                               \
        if (keyString == nullptr) return false;                                                               \
        Boolean result = LoadValue(domain, keyString, NUMBER_TYPE, output, sizeof(SIGNED_TYPE));               \
        CFRelease(keyString);                                                                                 \
        return result;                                                                                        \
    }
// The value is stored as the signed number with the same bits: a UInt8 of 200 is kept as -56, and
// loading it as SInt8 restores the byte 200. Load and save therefore have to use the same width;
// read back with two bytes, that -56 would give 65480.
#define CANTOR_SAVE_WORKER(NAME, IN_TYPE, SIGNED_TYPE, NUMBER_TYPE)                                      \
    Boolean VeltoShDrCantorUsbPreferences::NAME(CFStringRef domain, const char *key, IN_TYPE value) {    \
        if (domain == nullptr || key == nullptr) return false;                                          \
        CFStringRef keyString = CreatePlainKey(key);                                                    \
        if (keyString == nullptr) return false;                                                         \
        SIGNED_TYPE bits = (SIGNED_TYPE)value;                                                          \
        Boolean result = SaveValue(domain, keyString, NUMBER_TYPE, &bits);                              \
        CFRelease(keyString);                                                                           \
        return result;                                                                                  \
    }
#define CANTOR_SAVE_CHANNEL_WORKER(NAME, IN_TYPE, SIGNED_TYPE, NUMBER_TYPE)                                   \
    Boolean VeltoShDrCantorUsbPreferences::NAME(CFStringRef domain, const char *key, UInt32 channel,         \
                                                IN_TYPE value) {                                             \
        if (domain == nullptr || key == nullptr) return false;                                               \
        CFStringRef keyString = CreateChannelKey(key, channel);                                              \
        if (keyString == nullptr) return false;                                                              \
        SIGNED_TYPE bits = (SIGNED_TYPE)value;                                                               \
        Boolean result = SaveValue(domain, keyString, NUMBER_TYPE, &bits);                                   \
        CFRelease(keyString);                                                                                \
        return result;                                                                                       \
    }

// In each row the three types must have equal width, since the signed type's size sets how many
// bytes a load copies and the number type sets how many are converted.
CANTOR_LOAD_WORKER(LoadDataSize1, UInt8, SInt8, kCFNumberSInt8Type)
CANTOR_LOAD_WORKER(LoadDataSize2, UInt16, SInt16, kCFNumberSInt16Type)
CANTOR_LOAD_WORKER(LoadDataSize4, UInt32, SInt32, kCFNumberSInt32Type)
CANTOR_LOAD_CHANNEL_WORKER(LoadChannelDataSize1, UInt8, SInt8, kCFNumberSInt8Type)
CANTOR_LOAD_CHANNEL_WORKER(LoadChannelDataSize2, UInt16, SInt16, kCFNumberSInt16Type)
CANTOR_LOAD_CHANNEL_WORKER(LoadChannelDataSize4, UInt32, SInt32, kCFNumberSInt32Type)
CANTOR_SAVE_WORKER(SaveDataSize1, UInt8, SInt8, kCFNumberSInt8Type)
CANTOR_SAVE_WORKER(SaveDataSize2, UInt16, SInt16, kCFNumberSInt16Type)
CANTOR_SAVE_WORKER(SaveDataSize4, UInt32, SInt32, kCFNumberSInt32Type)
CANTOR_SAVE_CHANNEL_WORKER(SaveChannelDataSize1, UInt8, SInt8, kCFNumberSInt8Type)
CANTOR_SAVE_CHANNEL_WORKER(SaveChannelDataSize2, UInt16, SInt16, kCFNumberSInt16Type)
CANTOR_SAVE_CHANNEL_WORKER(SaveChannelDataSize4, UInt32, SInt32, kCFNumberSInt32Type)

#undef CANTOR_LOAD_WORKER
#undef CANTOR_LOAD_CHANNEL_WORKER
#undef CANTOR_SAVE_WORKER
#undef CANTOR_SAVE_CHANNEL_WORKER

// The typed family hands its arguments on unchanged, the value reduced to its width.
Boolean VeltoShDrCantorUsbPreferences::LoadUInt8(CFStringRef domain, const char *key, UInt8 *output) {
    return LoadDataSize1(domain, key, output);
}
Boolean VeltoShDrCantorUsbPreferences::LoadUInt16(CFStringRef domain, const char *key, UInt16 *output) {
    return LoadDataSize2(domain, key, output);
}
// Shares the 2-byte worker with the unsigned form; the cast changes only how the bits are viewed,
// so a stored -300 arrives as -300 here and as 65236 through LoadUInt16.
Boolean VeltoShDrCantorUsbPreferences::LoadSInt16(CFStringRef domain, const char *key, SInt16 *output) {
    return LoadDataSize2(domain, key, reinterpret_cast<UInt16 *>(output));
}
Boolean VeltoShDrCantorUsbPreferences::LoadUInt32(CFStringRef domain, const char *key, UInt32 *output) {
    return LoadDataSize4(domain, key, output);
}
// A channel value and a plain value with the same key text are separate entries, because the
// channel prefix is part of the stored key.
Boolean VeltoShDrCantorUsbPreferences::LoadChannelUInt8(CFStringRef domain, const char *key, UInt32 channel, UInt8 *output) {
    return LoadChannelDataSize1(domain, key, channel, output);
}
Boolean VeltoShDrCantorUsbPreferences::LoadChannelUInt16(CFStringRef domain, const char *key, UInt32 channel,
                                                         UInt16 *output) {
    return LoadChannelDataSize2(domain, key, channel, output);
}
Boolean VeltoShDrCantorUsbPreferences::LoadChannelUInt32(CFStringRef domain, const char *key, UInt32 channel,
                                                         UInt32 *output) {
    return LoadChannelDataSize4(domain, key, channel, output);
}
Boolean VeltoShDrCantorUsbPreferences::SaveUInt8(CFStringRef domain, const char *key, UInt8 value) {
    return SaveDataSize1(domain, key, value);
}
Boolean VeltoShDrCantorUsbPreferences::SaveUInt16(CFStringRef domain, const char *key, UInt16 value) {
    return SaveDataSize2(domain, key, value);
}
// -300 becomes 65236 for the worker, which turns it back to -300 before storing, so the file shows
// the signed number.
Boolean VeltoShDrCantorUsbPreferences::SaveSInt16(CFStringRef domain, const char *key, SInt16 value) {
    return SaveDataSize2(domain, key, (UInt16)value);
}
Boolean VeltoShDrCantorUsbPreferences::SaveUInt32(CFStringRef domain, const char *key, UInt32 value) {
    return SaveDataSize4(domain, key, value);
}
Boolean VeltoShDrCantorUsbPreferences::SaveChannelUInt8(CFStringRef domain, const char *key, UInt32 channel, UInt8 value) {
    return SaveChannelDataSize1(domain, key, channel, value);
}
Boolean VeltoShDrCantorUsbPreferences::SaveChannelUInt16(CFStringRef domain, const char *key, UInt32 channel,
                                                         UInt16 value) {
    return SaveChannelDataSize2(domain, key, channel, value);
}
// Values from 2147483648 up appear in the file as negative numbers: 3000000000 is stored as
// -1294967296, and LoadChannelUInt32 restores it.
Boolean VeltoShDrCantorUsbPreferences::SaveChannelUInt32(CFStringRef domain, const char *key, UInt32 channel,
                                                         UInt32 value) {
    return SaveChannelDataSize4(domain, key, channel, value);
}
