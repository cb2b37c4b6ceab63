// Platform-internal convenience for the layers above (not a platform call):
// owns one CF reference and releases it at the end of its scope.
#pragma once
#include <CoreFoundation/CFBase.h>

template <class T>
class CFHolder {
public:
    CFHolder() = default;
    explicit CFHolder(T ref) : fRef(ref) {}
    CFHolder(const CFHolder &) = delete;
    CFHolder &operator=(const CFHolder &) = delete;
    ~CFHolder() { reset(); }

    // Releases the reference held and takes `ref` instead.
    void reset(T ref = nullptr) {
        if (fRef) CFRelease(fRef);
        fRef = ref;
    }
    // For a call that creates into an out parameter: releases what is held.
    T *out() {
        reset();
        return &fRef;
    }
    T get() const { return fRef; }
    operator T() const { return fRef; }

private:
    T fRef = nullptr;
};
