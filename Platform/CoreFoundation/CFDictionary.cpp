#include "CFInternal.h"

namespace {
const void *RetainCF(CFAllocatorRef, const void *v) { return CFRetain(v); }
void ReleaseCF(CFAllocatorRef, const void *v) { CFRelease(v); }
CFStringRef DescribeCF(const void *v) { return CFCopyDescription(v); }
Boolean EqualCF(const void *a, const void *b) { return CFEqual(a, b); }
CFHashCode HashCF(const void *v) { return CFHash(v); }
const void *CopyStringKey(CFAllocatorRef, const void *v) { return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(v)); }
}  // namespace

extern "C" {
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, RetainCF, ReleaseCF, DescribeCF, EqualCF, HashCF};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0, CopyStringKey, ReleaseCF, DescribeCF, EqualCF, HashCF};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainCF, ReleaseCF, DescribeCF, EqualCF};
}

// Entries keep insertion order; lookups compare the hash first.
struct __CFDictionary : cf::Object {
    struct Entry {
        CFHashCode hash;
        const void *key;
        const void *value;
    };
    __CFDictionary() : Object(cf::kTypeDictionary) {}
    ~__CFDictionary() override {
        for (auto &e : entries) Drop(e);
    }
    CFHashCode HashKey(const void *k) const { return keyCallbacks.hash ? keyCallbacks.hash(k) : reinterpret_cast<CFHashCode>(k); }
    bool SameKey(const void *a, const void *b) const { return a == b || (keyCallbacks.equal && keyCallbacks.equal(a, b)); }
    bool SameValue(const void *a, const void *b) const { return a == b || (valueCallbacks.equal && valueCallbacks.equal(a, b)); }
    long Find(const void *k) const {
        CFHashCode h = HashKey(k);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].hash == h && SameKey(entries[i].key, k)) return static_cast<long>(i);
        return -1;
    }
    const void *RetainKey(const void *k) const { return keyCallbacks.retain ? keyCallbacks.retain(nullptr, k) : k; }
    const void *RetainValue(const void *v) const { return valueCallbacks.retain ? valueCallbacks.retain(nullptr, v) : v; }
    void Drop(const Entry &e) const {
        if (keyCallbacks.release) keyCallbacks.release(nullptr, e.key);
        if (valueCallbacks.release) valueCallbacks.release(nullptr, e.value);
    }
    void Put(const void *k, const void *v, bool add, bool replace) {
        long i = Find(k);
        if (i >= 0) {
            if (!replace) return;
            const void *old = entries[static_cast<size_t>(i)].value;
            entries[static_cast<size_t>(i)].value = RetainValue(v);
            if (valueCallbacks.release) valueCallbacks.release(nullptr, old);
            return;
        }
        if (!add) return;
        entries.push_back({HashKey(k), RetainKey(k), RetainValue(v)});
    }
    bool Equal(const Object *o) const override {
        auto *other = static_cast<const __CFDictionary *>(o);
        if (other->entries.size() != entries.size()) return false;
        for (auto &e : entries) {
            long j = other->Find(e.key);
            if (j < 0 || !SameValue(e.value, other->entries[static_cast<size_t>(j)].value)) return false;
        }
        return true;
    }
    CFHashCode Hash() const override { return entries.size(); }
    std::string Describe() const override {
        std::string s = "{";
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) s += "; ";
            s += keyCallbacks.copyDescription ? cf::Obj(entries[i].key)->Describe() : "<key>";
            s += " = ";
            s += valueCallbacks.copyDescription ? cf::Obj(entries[i].value)->Describe() : "<value>";
        }
        return s + "}";
    }

    CFDictionaryKeyCallBacks keyCallbacks{};
    CFDictionaryValueCallBacks valueCallbacks{};
    std::vector<Entry> entries;
};

static const __CFDictionary *Dct(CFDictionaryRef d, const char *fn) {
    cf::RequireType(d, cf::kTypeDictionary, fn);
    return d;
}
static __CFDictionary *MDct(CFMutableDictionaryRef d, const char *fn) {
    cf::RequireType(d, cf::kTypeDictionary, fn);
    cf::RequireMutable(d, fn);
    return d;
}

extern "C" {

CFTypeID CFDictionaryGetTypeID(void) { return cf::kTypeDictionary; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks *keyCallBacks, const CFDictionaryValueCallBacks *valueCallBacks) {
    auto *d = new __CFDictionary;
    if (keyCallBacks) d->keyCallbacks = *keyCallBacks;
    if (valueCallBacks) d->valueCallbacks = *valueCallBacks;
    for (CFIndex i = 0; i < numValues; ++i) d->Put(keys[i], values[i], true, true);
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks *keyCallBacks,
                                                 const CFDictionaryValueCallBacks *valueCallBacks) {
    auto *d = new __CFDictionary;
    if (keyCallBacks) d->keyCallbacks = *keyCallBacks;
    if (valueCallBacks) d->valueCallbacks = *valueCallBacks;
    d->isMutable = true;
    return d;
}

static __CFDictionary *Copy(CFDictionaryRef theDict, bool isMutable, const char *fn) {
    auto *src = Dct(theDict, fn);
    auto *d = new __CFDictionary;
    d->keyCallbacks = src->keyCallbacks;
    d->valueCallbacks = src->valueCallbacks;
    d->isMutable = isMutable;
    for (auto &e : src->entries) d->entries.push_back({e.hash, d->RetainKey(e.key), d->RetainValue(e.value)});
    return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) { return Copy(theDict, false, "CFDictionaryCreateCopy"); }
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef theDict) {
    return Copy(theDict, true, "CFDictionaryCreateMutableCopy");
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) { return static_cast<CFIndex>(Dct(theDict, "CFDictionaryGetCount")->entries.size()); }

const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) {
    auto *d = Dct(theDict, "CFDictionaryGetValue");
    long i = d->Find(key);
    return i < 0 ? nullptr : d->entries[static_cast<size_t>(i)].value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void *key, const void **value) {
    auto *d = Dct(theDict, "CFDictionaryGetValueIfPresent");
    long i = d->Find(key);
    if (i < 0) return false;
    if (value) *value = d->entries[static_cast<size_t>(i)].value;
    return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key) { return Dct(theDict, "CFDictionaryContainsKey")->Find(key) >= 0; }

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void **keys, const void **values) {
    auto *d = Dct(theDict, "CFDictionaryGetKeysAndValues");
    for (size_t i = 0; i < d->entries.size(); ++i) {
        if (keys) keys[i] = d->entries[i].key;
        if (values) values[i] = d->entries[i].value;
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void *context) {
    auto *d = Dct(theDict, "CFDictionaryApplyFunction");
    auto snapshot = d->entries;
    for (auto &e : snapshot) applier(e.key, e.value, context);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void *key, const void *value) {
    MDct(theDict, "CFDictionarySetValue")->Put(key, value, true, true);
}
void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void *key, const void *value) {
    MDct(theDict, "CFDictionaryAddValue")->Put(key, value, true, false);
}
void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void *key, const void *value) {
    MDct(theDict, "CFDictionaryReplaceValue")->Put(key, value, false, true);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void *key) {
    auto *d = MDct(theDict, "CFDictionaryRemoveValue");
    long i = d->Find(key);
    if (i < 0) return;
    auto e = d->entries[static_cast<size_t>(i)];
    d->entries.erase(d->entries.begin() + i);
    d->Drop(e);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) {
    auto *d = MDct(theDict, "CFDictionaryRemoveAllValues");
    std::vector<__CFDictionary::Entry> old;
    old.swap(d->entries);
    for (auto &e : old) d->Drop(e);
}

}  // extern "C"
