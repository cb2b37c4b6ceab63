// Core types of the object model: every object is reference counted with an
// atomic count; Copy/Create functions hand the caller one reference.
#pragma once
#include <MacTypes.h>
#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
// C linkage keeps the names unmangled, so C and C++ callers link to the same functions. It opens a
// brace, so each BEGIN needs its END.
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

CF_EXTERN_C_BEGIN

typedef const void *CFTypeRef;
typedef unsigned long CFTypeID;
typedef long CFIndex;
typedef unsigned long CFHashCode;
typedef unsigned long CFOptionFlags;

// Covers location up to but not including location + length: {2, 3} means indexes 2, 3 and 4.
typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;
static inline CFRange CFRangeMake(CFIndex loc, CFIndex len) {
    CFRange r = {loc, len};
    return r;
}

typedef enum { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 } CFComparisonResult;

// Lies outside the valid indexes, which start at 0, so a search can return it in place of a
// position.
enum { kCFNotFound = -1 };

typedef const struct __CFAllocator *CFAllocatorRef;
// A null allocator, which the create functions accept in place of a real one.
#define kCFAllocatorDefault ((CFAllocatorRef)0)
extern const CFAllocatorRef kCFAllocatorSystemDefault;

typedef const struct __CFString *CFStringRef;
typedef struct __CFString *CFMutableStringRef;
typedef const struct __CFNull *CFNullRef;

enum { coreFoundationUnknownErr = -4960 };

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFTypeRef CFAutorelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef cf);
CFStringRef CFCopyDescription(CFTypeRef cf);
CFStringRef CFCopyTypeIDDescription(CFTypeID type_id);
void CFShow(CFTypeRef obj);

extern const CFNullRef kCFNull;
CFTypeID CFNullGetTypeID(void);

CF_EXTERN_C_END
