// Bases of the scoped owners: no copies, and one platform value fixed at
// construction.
#pragma once

namespace VT {

class NotCopyable {
protected:
    NotCopyable() = default;
    ~NotCopyable() = default;

public:
    NotCopyable(const NotCopyable &) = delete;
    NotCopyable &operator=(const NotCopyable &) = delete;
};

template <class T>
class SystemWrapper : public NotCopyable {
public:
    explicit SystemWrapper(const T &value) : fValue(value) {}
    const T &Get() const { return fValue; }

private:
    const T fValue;
};

}  // namespace VT
