// NSRunLoop over the CFRunLoop of the calling thread, and the mode names.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObject.h>

typedef double NSTimeInterval;

extern const CFStringRef NSDefaultRunLoopMode;       // the same as kCFRunLoopDefaultMode
extern const CFStringRef NSRunLoopCommonModes;       // the same as kCFRunLoopCommonModes
extern const CFStringRef NSEventTrackingRunLoopMode; // while a control tracks the mouse
extern const CFStringRef NSModalPanelRunLoopMode;    // while a modal panel runs

class NSTimer;

class NSRunLoop : public NSObject {
public:
    // The calling thread's run loop (kept for the life of the thread).
    static NSRunLoop *currentRunLoop();
    static NSRunLoop *mainRunLoop();
    CFRunLoopRef getCFRunLoop() const { return fLoop; }
    // The run loop retains the timer until it is invalidated.
    void addTimer(NSTimer *timer, CFStringRef mode);
    // The mode the loop is served in now (Qt-driven main loop), or null.
    CFStringRef currentMode() const;

    explicit NSRunLoop(CFRunLoopRef loop) : fLoop(loop) {}

private:
    CFRunLoopRef fLoop;
};
