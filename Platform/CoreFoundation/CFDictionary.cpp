/*
 * Maps pointer keys to pointer values, with hashing, equality and ownership delegated to callbacks
 * copied in at creation. The public functions check the type, and for changes the mutable flag,
 * then work through Find, Put and Remove. Append is the one place where an entry joins the list
 * and the index. Its callers supply references already taken, and Drop gives those references
 * back.
 */
#include "CFInternal.h"

#include <unordered_map>

namespace {
const void *RetainCF(CFAllocatorRef, const void *v) { return CFRetain(v); }
void ReleaseCF(CFAllocatorRef, const void *v) { CFRelease(v); }
CFStringRef DescribeCF(const void *v) { return CFCopyDescription(v); }
Boolean EqualCF(const void *a, const void *b) { return CFEqual(a, b); }
CFHashCode HashCF(const void *v) { return CFHash(v); }
// Stores a copy of the key, so changing a mutable string after insertion cannot alter the key or
// its hash.
const void *CopyStringKey(CFAllocatorRef, const void *v) { return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(v)); }
}  // namespace

extern "C" {
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, RetainCF, ReleaseCF, DescribeCF, EqualCF, HashCF};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0, CopyStringKey, ReleaseCF, DescribeCF, EqualCF, HashCF};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainCF, ReleaseCF, DescribeCF, EqualCF};
}

// Entries keep insertion order; beyond a few of them an index from hash code
// to position finds a key without a scan (a small dictionary, the usual one,
// is scanned: cheaper than keeping an index). A removed entry stays as a hole
// until holes outnumber the live entries, so removing is not a shift of
// everything after it.
struct __CFDictionary : cf::Object {
    struct Entry {
        CFHashCode hash;
        const void *key;
        const void *value;
        // False marks a hole, whose key and value the dictionary no longer owns, so they must not
        // be used or released again.
        bool live;
    };
    __CFDictionary() : Object(cf::kTypeDictionary) {}
    ~__CFDictionary() override {
        for (auto &e : entries)
            if (e.live) Drop(e);
    }
    // Without a callback the key's address is its hash, which matches the pointer comparison in
    // SameKey.
    CFHashCode HashKey(const void *k) const { return keyCallbacks.hash ? keyCallbacks.hash(k) : reinterpret_cast<CFHashCode>(k); }
    bool SameKey(const void *a, const void *b) const { return a == b || (keyCallbacks.equal && keyCallbacks.equal(a, b)); }
    bool SameValue(const void *a, const void *b) const { return a == b || (valueCallbacks.equal && valueCallbacks.equal(a, b)); }
    // The returned pointer goes stale at the next Append or Compact. The scan must test live,
    // while the index needs no such test, since Remove takes a hole's position out of it.
    Entry *Find(const void *k, CFHashCode h) {
        if (!indexed) {
            for (auto &e : entries)
                if (e.live && e.hash == h && SameKey(e.key, k)) return &e;
            return nullptr;
        }
        auto [from, to] = index.equal_range(h);
        for (auto it = from; it != to; ++it)
            if (SameKey(entries[it->second].key, k)) return &entries[it->second];
        return nullptr;
    }
    Entry *Find(const void *k) { return Find(k, HashKey(k)); }
    const Entry *Find(const void *k) const { return const_cast<__CFDictionary *>(this)->Find(k); }
    const void *RetainKey(const void *k) const { return keyCallbacks.retain ? keyCallbacks.retain(nullptr, k) : k; }
    const void *RetainValue(const void *v) const { return valueCallbacks.retain ? valueCallbacks.retain(nullptr, v) : v; }
    void Drop(const Entry &e) const {
        if (keyCallbacks.release) keyCallbacks.release(nullptr, e.key);
        if (valueCallbacks.release) valueCallbacks.release(nullptr, e.value);
    }
    // Takes over references the caller has already made. The index entry is added before
    // push_back, while entries.size() is still the position the new entry will get.
    void Append(CFHashCode h, const void *retainedKey, const void *retainedValue) {
        if (indexed) index.emplace(h, entries.size());
        entries.push_back({h, retainedKey, retainedValue, true});
        ++count;
        // The ninth slot, holes included, switches to the index and enters the live entries so
        // far. The index then stays on until Compact or a full clear.
        if (!indexed && entries.size() > kScanLimit) {
            indexed = true;
            for (size_t i = 0; i < entries.size(); ++i)
                if (entries[i].live) index.emplace(entries[i].hash, i);
        }
    }
    // SetValue passes both flags, AddValue only add, and ReplaceValue only replace. An existing
    // entry keeps its first key, and the new key is not retained.
    void Put(const void *k, const void *v, bool add, bool replace) {
        CFHashCode h = HashKey(k);
        if (Entry *e = Find(k, h)) {
            if (!replace) return;
            const void *old = e->value;
            // The new value is retained and stored before the old one is released, so setting the
            // same object again cannot free it, and a release that reaches the dictionary sees the
            // new value.
            e->value = RetainValue(v);
            if (valueCallbacks.release) valueCallbacks.release(nullptr, old);
            return;
        }
        if (add) Append(h, RetainKey(k), RetainValue(v));
    }
    void Remove(const void *k) {
        CFHashCode h = HashKey(k);
        Entry *found = Find(k, h);
        if (found == nullptr) return;
        if (indexed) {
            auto [from, to] = index.equal_range(h);
            for (auto it = from; it != to; ++it) {
                // Several keys may share a hash, so the index entry is picked by the slot it
                // points to.
                if (&entries[it->second] != found) continue;
                index.erase(it);
                break;
            }
        }
        found->live = false;
        --count;
        // Copied because Compact rebuilds the vector, after which found no longer points at the
        // entry.
        Entry gone = *found;
        // With 20 slots nothing moves while 6 live entries remain, as 20 > 20 fails. At 5 the
        // limit is 18 and the list is compacted.
        if (entries.size() > 2 * count + 8) Compact();
        Drop(gone);  // last: a release may reach this dictionary again
    }
    // Moves the live entries into a fresh list in the same order, without retaining or releasing
    // anything. The index is switched off first, so Append turns it on again only if more than 8
    // entries remain.
    void Compact() {
        std::vector<Entry> old;
        old.swap(entries);
        index.clear();
        indexed = false;
        count = 0;
        for (auto &e : old)
            if (e.live) Append(e.hash, e.key, e.value);
    }
    template <class F>
    void ForEach(F f) const {
        for (auto &e : entries)
            if (e.live) f(e);
    }
    // Equal counts plus a matching value for each key mean the same contents, whatever the
    // insertion order. ForEach cannot stop early, so after a mismatch the remaining lookups are
    // skipped.
    bool Equal(const Object *o) const override {
        auto *other = static_cast<const __CFDictionary *>(o);
        if (other->count != count) return false;
        bool same = true;
        ForEach([&](const Entry &e) {
            const Entry *match = same ? other->Find(e.key) : nullptr;
            if (match == nullptr || !SameValue(e.value, match->value)) same = false;
        });
        return same;
    }
    // Equal dictionaries have equal counts, so the count is a valid if coarse hash, and it does
    // not depend on the order of entries.
    CFHashCode Hash() const override { return count; }
    std::string Describe() const override {
        std::string s = "{";
        bool first = true;
        ForEach([&](const Entry &e) {
            if (!first) s += "; ";
            first = false;
            s += keyCallbacks.copyDescription ? cf::Obj(e.key)->Describe() : "<key>";
            s += " = ";
            s += valueCallbacks.copyDescription ? cf::Obj(e.value)->Describe() : "<value>";
        });
        return s + "}";
    }

    // Zero-initialised, so when no callbacks are given, keys and values are compared by address
    // and not retained.
    CFDictionaryKeyCallBacks keyCallbacks{};
    CFDictionaryValueCallBacks valueCallbacks{};
    std::vector<Entry> entries;  // insertion order, with holes
    static constexpr size_t kScanLimit = 8;  // slots up to which a scan finds a key
    std::unordered_multimap<CFHashCode, size_t> index;  // only while `indexed`
    bool indexed = false;
    size_t count = 0;  // live entries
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
    // A repeated key keeps its first position and takes the last value: a=1, b=2, a=3 gives a=3,
    // b=2.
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

// Makes a new object even from an immutable source. Holes are left behind, stored hashes are
// reused, and keys and values go through the copied retain callbacks.
static __CFDictionary *Copy(CFDictionaryRef theDict, bool isMutable, const char *fn) {
    auto *src = Dct(theDict, fn);
    auto *d = new __CFDictionary;
    d->keyCallbacks = src->keyCallbacks;
    d->valueCallbacks = src->valueCallbacks;
    d->isMutable = isMutable;
    d->entries.reserve(src->count);
    src->ForEach([&](const __CFDictionary::Entry &e) { d->Append(e.hash, d->RetainKey(e.key), d->RetainValue(e.value)); });
    return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) { return Copy(theDict, false, "CFDictionaryCreateCopy"); }
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef theDict) {
    return Copy(theDict, true, "CFDictionaryCreateMutableCopy");
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) { return static_cast<CFIndex>(Dct(theDict, "CFDictionaryGetCount")->count); }

// The value is borrowed. Null can mean a missing key or a stored null, and
// CFDictionaryGetValueIfPresent tells them apart.
const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) {
    auto *e = Dct(theDict, "CFDictionaryGetValue")->Find(key);
    return e ? e->value : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void *key, const void **value) {
    auto *e = Dct(theDict, "CFDictionaryGetValueIfPresent")->Find(key);
    if (e == nullptr) return false;
    if (value) *value = e->value;
    return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key) { return Dct(theDict, "CFDictionaryContainsKey")->Find(key) != nullptr; }

// Fills in insertion order. An array that is given needs room for CFDictionaryGetCount entries,
// and either may be null.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void **keys, const void **values) {
    size_t i = 0;
    Dct(theDict, "CFDictionaryGetKeysAndValues")->ForEach([&](const __CFDictionary::Entry &e) {
        if (keys) keys[i] = e.key;
        if (values) values[i] = e.value;
        ++i;
    });
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void *context) {
    // The walk uses a copied list, so a callback that adds entries cannot invalidate the
    // iteration. The copy holds no references of its own.
    std::vector<__CFDictionary::Entry> snapshot;
    Dct(theDict, "CFDictionaryApplyFunction")->ForEach([&](const __CFDictionary::Entry &e) { snapshot.push_back(e); });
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

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void *key) { MDct(theDict, "CFDictionaryRemoveValue")->Remove(key); }

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) {
    auto *d = MDct(theDict, "CFDictionaryRemoveAllValues");
    std::vector<__CFDictionary::Entry> old;
    // The dictionary is emptied before anything is released, so a release that reaches it finds a
    // valid empty one.
    old.swap(d->entries);
    d->index.clear();
    d->indexed = false;
    d->count = 0;
    for (auto &e : old)
        if (e.live) d->Drop(e);
}

}  // extern "C"
