// Typed settings store: scalar values of 8, 16 or 32 bits under C-string keys,
// optionally per numbered channel ("Channel %u %s"), in the shared settings
// file of a domain. Every value is held in the file as a signed integer of its
// width, so an unsigned value is stored with the same bits (8-bit 200 as -56);
// a load succeeds only when the stored integer fits the signed width exactly.
//
// One domain's file can be held in memory as a dictionary cache: while it is
// open, loads and saves of that domain touch only the cache, and
// SaveDictionaryCache writes it back in one go.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObject.h>

class VeltoShDrCantorUsbPreferences : public NSObject {
public:
    VeltoShDrCantorUsbPreferences *init();

    // The value, owned by the caller, or none.
    CFPropertyListRef CopySharedAppValue(CFStringRef key, CFStringRef domain);
    // A none value removes the key. True when stored.
    Boolean SetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef domain);

    // True when this call opened a cache for the domain.
    Boolean LoadDictionaryCache(CFStringRef domain);
    // True when the cached dictionary was written as the domain's whole file.
    Boolean SaveDictionaryCache(CFStringRef domain);
    // Drops the cache of the domain without writing it.
    void CloseDictionaryCache(CFStringRef domain);

    Boolean LoadUInt8(CFStringRef domain, const char *key, UInt8 *output);
    Boolean LoadUInt16(CFStringRef domain, const char *key, UInt16 *output);
    Boolean LoadSInt16(CFStringRef domain, const char *key, SInt16 *output);
    Boolean LoadUInt32(CFStringRef domain, const char *key, UInt32 *output);
    Boolean LoadChannelUInt8(CFStringRef domain, const char *key, UInt32 channel, UInt8 *output);
    Boolean LoadChannelUInt16(CFStringRef domain, const char *key, UInt32 channel, UInt16 *output);
    Boolean LoadChannelUInt32(CFStringRef domain, const char *key, UInt32 channel, UInt32 *output);
    Boolean SaveUInt8(CFStringRef domain, const char *key, UInt8 value);
    Boolean SaveUInt16(CFStringRef domain, const char *key, UInt16 value);
    Boolean SaveSInt16(CFStringRef domain, const char *key, SInt16 value);
    Boolean SaveUInt32(CFStringRef domain, const char *key, UInt32 value);
    Boolean SaveChannelUInt8(CFStringRef domain, const char *key, UInt32 channel, UInt8 value);
    Boolean SaveChannelUInt16(CFStringRef domain, const char *key, UInt32 channel, UInt16 value);
    Boolean SaveChannelUInt32(CFStringRef domain, const char *key, UInt32 channel, UInt32 value);

    Boolean LoadDataSize1(CFStringRef domain, const char *key, UInt8 *output);
    Boolean LoadDataSize2(CFStringRef domain, const char *key, UInt16 *output);
    Boolean LoadDataSize4(CFStringRef domain, const char *key, UInt32 *output);
    Boolean LoadChannelDataSize1(CFStringRef domain, const char *key, UInt32 channel, UInt8 *output);
    Boolean LoadChannelDataSize2(CFStringRef domain, const char *key, UInt32 channel, UInt16 *output);
    Boolean LoadChannelDataSize4(CFStringRef domain, const char *key, UInt32 channel, UInt32 *output);
    Boolean SaveDataSize1(CFStringRef domain, const char *key, UInt8 value);
    Boolean SaveDataSize2(CFStringRef domain, const char *key, UInt16 value);
    Boolean SaveDataSize4(CFStringRef domain, const char *key, UInt32 value);
    Boolean SaveChannelDataSize1(CFStringRef domain, const char *key, UInt32 channel, UInt8 value);
    Boolean SaveChannelDataSize2(CFStringRef domain, const char *key, UInt32 channel, UInt16 value);
    Boolean SaveChannelDataSize4(CFStringRef domain, const char *key, UInt32 channel, UInt32 value);

protected:
    void dealloc() override;
    // How the last CopySharedAppValue (so the last load) read the file: 0 when
    // it was read (whether or not it held the key, and always from the
    // cache), ENOENT when there is no file, or why a file that exists could
    // not be read (CFPreferences_LockedFile.h; coreFoundationUnknownErr for a
    // damaged one).
    SInt32 LastReadStatus() const;

private:
    Boolean IsCacheOpenFor(CFStringRef domain) const;
    Boolean LoadValue(CFStringRef domain, CFStringRef keyString, CFNumberType type, void *output, size_t width);
    Boolean SaveValue(CFStringRef domain, CFStringRef keyString, CFNumberType type, const void *value);

    CFMutableDictionaryRef fDictionaryCache = nullptr;
    Boolean fUseDictionaryCache = false;
    CFStringRef fDictionaryCacheName = nullptr;
    SInt32 fLastReadStatus = 0;
};
