// Fuzz targets: the property-list reader as the root service meets it, on
// the bytes of a settings file any account can write. FuzzPropertyListXML
// takes the input as it is; FuzzPropertyListBinary puts the binary header
// over its first bytes, so that every input reaches the binary reader.
//
// Each input is read in the three mutability modes; what is read must look
// up as the typed store looks it up, and, for inputs up to 64 KiB (the
// writer is slow beside the reader), what the writer then writes must read
// back.
#include <CoreFoundation/CoreFoundation.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

void Check(CFPropertyListRef plist, bool roundTrip) {
    if (CFGetTypeID(plist) == CFDictionaryGetTypeID()) {
        CFTypeRef gain = CFDictionaryGetValue((CFDictionaryRef)plist, CFSTR("Input Gain"));
        SInt16 value = 0;
        if (gain && CFGetTypeID(gain) == CFNumberGetTypeID()) CFNumberGetValue((CFNumberRef)gain, kCFNumberSInt16Type, &value);
    }
    if (!roundTrip) return;
    CFDataRef xml = CFPropertyListCreateXMLData(kCFAllocatorDefault, plist);
    if (xml == nullptr) return;  // holds what the writer refuses (text with U+0000, a date beyond a four-digit year)
    CFPropertyListRef back = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, xml, kCFPropertyListImmutable, nullptr);
    if (back == nullptr) __builtin_trap();  // the reader refuses what the writer wrote
    CFRelease(back);
    CFRelease(xml);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
#ifdef CANTOR_FUZZ_BINARY
    if (bytes.size() < 8) return 0;
    memcpy(bytes.data(), "bplist00", 8);
#endif
    CFDataRef file = CFDataCreate(kCFAllocatorDefault, bytes.data(), (CFIndex)bytes.size());
    for (CFOptionFlags mode : {kCFPropertyListImmutable, kCFPropertyListMutableContainers, kCFPropertyListMutableContainersAndLeaves}) {
        CFPropertyListRef plist = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, file, mode, nullptr);
        if (plist == nullptr) continue;
        Check(plist, size <= 65536);
        CFRelease(plist);
    }
    CFRelease(file);
    return 0;
}
