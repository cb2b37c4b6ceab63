// Run loops: poll(2) over descriptor sources, timers, and one eventfd that
// CFRunLoopStop and CFRunLoopWakeUp write (both async-signal-safe).
// Sources and timers belong to modes; a run in one mode serves only what was
// added in that mode or in the common modes.
// Timers keep their fire dates on the monotonic clock, so a step of the wall
// clock neither stalls nor bursts them; their fire dates are shown in
// absolute time, converted at the moment they are asked for.
#include "CFInternal.h"
#include "CFRunLoopDriver.h"

#include <Clock/PlatformClock.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>
#include <string>

// Implements run loops as retained lists of sources and timers, with one loop per thread created
// on first use. CFRunLoopRunInMode repeats a pass: snapshot the mode's items under the loop's
// mutex, poll, fire due timers, then call ready descriptors with no lock held. Adding, removing,
// invalidating or enabling from elsewhere changes the shared state first and then writes the
// loop's eventfd, so a blocked poll returns and the next pass sees the change. Invalidation walks
// the global list of loops to find those holding the item. An outer event loop can read the same
// wait state through the two underscore functions at the end.
struct __CFFileDescriptor : cf::Object {
    __CFFileDescriptor() : Object(cf::kTypeFileDescriptor) {}
    ~__CFFileDescriptor() override {
        if (context.release && context.info) context.release(context.info);
        // Only a descriptor that is still valid is closed here. CFFileDescriptorInvalidate has
        // already closed an invalidated one, and its number may by now belong to another open
        // file.
        if (valid && closeOnInvalidate) close(fd);
    }
    int fd = -1;
    bool closeOnInvalidate = false;
    CFFileDescriptorCallBack callout = nullptr;
    CFFileDescriptorContext context{};
    // Starts at zero, so a new descriptor is not polled until CFFileDescriptorEnableCallBacks sets
    // the read bit.
    std::atomic<CFOptionFlags> enabled{0};
    std::atomic<bool> valid{true};
};

struct __CFRunLoop;

struct __CFRunLoopSource : cf::Object {
    __CFRunLoopSource() : Object(cf::kTypeRunLoopSource) {}
    ~__CFRunLoopSource() override {
        if (descriptor) CFRelease(descriptor);
    }
    // Holds a reference taken in CFFileDescriptorCreateRunLoopSource, so the descriptor object
    // outlives every source built on it.
    __CFFileDescriptor *descriptor = nullptr;
    CFIndex order = 0;
    std::atomic<bool> valid{true};
};

struct __CFRunLoopTimer : cf::Object {
    __CFRunLoopTimer() : Object(cf::kTypeRunLoopTimer) {}
    ~__CFRunLoopTimer() override {
        if (context.release && context.info) context.release(context.info);
    }
    double fireTime = 0;  // monotonic seconds
    // Zero or less means the timer fires once and is then invalidated.
    CFTimeInterval interval = 0;
    CFRunLoopTimerCallBack callout = nullptr;
    CFRunLoopTimerContext context{};
    std::atomic<bool> valid{true};
};

struct __CFRunLoop : cf::Object {
    __CFRunLoop() : Object(cf::kTypeRunLoop) {
        // Non-blocking, so draining it with nothing pending returns at once instead of hanging the
        // loop.
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        immortal = true;  // run loops live as long as their thread's process
    }
    int wakeFd;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> waiting{false};
    // Guards sources, timers and modes. It is not held while callouts run, so a callout may add,
    // remove or invalidate items on its own loop.
    std::mutex mutex;
    std::vector<__CFRunLoopSource *> sources;  // retained
    std::vector<__CFRunLoopTimer *> timers;    // retained
    // The modes each source or timer was added in.
    std::map<const void *, std::set<std::string>> modes;
};

namespace {

// Guards gLoops only. Code that needs the loops copies the list and drops this lock before taking
// a loop's own mutex, so the two are not nested.
std::mutex gLoopsMutex;
std::vector<__CFRunLoop *> gLoops;  // every loop, for invalidation
__CFRunLoop *gMainLoop = nullptr;
thread_local __CFRunLoop *tLoop = nullptr;

// Stored in an item's mode set as an ordinary name; InMode gives it its wider meaning at lookup.
const char kCommonModesName[] = "kCFRunLoopCommonModes";

// The modes that "common modes" stands for.
bool IsCommonMode(const std::string &mode) {
    return mode == "kCFRunLoopDefaultMode" || mode == "NSEventTrackingRunLoopMode" || mode == "NSModalPanelRunLoopMode";
}

std::string ModeName(CFStringRef mode) {
    if (mode == nullptr) return "kCFRunLoopDefaultMode";
    // The direct pointer is only a shortcut: it can be null for a perfectly good string, and then
    // the text is copied out through the buffer.
    const char *c = CFStringGetCStringPtr(mode, kCFStringEncodingUTF8);
    if (c) return c;
    char buffer[256];
    return CFStringGetCString(mode, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "";
}

// Caller holds rl->mutex.
bool InMode(__CFRunLoop *rl, const void *item, const std::string &mode) {
    // An exact mode name matches first. Otherwise an item added under the common modes matches any
    // mode IsCommonMode accepts, so it is found in NSModalPanelRunLoopMode but not in a custom
    // mode.
    auto it = rl->modes.find(item);
    if (it == rl->modes.end()) return false;
    if (it->second.count(mode)) return true;
    return IsCommonMode(mode) && it->second.count(kCommonModesName);
}

// Seconds on the monotonic clock, which never steps.
double MonotonicNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Carries the distance from now over to the other clock: a date 5 s ahead of the wall clock, with
// the monotonic clock at 100, becomes 105. A later wall step does not move that 105.
double ToMonotonic(CFAbsoluteTime date) { return MonotonicNow() + (date - CFAbsoluteTimeGetCurrent()); }
CFAbsoluteTime ToAbsolute(double time) { return CFAbsoluteTimeGetCurrent() + (time - MonotonicNow()); }

// On Linux the first thread's id equals the process id; other threads have ids of their own.
bool IsMainThread() { return syscall(SYS_gettid) == getpid(); }

__CFRunLoop *NewLoop() {
    auto *rl = new __CFRunLoop;
    std::lock_guard<std::mutex> lock(gLoopsMutex);
    gLoops.push_back(rl);
    return rl;
}

// Writes add up in the eventfd counter, so several wakes before the loop runs collapse into one. A
// write that fails because the counter is full loses nothing, as the descriptor is readable
// already.
void Wake(__CFRunLoop *rl) {
    uint64_t one = 1;
    ssize_t r = write(rl->wakeFd, &one, sizeof one);
    (void)r;
}

// Caller holds rl->mutex. The list entry and the mode set go together, and the loop's single
// reference is dropped last because that may destroy the item.
template <class T>
bool RemoveRetained(__CFRunLoop *rl, std::vector<T *> &v, T *item) {
    auto it = std::find(v.begin(), v.end(), item);
    if (it == v.end()) return false;
    v.erase(it);
    rl->modes.erase(item);
    CFRelease(item);
    return true;
}

// Caller holds rl->mutex. Adds the item in one more mode; true when it is new.
template <class T>
bool AddInMode(__CFRunLoop *rl, std::vector<T *> &v, T *item, CFStringRef mode) {
    // The loop retains an item once however many modes it is in: adding it in two modes gives one
    // list entry, one reference and two names in its set.
    bool isNew = std::find(v.begin(), v.end(), item) == v.end();
    if (isNew) {
        CFRetain(item);
        v.push_back(item);
    }
    rl->modes[item].insert(ModeName(mode));
    return isNew;
}

// Caller holds rl->mutex. Takes the item out of one mode, and out of the loop
// when no mode is left.
template <class T>
bool RemoveFromMode(__CFRunLoop *rl, std::vector<T *> &v, T *item, CFStringRef mode) {
    auto it = rl->modes.find(item);
    if (it == rl->modes.end()) return false;
    it->second.erase(ModeName(mode));
    // Other modes still want the item, so it stays listed and retained. False therefore means
    // "still in the loop" here and "was not there" above.
    if (!it->second.empty()) return false;
    return RemoveRetained(rl, v, item);
}

// Exactly one argument is non-null and selects the list to search. Loops are never destroyed, so
// the copied pointers stay good after gLoopsMutex is released.
void RemoveEverywhere(__CFRunLoopSource *src, __CFRunLoopTimer *timer) {
    std::vector<__CFRunLoop *> loops;
    {
        std::lock_guard<std::mutex> lock(gLoopsMutex);
        loops = gLoops;
    }
    for (auto *rl : loops) {
        bool removed;
        {
            std::lock_guard<std::mutex> lock(rl->mutex);
            removed = src ? RemoveRetained(rl, rl->sources, src) : RemoveRetained(rl, rl->timers, timer);
        }
        if (removed) Wake(rl);
    }
}

}  // namespace

extern "C" {

const CFStringRef kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    // Absolute time counts from 2001-01-01 00:00 UTC, 978307200 s after the Unix epoch.
    return std::chrono::duration<double>(Platform::CurrentClock().WallNow()).count() - 978307200.0;
}

CFTypeID CFRunLoopGetTypeID(void) { return cf::kTypeRunLoop; }

CFRunLoopRef CFRunLoopGetMain(void) {
    static std::once_flag once;
    // Any thread may be the first to ask for the main loop, so its creation is guarded and happens
    // once.
    std::call_once(once, [] { gMainLoop = NewLoop(); });
    return gMainLoop;
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    // The main thread shares the loop that CFRunLoopGetMain answers, so both calls agree there.
    if (tLoop == nullptr) tLoop = IsMainThread() ? CFRunLoopGetMain() : NewLoop();
    return tLoop;
}

void CFRunLoopStop(CFRunLoopRef rl) {
    // The flag must be set before the wake. In the other order the loop could drain the eventfd,
    // find no stop request and go back to sleep.
    rl->stopRequested.store(true);
    Wake(rl);
}

void CFRunLoopWakeUp(CFRunLoopRef rl) { Wake(rl); }
Boolean CFRunLoopIsWaiting(CFRunLoopRef rl) { return rl->waiting.load(); }

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    if (source == nullptr || !source->valid) return;
    {
        std::lock_guard<std::mutex> lock(rl->mutex);
        AddInMode(rl, rl->sources, source, mode);
    }
    Wake(rl);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    {
        std::lock_guard<std::mutex> lock(rl->mutex);
        RemoveFromMode(rl, rl->sources, source, mode);
    }
    Wake(rl);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
    std::lock_guard<std::mutex> lock(rl->mutex);
    return InMode(rl, source, ModeName(mode));
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
    // The exchange lets just one caller do the removal. Clearing the flag first also makes a pass
    // that already holds this source in its snapshot skip it.
    if (!source->valid.exchange(false)) return;
    // Keeps the source alive while the loops drop their references, so that if this was the last
    // use, its destructor runs after the loop mutexes are released.
    CFRetain(source);
    RemoveEverywhere(source, nullptr);
    CFRelease(source);
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) { return source->valid.load(); }

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags, CFIndex,
                                       CFRunLoopTimerCallBack callout, CFRunLoopTimerContext *context) {
    auto *t = new __CFRunLoopTimer;
    t->fireTime = ToMonotonic(fireDate);
    t->interval = interval;
    t->callout = callout;
    if (context) {
        t->context = *context;
        // The retain callback may answer a different pointer, so its result is what gets stored
        // and later handed to release.
        if (t->context.retain && t->context.info) t->context.info = const_cast<void *>(t->context.retain(t->context.info));
    }
    return t;
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
    if (!timer->valid) return;
    {
        std::lock_guard<std::mutex> lock(rl->mutex);
        AddInMode(rl, rl->timers, timer, mode);
    }
    Wake(rl);
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
    {
        std::lock_guard<std::mutex> lock(rl->mutex);
        RemoveFromMode(rl, rl->timers, timer, mode);
    }
    Wake(rl);
}

Boolean CFRunLoopContainsTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
    std::lock_guard<std::mutex> lock(rl->mutex);
    return InMode(rl, timer, ModeName(mode));
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) { return ToAbsolute(timer->fireTime); }
CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer) { return timer->interval; }

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
    if (!timer->valid.exchange(false)) return;
    CFRetain(timer);
    RemoveEverywhere(nullptr, timer);
    CFRelease(timer);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) { return timer->valid.load(); }
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) { timer->fireTime = ToMonotonic(fireDate); }

CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef modeName, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
    __CFRunLoop *rl = CFRunLoopGetCurrent();
    const std::string mode = ModeName(modeName);
    // A zero or negative time still gives one full pass, because the deadline is tested only at
    // the end of the loop.
    const double deadline = MonotonicNow() + std::max(0.0, seconds);
    for (;;) {
        // Reading and clearing in one step makes a stop request end one run. A request made before
        // the run began ends it at once.
        if (rl->stopRequested.exchange(false)) return kCFRunLoopRunStopped;
        std::vector<__CFRunLoopSource *> sources;
        std::vector<__CFRunLoopTimer *> timers;
        {
            std::lock_guard<std::mutex> lock(rl->mutex);
            for (auto *s : rl->sources)
                if (InMode(rl, s, mode)) sources.push_back(s);
            for (auto *t : rl->timers)
                if (InMode(rl, t, mode)) timers.push_back(t);
            // Retained while the lock is still held; otherwise another thread could remove and
            // free an item between the snapshot and its use.
            for (auto *s : sources) CFRetain(s);
            for (auto *t : timers) CFRetain(t);
        }
        auto releaseAll = [&] {
            for (auto *s : sources) CFRelease(s);
            for (auto *t : timers) CFRelease(t);
        };
        if (sources.empty() && timers.empty()) {
            releaseAll();
            // A mode with nothing in it finishes immediately rather than waiting for the deadline.
            return kCFRunLoopRunFinished;
        }
        double wakeAt = deadline;
        for (auto *t : timers) wakeAt = std::min(wakeAt, t->fireTime);
        std::vector<pollfd> fds;
        std::vector<__CFRunLoopSource *> polled;
        // The wake descriptor takes slot 0, so polled[i] corresponds to fds[i + 1] below.
        fds.push_back({rl->wakeFd, POLLIN, 0});
        for (auto *s : sources) {
            if (s->valid && s->descriptor->valid && (s->descriptor->enabled & kCFFileDescriptorReadCallBack)) {
                fds.push_back({s->descriptor->fd, POLLIN, 0});
                polled.push_back(s);
            }
        }
        double wait = wakeAt - MonotonicNow();
        // Rounding up keeps a wait of 0.4 ms from becoming 0 and spinning until the timer is due.
        // The cap keeps the value within int: CFRunLoopRun's 1.0e10 s would be 1.0e13 ms, so poll
        // wakes after about 24 days and the loop goes round again.
        int timeoutMs = wait <= 0 ? 0 : static_cast<int>(std::min(std::ceil(wait * 1000.0), 2147483647.0));
        rl->waiting = true;
        int n = poll(fds.data(), fds.size(), timeoutMs);
        rl->waiting = false;
        // An interrupted poll carries on: revents are still the zeros set above, so only due
        // timers and a stop request are acted on.
        if (n < 0 && errno != EINTR) {
            releaseAll();
            return kCFRunLoopRunFinished;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            // Resets the counter to zero. Left unread, it would make each later poll return
            // immediately.
            ssize_t r = read(rl->wakeFd, &v, sizeof v);
            (void)r;
        }
        bool handled = false;
        double now = MonotonicNow();
        for (auto *t : timers) {
            if (!t->valid || t->fireTime > now) continue;
            if (t->interval > 0) {
                // Skip missed firings instead of bursting to catch up.
                double missed = std::floor((now - t->fireTime) / t->interval) + 1;
                // With a fire time of 10, an interval of 2 and now at 15, missed is floor(2.5) + 1
                // = 3 and the next fire time is 16, still on the original grid.
                t->fireTime += missed * t->interval;
            } else {
                // Done before the callout, which thus sees an invalid timer. The snapshot's
                // reference keeps the timer alive until releaseAll.
                CFRunLoopTimerInvalidate(t);
            }
            t->callout(t, t->context.info);
            handled = true;
            // The flag is only tested here; the exchange at the top of the loop clears it.
            if (rl->stopRequested) break;
        }
        for (size_t i = 0; i < polled.size(); ++i) {
            if (rl->stopRequested) break;
            // Hang-up and error count as readable, so the callout gets to discover the end of file
            // or the failure by reading.
            if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            __CFFileDescriptor *d = polled[i]->descriptor;
            // Checked again because a callout earlier in this pass may have invalidated the source
            // or its descriptor.
            if (!polled[i]->valid || !d->valid) continue;
            // One-shot, as on the platform: the callout re-enables.
            d->enabled &= ~static_cast<CFOptionFlags>(kCFFileDescriptorReadCallBack);
            d->callout(d, kCFFileDescriptorReadCallBack, d->context.info);
            handled = true;
        }
        releaseAll();
        if (handled && returnAfterSourceHandled) return kCFRunLoopRunHandledSource;
        if (MonotonicNow() >= deadline) return kCFRunLoopRunTimedOut;
    }
}

void CFRunLoopRun(void) {
    CFRunLoopRunResult r;
    do {
        r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
    } while (r != kCFRunLoopRunStopped && r != kCFRunLoopRunFinished);
}

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef, CFFileDescriptorNativeDescriptor fd, Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout, const CFFileDescriptorContext *context) {
    if (fd < 0 || callout == nullptr) return nullptr;
    auto *d = new __CFFileDescriptor;
    d->fd = fd;
    d->closeOnInvalidate = closeOnInvalidate;
    d->callout = callout;
    if (context) {
        d->context = *context;
        if (d->context.retain && d->context.info) d->context.info = d->context.retain(d->context.info);
    }
    return d;
}

CFFileDescriptorNativeDescriptor CFFileDescriptorGetNativeDescriptor(CFFileDescriptorRef f) { return f->fd; }

void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) {
    // Set before the wakes, so a loop that returns from poll finds the bit when it rebuilds its
    // descriptor list.
    f->enabled |= callBackTypes;
    std::vector<__CFRunLoop *> loops;
    {
        std::lock_guard<std::mutex> lock(gLoopsMutex);
        loops = gLoops;
    }
    // A loop blocked in poll must pick up the newly enabled descriptor.
    for (auto *rl : loops) {
        // This thread's own loop cannot be blocked in poll while the thread is here, and it reads
        // the enabled bits afresh on its next pass.
        if (rl != tLoop) Wake(rl);
    }
}

void CFFileDescriptorDisableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) { f->enabled &= ~callBackTypes; }

void CFFileDescriptorInvalidate(CFFileDescriptorRef f) {
    // Only the first call gets past this, so the descriptor is closed at most once.
    if (!f->valid.exchange(false)) return;
    if (f->closeOnInvalidate) close(f->fd);
}

Boolean CFFileDescriptorIsValid(CFFileDescriptorRef f) { return f->valid.load(); }

CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef, CFFileDescriptorRef f, CFIndex order) {
    auto *s = new __CFRunLoopSource;
    s->descriptor = static_cast<__CFFileDescriptor *>(const_cast<cf::Object *>(static_cast<const cf::Object *>(CFRetain(f))));
    s->order = order;
    return s;
}

CFIndex _CFRunLoopCopyWaitState(CFRunLoopRef rl, CFStringRef modeName, int *descriptors, CFIndex capacity,
                                CFAbsoluteTime *nextTimerFireDate) {
    const std::string mode = ModeName(modeName);
    CFIndex count = 0;
    double next = HUGE_VAL;
    std::lock_guard<std::mutex> lock(rl->mutex);
    for (auto *s : rl->sources) {
        if (!InMode(rl, s, mode) || !s->valid || !s->descriptor->valid) continue;
        if (!(s->descriptor->enabled & kCFFileDescriptorReadCallBack)) continue;
        // Counting continues past the capacity: with room for 4 and 6 enabled sources, 4 are
        // written and 6 is returned, telling the caller to retry with a larger array.
        if (count < capacity) descriptors[count] = s->descriptor->fd;
        ++count;
    }
    for (auto *t : rl->timers)
        if (InMode(rl, t, mode) && t->valid) next = std::min(next, t->fireTime);
    // The earliest time is chosen on the monotonic clock and converted once; HUGE_VAL is passed
    // through unconverted as the mark for no timer.
    if (nextTimerFireDate) *nextTimerFireDate = next == HUGE_VAL ? HUGE_VAL : ToAbsolute(next);
    return count;
}

// Only CFRunLoopRunInMode drains this descriptor, so it stays readable for the outer loop until a
// pass is run.
int _CFRunLoopGetWakeDescriptor(CFRunLoopRef rl) { return rl->wakeFd; }

}  // extern "C"
