// A copy-on-write array of plain values in one relocatable block: two header
// words (share count, visit index) followed by the elements, packed. A copy
// of an array shares the block until either side changes it. Elements are
// only addressed while the block is locked.
#pragma once
#include <Carbon/MacMemory.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "VTErrors.h"
#include "VTHandleAllocator.h"
#include "VTHandleLocker.h"

namespace VT {

template <class T>
class Array {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");
    static_assert(alignof(T) <= 8, "elements follow an 8-byte header");

public:
    // Answers whether to go on; the reference value is the array's own
    // address when 0 was given to ForEach.
    typedef bool (*ForEachCallback)(Array &array, UInt32 index, T &element, uintptr_t refValue);

    static constexpr uintptr_t kDisposedStorage = 0x68F168F1;

    Array() : fStorage(NewHandleInDefaultHeap(kHeaderSize, true)), fCount(0) {}

    Array(const Array &other) : fStorage(other.fStorage), fCount(other.fCount) {
        HandleLocker lock(fStorage);
        ++HeaderOf(fStorage)->shareCount;
    }

    Array &operator=(const Array &other) {
        if (this == &other || fStorage == other.fStorage) return *this;
        Array copy(other);
        std::swap(fStorage, copy.fStorage);
        std::swap(fCount, copy.fCount);
        return *this;
    }

    ~Array() {
        {
            HandleLocker lock(fStorage);
            Header *header = HeaderOf(fStorage);
            if (header->shareCount != 0) {
                --header->shareCount;  // another array keeps the block
                return;
            }
            while (fCount > 0) --fCount;  // elements need no finishing
        }
        DisposeHandle(fStorage);
        fStorage = reinterpret_cast<Handle>(kDisposedStorage);
    }

    UInt32 GetCount() const { return fCount; }

    UInt32 Append(const T &element) {
        CloneStorageIfNecessary();
        SetHandleSize(fStorage, kHeaderSize + static_cast<Size>(fCount + 1) * static_cast<Size>(sizeof(T)));
        ThrowIfErrorFunc(static_cast<long>(MemError()));
        HandleLocker lock(fStorage);
        std::memcpy(ElementAddress(fStorage, fCount), &element, sizeof(T));
        return fCount++;
    }

    void Delete(UInt32 index) {
        CloneStorageIfNecessary();
        HandleLocker lock(fStorage);
        static const char kNothing = 0;
        long offset = kHeaderSize + static_cast<long>(index) * static_cast<long>(sizeof(T));
        if (Munger(fStorage, offset, nullptr, sizeof(T), &kNothing, 0) < 0) {
            long error = MemError();
            ThrowErrorFunc(error != 0 ? error : static_cast<long>(paramErr));
        }
        --fCount;
    }

    // The index must be below the count.
    T operator[](UInt32 index) const {
        HandleLocker lock(fStorage);
        T element;
        std::memcpy(&element, ElementAddress(fStorage, index), sizeof(T));
        return element;
    }

    bool Contains(const T &element) const {
        HandleLocker lock(fStorage);
        for (UInt32 index = fCount; index-- > 0;) {
            if (std::memcmp(ElementAddress(fStorage, index), &element, sizeof(T)) == 0) return true;
        }
        return false;
    }

    // Visits from the last element to the first; callbacks must not change
    // the array.
    void ForEach(ForEachCallback callback, uintptr_t refValue) {
        if (refValue == 0) refValue = reinterpret_cast<uintptr_t>(this);
        HandleLocker lock(fStorage);
        const UInt32 count = fCount;
        for (UInt32 index = count; index-- > 0;) {
            HeaderOf(fStorage)->visitIndex = index;
            bool goOn;
            try {
                goOn = callback(*this, index, *reinterpret_cast<T *>(ElementAddress(fStorage, index)), refValue);
            } catch (...) {
                HeaderOf(fStorage)->visitIndex = 0;
                throw;
            }
            HeaderOf(fStorage)->visitIndex = 0;
            if (!goOn) break;
        }
    }

    // Makes the block private before a change.
    void CloneStorageIfNecessary() {
        {
            HandleLocker lock(fStorage);
            if (HeaderOf(fStorage)->shareCount == 0) return;
        }
        HandleAllocator allocate = DeduceHandleAllocator(fStorage);
        Handle fresh = allocate(kHeaderSize + static_cast<long>(fCount) * static_cast<long>(sizeof(T)), false);
        try {
            HandleLocker lockOld(fStorage);
            HandleLocker lockNew(fresh);
            for (UInt32 index = fCount; index-- > 0;) {
                std::memcpy(ElementAddress(fresh, index), ElementAddress(fStorage, index), sizeof(T));
            }
            HeaderOf(fresh)->shareCount = 0;
            HeaderOf(fresh)->visitIndex = 0;
            --HeaderOf(fStorage)->shareCount;  // give up this array's share
        } catch (...) {
            DisposeHandle(fresh);
            throw;
        }
        fStorage = fresh;
    }

private:
    struct Header {
        UInt32 shareCount;
        UInt32 visitIndex;
    };
    static constexpr long kHeaderSize = sizeof(Header);

    static Header *HeaderOf(Handle block) { return reinterpret_cast<Header *>(*block); }
    static char *ElementAddress(Handle block, UInt32 index) {
        return *block + kHeaderSize + static_cast<size_t>(index) * sizeof(T);
    }

    Handle fStorage;
    UInt32 fCount;
};

}  // namespace VT
