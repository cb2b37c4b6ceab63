// Autorelease pools nest per thread; objects and CF values autoreleased while a
// pool is the innermost one are released when it drains (at its release).
#pragma once
#include <Foundation/NSObject.h>

class NSAutoreleasePool : public NSObject {
public:
    NSAutoreleasePool *init();
    void drain();
    static void addObject(NSObject *object);
    static std::size_t poolDepth();

protected:
    void dealloc() override;

private:
    std::size_t fMark = 0;
};
