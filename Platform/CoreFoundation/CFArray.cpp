/*
 * Implements CFArray as a vector of opaque pointers whose ownership and comparison go through the
 * callbacks stored in each array. Public functions that take an array check its type, and for
 * changes also the mutable flag, then any index or range, before they touch the vector. A value is
 * retained when it enters an array and released when it leaves or the array is destroyed; getters
 * hand out borrowed pointers without an extra retain. With null callbacks the array keeps raw
 * pointers and compares them by address.
 */
#include "CFInternal.h"

namespace {
const void *RetainCF(CFAllocatorRef, const void *v) { return CFRetain(v); }
void ReleaseCF(CFAllocatorRef, const void *v) { CFRelease(v); }
CFStringRef DescribeCF(const void *v) { return CFCopyDescription(v); }
Boolean EqualCF(const void *a, const void *b) { return CFEqual(a, b); }
}  // namespace

extern "C" const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainCF, ReleaseCF, DescribeCF, EqualCF};

struct __CFArray : cf::Object {
    __CFArray() : Object(cf::kTypeArray) {}
    ~__CFArray() override {
        for (auto v : values) Release(v);
    }
    const void *Retain(const void *v) const { return callbacks.retain ? callbacks.retain(nullptr, v) : v; }
    void Release(const void *v) const {
        if (callbacks.release) callbacks.release(nullptr, v);
    }
    bool Same(const void *a, const void *b) const { return callbacks.equal ? callbacks.equal(a, b) : a == b; }
    // The cast relies on the caller having matched the types. Order counts, and this array's equal
    // callback decides.
    bool Equal(const Object *o) const override {
        auto *other = static_cast<const __CFArray *>(o);
        if (other->values.size() != values.size()) return false;
        for (size_t i = 0; i < values.size(); ++i)
            if (!Same(values[i], other->values[i])) return false;
        return true;
    }
    // Uses only the count, so equal arrays hash alike, and arrays of the same length always
    // collide.
    CFHashCode Hash() const override { return values.size(); }
    std::string Describe() const override {
        std::string s = "(";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) s += ", ";
            s += callbacks.copyDescription ? cf::Obj(values[i])->Describe() : "<value>";
        }
        return s + ")";
    }
    CFArrayCallBacks callbacks{};
    std::vector<const void *> values;
};

static const __CFArray *A(CFArrayRef a, const char *fn) {
    cf::RequireType(a, cf::kTypeArray, fn);
    return a;
}
static __CFArray *MA(CFMutableArrayRef a, const char *fn) {
    cf::RequireType(a, cf::kTypeArray, fn);
    cf::RequireMutable(a, fn);
    return a;
}
// With 3 values, index 3 passes only when allowEnd is set, which inserting and setting use to
// append.
static void CheckIndex(const __CFArray *a, CFIndex idx, bool allowEnd, const char *fn) {
    if (idx < 0 || static_cast<size_t>(idx) > a->values.size() || (!allowEnd && static_cast<size_t>(idx) == a->values.size()))
        cf::Fatal(fn, "index out of bounds");
}
// With 3 values, {1, 2} and the empty range {3, 0} pass, while {2, 2} does not.
static void CheckRange(const __CFArray *a, CFRange r, const char *fn) {
    if (r.location < 0 || r.length < 0 || static_cast<size_t>(r.location + r.length) > a->values.size()) cf::Fatal(fn, "range out of bounds");
}

extern "C" {

CFTypeID CFArrayGetTypeID(void) { return cf::kTypeArray; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void **values, CFIndex numValues, const CFArrayCallBacks *callBacks) {
    auto *a = new __CFArray;
    // Must come before the values are added, because Retain goes through these callbacks.
    if (callBacks) a->callbacks = *callBacks;
    for (CFIndex i = 0; i < numValues; ++i) a->values.push_back(a->Retain(values[i]));
    return a;
}

// The capacity is ignored: the array grows as values are added.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks *callBacks) {
    auto *a = new __CFArray;
    if (callBacks) a->callbacks = *callBacks;
    a->isMutable = true;
    return a;
}

// Makes a separate immutable array, even from a mutable source, and retains each value again
// through the source's callbacks.
CFArrayRef CFArrayCreateCopy(CFAllocatorRef alloc, CFArrayRef theArray) {
    auto *src = A(theArray, "CFArrayCreateCopy");
    return CFArrayCreate(alloc, const_cast<const void **>(src->values.data()), static_cast<CFIndex>(src->values.size()), &src->callbacks);
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFArrayRef theArray) {
    auto *src = A(theArray, "CFArrayCreateMutableCopy");
    auto *a = CFArrayCreateMutable(alloc, capacity, &src->callbacks);
    for (auto v : src->values) a->values.push_back(a->Retain(v));
    return a;
}

CFIndex CFArrayGetCount(CFArrayRef theArray) { return static_cast<CFIndex>(A(theArray, "CFArrayGetCount")->values.size()); }

const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
    auto *a = A(theArray, "CFArrayGetValueAtIndex");
    CheckIndex(a, idx, false, "CFArrayGetValueAtIndex");
    return a->values[static_cast<size_t>(idx)];
}

void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void **values) {
    auto *a = A(theArray, "CFArrayGetValues");
    CheckRange(a, range, "CFArrayGetValues");
    for (CFIndex i = 0; i < range.length; ++i) values[i] = a->values[static_cast<size_t>(range.location + i)];
}

// The result is an index into the whole array, not into the range: a match at position 5 in range
// {4, 3} gives 5.
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range, const void *value) {
    auto *a = A(theArray, "CFArrayGetFirstIndexOfValue");
    CheckRange(a, range, "CFArrayGetFirstIndexOfValue");
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        if (a->Same(a->values[static_cast<size_t>(i)], value)) return i;
    return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void *value) {
    return CFArrayGetFirstIndexOfValue(theArray, range, value) != kCFNotFound;
}

// The range is checked once, before the first call, so the applier must not shorten the array.
void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction applier, void *context) {
    auto *a = A(theArray, "CFArrayApplyFunction");
    CheckRange(a, range, "CFArrayApplyFunction");
    for (CFIndex i = range.location; i < range.location + range.length; ++i) applier(a->values[static_cast<size_t>(i)], context);
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value) {
    auto *a = MA(theArray, "CFArrayAppendValue");
    a->values.push_back(a->Retain(value));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) {
    auto *a = MA(theArray, "CFArrayInsertValueAtIndex");
    CheckIndex(a, idx, true, "CFArrayInsertValueAtIndex");
    a->values.insert(a->values.begin() + idx, a->Retain(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) {
    auto *a = MA(theArray, "CFArraySetValueAtIndex");
    CheckIndex(a, idx, true, "CFArraySetValueAtIndex");
    // Retained before the old value is released, so that setting the same object again cannot free
    // it in between.
    const void *v = a->Retain(value);
    if (static_cast<size_t>(idx) == a->values.size()) {
        a->values.push_back(v);
        return;
    }
    const void *old = a->values[static_cast<size_t>(idx)];
    a->values[static_cast<size_t>(idx)] = v;
    a->Release(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
    auto *a = MA(theArray, "CFArrayRemoveValueAtIndex");
    CheckIndex(a, idx, false, "CFArrayRemoveValueAtIndex");
    const void *old = a->values[static_cast<size_t>(idx)];
    // The slot goes before the release, so that code run by the release callback sees an array
    // without the departing value.
    a->values.erase(a->values.begin() + idx);
    a->Release(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
    auto *a = MA(theArray, "CFArrayRemoveAllValues");
    // Emptying the array first means that release callbacks which look at it find it empty, and
    // the loop runs over a vector they cannot change.
    std::vector<const void *> old;
    old.swap(a->values);
    for (auto v : old) a->Release(v);
}

}  // extern "C"
