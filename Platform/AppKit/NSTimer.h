// Timers on a run loop: a CFRunLoopTimer that runs a selector on a target.
// Unlike the original, a timer does not retain its target: an owner that
// keeps its own timers (and invalidates them when it goes away) can then be
// destroyed by its last release.
#pragma once
#include <AppKit/NSObjCRuntime.h>
#include <AppKit/NSRunLoop.h>

class NSTimer : public NSObject {
public:
    // A new timer scheduled on the current run loop in the default mode. The
    // run loop holds it until it is invalidated; the answer is not owned by
    // the caller (retain it to keep it past invalidation).
    static NSTimer *scheduledTimerWithTimeInterval(NSTimeInterval interval, NSObject *target, SEL selector, NSObject *userInfo,
                                                   bool repeats);
    // A new timer, not scheduled; the caller owns it (addTimer it to a run loop).
    static NSTimer *timerWithTimeInterval(NSTimeInterval interval, NSObject *target, SEL selector, NSObject *userInfo,
                                          bool repeats);

    // Runs the selector now; a non-repeating timer is invalidated by it.
    void fire();
    void invalidate();
    bool isValid() const;
    NSTimeInterval timeInterval() const { return fInterval; }
    bool repeats() const { return fRepeats; }
    NSObject *userInfo() const { return fUserInfo; }
    NSObject *target() const { return fTarget; }
    SEL selector() const { return fSelector; }
    CFRunLoopTimerRef getCFRunLoopTimer() const { return fTimer; }

protected:
    void dealloc() override;

private:
    friend class NSRunLoop;
    void HoldForRunLoop();
    void Perform();
    static void Callout(CFRunLoopTimerRef timer, void *info);

    CFRunLoopTimerRef fTimer = nullptr;
    NSTimeInterval fInterval = 0;
    bool fRepeats = false;
    NSObject *fTarget = nullptr;  // not retained
    SEL fSelector;
    NSObject *fUserInfo = nullptr;  // retained
    bool fHeldByRunLoop = false;    // the run loop's reference, dropped at invalidation
};
