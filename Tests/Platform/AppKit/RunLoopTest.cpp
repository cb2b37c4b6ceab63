// Qt's event loop serving the main run loop, the mode rule, and NSTimer.
#include <AppKit/AppKit.h>
#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

#include <CoreFoundation/CFRunLoopDriver.h>
#include <poll.h>
#include <unistd.h>

#include "AppKitTestSupport.h"

namespace {

// Checks that Qt's event loop and the main run loop work as one: timers and descriptor sources
// fire while Qt processes events, and the current mode decides which of them may. Callbacks only
// count, so each test compares the number of firings with what the mode, the interval and the
// timer's validity allow. The tests share the process's main run loop, so each one invalidates
// what it added, or lets a one-shot timer end by firing.
struct Counter {
    int fired = 0;
};

// Makes a timer whose fire date is one second in the past, so it is due as soon as its mode is
// served. Interval 0 fires once; 3600 puts the second firing an hour away, beyond the test. The
// context has no retain callback, so the counter must outlive the timer. The caller releases the
// result.
CFRunLoopTimerRef DueTimer(Counter *counter, CFTimeInterval interval = 0) {
    CFRunLoopTimerContext ctx = {0, counter, nullptr, nullptr, nullptr};
    return CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() - 1, interval, 0, 0,
                                [](CFRunLoopTimerRef, void *info) { ++static_cast<Counter *>(info)->fired; }, &ctx);
}

class Target : public NSObject {
public:
    void Tick() { ++plain; }
    void TickWithSender(NSObject *sender) {
        ++withSender;
        lastSender = sender;
    }
    int plain = 0;
    int withSender = 0;
    NSObject *lastSender = nullptr;
};

}  // namespace

TEST(AppKitRunLoop, QtLoopServesTimersAndDescriptorSourcesWithoutBeingAsked) {
    Counter timerCounter;
    CFRunLoopTimerRef timer = DueTimer(&timerCounter);
    CFRunLoopAddTimer(CFRunLoopGetMain(), timer, kCFRunLoopDefaultMode);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int readable = 0;
    CFFileDescriptorContext ctx = {0, &readable, nullptr, nullptr, nullptr};
    // The true argument makes invalidation close fds[0], which is why only fds[1] is closed by
    // hand below.
    CFFileDescriptorRef fd = CFFileDescriptorCreate(
        nullptr, fds[0], true, [](CFFileDescriptorRef, CFOptionFlags, void *info) { ++*static_cast<int *>(info); }, &ctx);
    // A descriptor callback is disabled again after each call. The byte is never read, yet the
    // count stops at 1 because nothing enables the callback a second time.
    CFFileDescriptorEnableCallBacks(fd, kCFFileDescriptorReadCallBack);
    CFRunLoopSourceRef source = CFFileDescriptorCreateRunLoopSource(nullptr, fd, 0);
    CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
    ASSERT_EQ(write(fds[1], "x", 1), 1);

    // Nothing here runs the run loop directly; processing Qt events has to be enough.
    EXPECT_TRUE(ProcessEventsUntil([&] { return timerCounter.fired == 1 && readable == 1; }));

    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
    CFFileDescriptorInvalidate(fd);
    CFRelease(fd);
    close(fds[1]);
    CFRelease(timer);
}

TEST(AppKitRunLoop, DefaultModeTimersWaitWhileTrackingCommonModeTimersDoNot) {
    Counter defaultMode, commonModes;
    CFRunLoopTimerRef a = DueTimer(&defaultMode, 3600);
    CFRunLoopTimerRef b = DueTimer(&commonModes, 3600);
    CFRunLoopAddTimer(CFRunLoopGetMain(), a, kCFRunLoopDefaultMode);
    CFRunLoopAddTimer(CFRunLoopGetMain(), b, kCFRunLoopCommonModes);
    {
        // The tracking mode lasts until the closing brace.
        AppKitQt::EventTrackingScope tracking;
        EXPECT_TRUE(CFEqual(AppKitQt::CurrentRunLoopMode(), NSEventTrackingRunLoopMode));
        AppKitQt::ServeMainRunLoop();
        EXPECT_EQ(defaultMode.fired, 0);
        // The common modes include the tracking mode, so this timer fires while the other one
        // waits.
        EXPECT_EQ(commonModes.fired, 1);
    }
    EXPECT_TRUE(CFEqual(AppKitQt::CurrentRunLoopMode(), NSDefaultRunLoopMode));
    AppKitQt::ServeMainRunLoop();
    EXPECT_EQ(defaultMode.fired, 1);  // the missed firing comes once the drag is over
    // Its next firing is an hour away, so the second pass adds nothing.
    EXPECT_EQ(commonModes.fired, 1);
    // Repeating timers stay in the main run loop until invalidated, and these point to counters on
    // this stack.
    CFRunLoopTimerInvalidate(a);
    CFRunLoopTimerInvalidate(b);
    CFRelease(a);
    CFRelease(b);
}

TEST(AppKitRunLoop, ScheduledTimerRunsItsSelectorAndLetsTheRunLoopHoldIt) {
    Target *target = NSAlloc<Target>();
    NSTimer *timer;
    {
        NSRef<NSAutoreleasePool> pool(NSAlloc<NSAutoreleasePool>()->init());
        timer = NSTimer::scheduledTimerWithTimeInterval(3600, target, SEL(&Target::Tick), nullptr, true);
        // Retained before the pool ends, so the test holds its own reference.
        timer->retain();
    }
    // Ours and the run loop's; the target is not held.
    EXPECT_EQ(timer->retainCount(), 2);
    EXPECT_EQ(target->retainCount(), 1);
    EXPECT_TRUE(CFRunLoopContainsTimer(CFRunLoopGetMain(), timer->getCFRunLoopTimer(), kCFRunLoopDefaultMode));
    EXPECT_FALSE(CFRunLoopContainsTimer(CFRunLoopGetMain(), timer->getCFRunLoopTimer(), NSEventTrackingRunLoopMode));
    // Firing a repeating timer by hand leaves it valid, so it can be done twice.
    timer->fire();
    timer->fire();
    EXPECT_EQ(target->plain, 2);
    EXPECT_TRUE(timer->isValid());
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    // Invalidating gives up the run loop's reference and leaves ours.
    EXPECT_EQ(timer->retainCount(), 1);
    // An invalid timer ignores fire, so the count stays at 2.
    timer->fire();
    EXPECT_EQ(target->plain, 2);
    timer->release();
    target->release();
}

TEST(AppKitRunLoop, OneShotTimerPassesItselfAsSenderAndEndsAfterFiring) {
    Target *target = NSAlloc<Target>();
    NSTimer *timer = NSTimer::timerWithTimeInterval(0.001, target, SEL(&Target::TickWithSender), nullptr, false);
    // This constructor does not schedule the timer, so without this line it would never fire.
    NSRunLoop::mainRunLoop()->addTimer(timer, NSRunLoopCommonModes);
    EXPECT_TRUE(ProcessEventsUntil([&] { return target->withSender == 1; }));
    EXPECT_EQ(target->lastSender, timer);
    EXPECT_FALSE(timer->isValid());
    // After its single firing the run loop has let go, and the release below drops the last
    // reference.
    EXPECT_EQ(timer->retainCount(), 1);
    timer->release();
    target->release();
}

TEST(AppKitRunLoop, AWakeOfALoopWithNothingToServeIsTakenAndDoesNotWakeQtAgain) {
    Counter counter;
    CFRunLoopTimerRef timer = DueTimer(&counter, 3600);
    CFRunLoopTimerInvalidate(timer);  // wakes the loop, which then has nothing left in this mode
    CFRunLoopWakeUp(CFRunLoopGetMain());
    int fd = _CFRunLoopGetWakeDescriptor(CFRunLoopGetMain());
    // The wake descriptor stays readable until the wake is taken. Polling with a zero timeout
    // returns at once, and a result of 0 means there is no wake left to rouse Qt again.
    EXPECT_TRUE(ProcessEventsUntil([&] {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }));
    // The timer was invalidated before it could fire, so being overdue must not count.
    EXPECT_EQ(counter.fired, 0);
    CFRelease(timer);
}
