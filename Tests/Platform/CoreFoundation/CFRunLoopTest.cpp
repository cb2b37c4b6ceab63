/*
 * Exercises a thread's run loop: when a run ends, how it is stopped, and when timers fire.
 * PipeSource turns a pipe into an event source, so bytes written by a test come back as callouts
 * on the thread running the loop. The tests use the loop of the thread they run on, so each takes
 * its sources and timers out again; a leftover would keep the next test's loop from being empty.
 * Timeouts of 30 seconds are only upper bounds, as the result code tells a stop from a timeout.
 */
#include "CFTestSupport.h"

#include <Clock/PlatformClock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace {
// The descriptor's context holds a plain pointer to this object, so it must stay where it was
// built until its destructor has run.
struct PipeSource {
    int fds[2];
    int calls = 0;
    CFFileDescriptorRef fd = nullptr;
    CFRunLoopSourceRef source = nullptr;
    PipeSource() {
        EXPECT_EQ(pipe(fds), 0);
        CFFileDescriptorContext ctx = {0, this, nullptr, nullptr, nullptr};
        // The true argument hands fds[0] to the descriptor, which closes it when invalidated. That
        // is why the destructor closes only fds[1].
        fd = CFFileDescriptorCreate(nullptr, fds[0], true, Callout, &ctx);
        CFFileDescriptorEnableCallBacks(fd, kCFFileDescriptorReadCallBack);
        source = CFFileDescriptorCreateRunLoopSource(nullptr, fd, 0);
    }
    ~PipeSource() {
        // The source is invalidated before anything it depends on goes away, so no callout can
        // reach a half-destroyed object.
        CFRunLoopSourceInvalidate(source);
        CFRelease(source);
        CFFileDescriptorInvalidate(fd);
        CFRelease(fd);
        close(fds[1]);
    }
    static void Callout(CFFileDescriptorRef f, CFOptionFlags, void *info) {
        auto *self = static_cast<PipeSource *>(info);
        char c;
        // Takes one byte per callout; what remains keeps the pipe readable and brings the next
        // callout.
        if (read(CFFileDescriptorGetNativeDescriptor(f), &c, 1) == 1) ++self->calls;
        if (c == 's') CFRunLoopStop(CFRunLoopGetCurrent());
        // A callback is disabled once it has fired, so without this line only the first byte would
        // ever be seen.
        CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
    }
};
}  // namespace

TEST(CFRunLoop, RunReturnsAtOnceWithoutSources) {
    CFRunLoopRun();  // would hang if it did not
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, false), kCFRunLoopRunFinished);
}

TEST(CFRunLoop, DescriptorSourcesFireUntilStopped) {
    PipeSource p;
    CFRunLoopAddSource(CFRunLoopGetCurrent(), p.source, kCFRunLoopDefaultMode);
    // Written before the run; the pipe buffers the bytes. The two 'a' bytes are counted, then the
    // 's' is counted and stops the loop, which gives 3 calls.
    ASSERT_EQ(write(p.fds[1], "aas", 3), 3);
    CFRunLoopRun();
    EXPECT_EQ(p.calls, 3);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), p.source, kCFRunLoopDefaultMode);
}

TEST(CFRunLoop, StopBeforeRunIsNotLostAndStopFromAnotherThreadWakesTheLoop) {
    PipeSource p;
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    CFRunLoopAddSource(rl, p.source, kCFRunLoopDefaultMode);
    // Nothing is running yet, so the loop has to remember the stop for the next run. The added
    // source matters: an empty mode would end as finished, not as stopped.
    CFRunLoopStop(rl);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunStopped);
    std::thread t([rl] {
        while (!CFRunLoopIsWaiting(rl)) std::this_thread::yield();
        CFRunLoopStop(rl);
    });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunStopped);
    t.join();
    CFRunLoopRemoveSource(rl, p.source, kCFRunLoopDefaultMode);
}

TEST(CFRunLoop, StopIsSafeFromASignalHandler) {
    PipeSource p;
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    CFRunLoopAddSource(rl, p.source, kCFRunLoopDefaultMode);
    // Static because a signal handler must be a plain function pointer, and a lambda that captures
    // cannot become one.
    static CFRunLoopRef sLoop;
    sLoop = rl;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) { CFRunLoopStop(sLoop); };
    sigaction(SIGUSR1, &sa, &old);
    std::thread t([rl] {
        while (!CFRunLoopIsWaiting(rl)) std::this_thread::yield();
        // The signal goes to the process, so the handler may run on either thread; the stop has to
        // work from both.
        kill(getpid(), SIGUSR1);
    });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, false), kCFRunLoopRunStopped);
    t.join();
    sigaction(SIGUSR1, &old, nullptr);
    CFRunLoopRemoveSource(rl, p.source, kCFRunLoopDefaultMode);
}

TEST(CFRunLoop, RepeatingTimersFireAndInvalidateEndsThem) {
    int fired = 0;
    CFRunLoopTimerContext ctx = {0, &fired, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent(), 0.001, 0, 0,
                                                   [](CFRunLoopTimerRef t, void *info) {
                                                       // The third firing invalidates the timer from within
                                                       // its own callback, so the count ends at exactly 3.
                                                       if (++*static_cast<int *>(info) == 3) CFRunLoopTimerInvalidate(t);
                                                   },
                                                   &ctx);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    CFRunLoopRun();  // ends when the invalidated timer leaves the loop empty
    EXPECT_EQ(fired, 3);
    CFRelease(timer);
}

TEST(CFRunLoop, ARunServesOnlyItsModeAndRemovingFromOneModeKeepsTheOthers) {
    int fired = 0;
    CFRunLoopTimerContext ctx = {0, &fired, nullptr, nullptr, nullptr};
    // Due a second ago, so it fires on the first pass of a mode that holds it; the interval of an
    // hour rules out a second firing during the test.
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() - 1, 3600, 0, 0,
                                                   [](CFRunLoopTimerRef, void *info) { ++*static_cast<int *>(info); }, &ctx);
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    CFStringRef tracking = CFSTR("NSEventTrackingRunLoopMode");
    CFRunLoopAddTimer(rl, timer, kCFRunLoopDefaultMode);
    CFRunLoopAddTimer(rl, timer, CFSTR("OtherMode"));
    EXPECT_EQ(CFRunLoopRunInMode(tracking, 0, false), kCFRunLoopRunFinished);  // nothing in that mode
    EXPECT_EQ(fired, 0);
    CFRunLoopRemoveTimer(rl, timer, kCFRunLoopDefaultMode);
    EXPECT_FALSE(CFRunLoopContainsTimer(rl, timer, kCFRunLoopDefaultMode));
    EXPECT_TRUE(CFRunLoopContainsTimer(rl, timer, CFSTR("OtherMode")));
    // A timeout of zero makes a single pass, which is enough for a timer already due.
    CFRunLoopRunInMode(CFSTR("OtherMode"), 0, false);
    EXPECT_EQ(fired, 1);
    CFRunLoopAddTimer(rl, timer, kCFRunLoopCommonModes);
    // Adding to the common modes must also cover the event tracking mode.
    EXPECT_TRUE(CFRunLoopContainsTimer(rl, timer, tracking));
    CFRunLoopTimerInvalidate(timer);
    // Invalidation takes the timer out of the modes it was added to, not just one.
    EXPECT_FALSE(CFRunLoopContainsTimer(rl, timer, CFSTR("OtherMode")));
    CFRelease(timer);
}

TEST(CFRunLoop, TimersFollowTheMonotonicClockWhileTheWallClockSteps) {
    using namespace std::chrono;
    Platform::ManualClock clock;
    Platform::ScopedClock scoped(clock);
    int fired = 0;
    CFRunLoopTimerContext ctx = {0, &fired, nullptr, nullptr, nullptr};
    auto count = [](CFRunLoopTimerRef, void *info) { ++*static_cast<int *>(info); };
    CFRunLoopRef rl = CFRunLoopGetCurrent();

    // Due now; a step back of an hour must not hold it for that hour.
    CFRunLoopTimerRef due = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent(), 5, 0, 0, count, &ctx);
    CFRunLoopAddTimer(rl, due, kCFRunLoopDefaultMode);
    clock.StepWallClock(-hours(1));
    // Returns after the first thing handled, and the timer's firing counts as that.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 30, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(fired, 1);
    // The next firing is shown in the stepped wall clock's time.
    EXPECT_NEAR(CFRunLoopTimerGetNextFireDate(due) - CFAbsoluteTimeGetCurrent(), 5, 1);
    CFRunLoopTimerInvalidate(due);
    CFRelease(due);

    // An hour ahead; a step forward of two hours must not fire it early.
    CFRunLoopTimerRef later = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 3600, 0, 0, 0, count, &ctx);
    CFRunLoopAddTimer(rl, later, kCFRunLoopDefaultMode);
    clock.StepWallClock(hours(2));
    // Only looks once. The count stays at 1, left by the first timer.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunTimedOut);
    EXPECT_EQ(fired, 1);
    // The wait is still an hour, so the date shown has moved with the wall clock: 3600 + 7200 =
    // 10800 seconds after the time at which the timer was made.
    EXPECT_NEAR(CFRunLoopTimerGetNextFireDate(later) - CFAbsoluteTimeGetCurrent(), 3600, 1);
    CFRunLoopTimerInvalidate(later);
    CFRelease(later);
}
