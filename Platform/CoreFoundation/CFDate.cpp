/*
 * Wraps a single CFAbsoluteTime in a reference-counted object that is set at creation and only
 * read afterwards.
 */
#include "CFInternal.h"

#include <cmath>
#include <cstdio>

struct __CFDate : cf::Object {
    __CFDate() : Object(cf::kTypeDate) {}
    bool Equal(const Object *o) const override { return at == static_cast<const __CFDate *>(o)->at; }
    // Rounds to whole seconds. Equal times hash alike, and so do near ones such as 0.9 and 1.2,
    // which both give 1 and are told apart by Equal.
    CFHashCode Hash() const override { return static_cast<CFHashCode>(std::llround(at)); }
    std::string Describe() const override {
        char buf[64];
        std::snprintf(buf, sizeof buf, "<CFDate %.6f>", at);
        return buf;
    }
    CFAbsoluteTime at = 0;
};

extern "C" {

CFTypeID CFDateGetTypeID(void) { return cf::kTypeDate; }

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
    auto *d = new __CFDate;
    d->at = at;
    return d;
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) {
    cf::RequireType(theDate, cf::kTypeDate, "CFDateGetAbsoluteTime");
    return theDate->at;
}

}  // extern "C"
