/*
 * Wraps Core Foundation run loops and timers in reference-counted objects. When a timer fires,
 * Callout finds the NSTimer through the context pointer and Perform runs the selector. Adding a
 * timer to a run loop takes one reference on it, and invalidate gives that reference back, so a
 * scheduled timer lives until it is invalidated even if nobody else holds it.
 */
#include "NSTimer.h"

#include "AppKitQt.h"

const CFStringRef NSDefaultRunLoopMode = CFSTR("kCFRunLoopDefaultMode");
const CFStringRef NSRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");
const CFStringRef NSEventTrackingRunLoopMode = CFSTR("NSEventTrackingRunLoopMode");
const CFStringRef NSModalPanelRunLoopMode = CFSTR("NSModalPanelRunLoopMode");

NSRunLoop *NSRunLoop::currentRunLoop() {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    // Uses the shared main object, so both accessors return the same NSRunLoop on the main thread.
    if (loop == CFRunLoopGetMain()) return mainRunLoop();
    thread_local NSRunLoop *current = nullptr;
    if (current == nullptr) current = NSAlloc<NSRunLoop>(loop);
    return current;
}

NSRunLoop *NSRunLoop::mainRunLoop() {
    static NSRunLoop *main = NSAlloc<NSRunLoop>(CFRunLoopGetMain());
    return main;
}

void NSRunLoop::addTimer(NSTimer *timer, CFStringRef mode) {
    if (timer == nullptr || !timer->isValid()) return;
    CFRunLoopAddTimer(fLoop, timer->getCFRunLoopTimer(), mode);
    timer->HoldForRunLoop();
}

CFStringRef NSRunLoop::currentMode() const { return fLoop == CFRunLoopGetMain() ? AppKitQt::CurrentRunLoopMode() : nullptr; }

NSTimer *NSTimer::timerWithTimeInterval(NSTimeInterval interval, NSObject *target, SEL selector, NSObject *userInfo, bool repeats) {
    // As on the platform, a non-positive interval means 0.1 ms.
    if (interval <= 0) interval = 0.0001;
    NSTimer *timer = NSAlloc<NSTimer>();
    timer->fInterval = interval;
    timer->fRepeats = repeats;
    timer->fTarget = target;
    timer->fSelector = selector;
    timer->fUserInfo = userInfo ? userInfo->retain() : nullptr;
    // The null retain and release callbacks mean that the CF timer does not own the NSTimer. The
    // reference taken in HoldForRunLoop keeps it alive while scheduled, and dealloc invalidates
    // the CF timer before the object goes.
    CFRunLoopTimerContext context = {0, timer, nullptr, nullptr, nullptr};
    // A repeat interval of 0 makes the CF timer fire once; with 0.5 and repeats set, it first
    // fires after half a second and then at that interval.
    timer->fTimer = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + interval, repeats ? interval : 0, 0, 0, Callout, &context);
    return timer;
}

NSTimer *NSTimer::scheduledTimerWithTimeInterval(NSTimeInterval interval, NSObject *target, SEL selector, NSObject *userInfo,
                                                 bool repeats) {
    NSTimer *timer = timerWithTimeInterval(interval, target, selector, userInfo, repeats);
    NSRunLoop::currentRunLoop()->addTimer(timer, NSDefaultRunLoopMode);
    // Gives up the creation reference only after addTimer has taken the run loop's own.
    timer->autorelease();
    return timer;
}

// The run loop has already invalidated a one-shot timer's CF timer here.
void NSTimer::Callout(CFRunLoopTimerRef, void *info) { static_cast<NSTimer *>(info)->Perform(); }

void NSTimer::fire() {
    if (isValid()) Perform();
}

void NSTimer::Perform() {
    retain();  // the selector may invalidate and drop the timer
    fSelector.perform(fTarget, this);
    // Needed even if the CF timer is already invalid, because this call also drops the run loop's
    // reference.
    if (!fRepeats) invalidate();
    release();
}

void NSTimer::HoldForRunLoop() {
    // A timer added in several modes is still held once, matching the single release in
    // invalidate.
    if (fHeldByRunLoop) return;
    fHeldByRunLoop = true;
    retain();
}

void NSTimer::invalidate() {
    if (fTimer && CFRunLoopTimerIsValid(fTimer)) CFRunLoopTimerInvalidate(fTimer);
    if (fHeldByRunLoop) {
        // Cleared before the release because that may run dealloc, which calls invalidate again; a
        // flag still set would release twice.
        fHeldByRunLoop = false;
        release();  // may be the last reference: nothing may follow
    }
}

bool NSTimer::isValid() const { return fTimer && CFRunLoopTimerIsValid(fTimer); }

void NSTimer::dealloc() {
    invalidate();
    if (fTimer) CFRelease(fTimer);
    if (fUserInfo) fUserInfo->release();
    NSObject::dealloc();
}
