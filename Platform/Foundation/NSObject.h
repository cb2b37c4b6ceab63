// The root object class: an intrusive, atomically counted base.
//
// Two-step creation, one idiom everywhere:
//     Foo *foo = NSAlloc<Foo>()->initWithBar(bar);
// NSAlloc makes the object with one reference; the init... member sets the
// object up and answers it, or releases it and answers null, so a failed
// init leaves nothing behind. When the last reference goes, dealloc() runs:
// subclasses override it to release what they own and end with their base's
// dealloc(), so the base's members outlive the subclass's teardown.
// NSRef<T> holds one reference for leak-free call sites.
#pragma once
#include <atomic>
#include <utility>
#include <cstddef>

class NSObject {
public:
    NSObject() = default;
    NSObject(const NSObject &) = delete;
    NSObject &operator=(const NSObject &) = delete;

    NSObject *init() { return this; }

    NSObject *retain();
    void release();
    NSObject *autorelease();
    long retainCount() const { return fRetainCount.load(std::memory_order_relaxed); }

protected:
    virtual ~NSObject();
    // Runs when the count drops to zero; the base version frees the object.
    virtual void dealloc();

private:
    std::atomic<long> fRetainCount{1};
};

template <class T, class... Args>
T *NSAlloc(Args &&...args) {
    return new T(std::forward<Args>(args)...);
}

// Holds one reference; adopts what it is given (no extra retain).
template <class T>
class NSRef {
public:
    NSRef() = default;
    explicit NSRef(T *adopt) : fObject(adopt) {}
    NSRef(const NSRef &other) : fObject(other.fObject) {
        if (fObject) fObject->retain();
    }
    NSRef(NSRef &&other) noexcept : fObject(other.fObject) { other.fObject = nullptr; }
    NSRef &operator=(NSRef other) noexcept {
        std::swap(fObject, other.fObject);
        return *this;
    }
    ~NSRef() {
        if (fObject) fObject->release();
    }
    static NSRef retaining(T *object) {
        if (object) object->retain();
        return NSRef(object);
    }
    T *get() const { return fObject; }
    T *operator->() const { return fObject; }
    explicit operator bool() const { return fObject != nullptr; }
    T *take() {
        T *object = fObject;
        fObject = nullptr;
        return object;
    }

private:
    T *fObject = nullptr;
};
