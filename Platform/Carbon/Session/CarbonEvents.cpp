/*
 * Runs an application event loop that reports newly started processes to installed handlers. Each
 * loop polls an eventfd and, when the process table offers one, a launch watch descriptor, then
 * lists the processes and dispatches an event for each one it has not seen. Handlers and running
 * loops are shared between threads under sLock, while the launch baseline and the current loop
 * belong to the thread. To catch launches that happen before the loop starts, install the handler
 * on the thread that will run it.
 */
#include <Carbon/CarbonEvents.h>
#include <Carbon/ProcessTable.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

struct OpaqueEventRef {
    UInt32 eventClass;
    UInt32 eventKind;
    ProcessSerialNumber process;
};

struct OpaqueEventTargetRef {};

struct OpaqueEventHandlerRef {
    EventHandlerUPP handler;
    std::vector<EventTypeSpec> types;
    void *userData;
};

namespace {

using Platform::Carbon::CurrentProcessTable;

// The one application target; handlers are shared by every thread.
OpaqueEventTargetRef sApplicationTarget;

// Never destroyed: an event loop may still run while the process exits.
std::mutex &sLock = *new std::mutex;
// A list keeps its elements at fixed addresses, which matters because an EventHandlerRef is a
// pointer to its element.
std::list<OpaqueEventHandlerRef> &sHandlers = *new std::list<OpaqueEventHandlerRef>;

using Snapshot = std::set<std::pair<UInt32, UInt32>>;

Snapshot TakeSnapshot() {
    Snapshot seen;
    for (const auto &record : CurrentProcessTable().Processes()) seen.insert({record.psn.highLongOfPSN, record.psn.lowLongOfPSN});
    return seen;
}

// Launches are counted from the first handler for them on this thread.
thread_local std::optional<Snapshot> tLaunchBaseline;

struct Loop {
    int wake = -1;
    std::atomic<bool> quit{false};
};
std::set<Loop *> &sLoops = *new std::set<Loop *>;
thread_local Loop *tCurrentLoop = nullptr;

bool Wants(const OpaqueEventHandlerRef &handler, const OpaqueEventRef &event) {
    return std::any_of(handler.types.begin(), handler.types.end(),
                       [&](const EventTypeSpec &t) { return t.eventClass == event.eventClass && t.eventKind == event.eventKind; });
}

void Dispatch(OpaqueEventRef &event) {
    // Matching handlers are copied under the lock and called after its release, because a handler
    // may itself install or remove handlers and sLock is not recursive. A handler removed after
    // the copy is still called in this round.
    std::vector<OpaqueEventHandlerRef> targets;
    {
        std::lock_guard<std::mutex> guard(sLock);
        for (const auto &handler : sHandlers)
            if (Wants(handler, event)) targets.push_back(handler);
    }
    for (auto &handler : targets) handler.handler(nullptr, &event, handler.userData);
}

}  // namespace

extern "C" {

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr userRoutine) { return userRoutine; }
void DisposeEventHandlerUPP(EventHandlerUPP) {}

EventTargetRef GetApplicationEventTarget(void) { return &sApplicationTarget; }

OSStatus InstallEventHandler(EventTargetRef inTarget, EventHandlerUPP inHandler, ItemCount inNumTypes, const EventTypeSpec *inList,
                             void *inUserData, EventHandlerRef *outRef) {
    if (inTarget != &sApplicationTarget || inHandler == nullptr || (inNumTypes > 0 && inList == nullptr)) return paramErr;
    OpaqueEventHandlerRef handler{inHandler, std::vector<EventTypeSpec>(inList, inList + inNumTypes), inUserData};
    OpaqueEventRef launched{kEventClassApplication, kEventAppLaunched, {}};
    // Taken before the handler is registered, and once per thread. With processes 100 and 200 in
    // the baseline, a process 300 started before the loop runs is missing from it, so the first
    // scan reports 300.
    if (Wants(handler, launched) && !tLaunchBaseline) tLaunchBaseline = TakeSnapshot();
    std::lock_guard<std::mutex> guard(sLock);
    sHandlers.push_back(handler);
    if (outRef) *outRef = &sHandlers.back();
    return noErr;
}

OSStatus RemoveEventHandler(EventHandlerRef inHandlerRef) {
    std::lock_guard<std::mutex> guard(sLock);
    for (auto it = sHandlers.begin(); it != sHandlers.end(); ++it) {
        if (&*it == inHandlerRef) {
            sHandlers.erase(it);
            return noErr;
        }
    }
    return paramErr;
}

UInt32 GetEventClass(EventRef inEvent) { return inEvent ? inEvent->eventClass : 0; }
UInt32 GetEventKind(EventRef inEvent) { return inEvent ? inEvent->eventKind : 0; }

OSStatus GetEventParameter(EventRef inEvent, EventParamName inName, EventParamType inDesiredType, EventParamType *outActualType,
                           ByteCount inBufferSize, ByteCount *outActualSize, void *outData) {
    if (inEvent == nullptr) return paramErr;
    if (inEvent->eventClass != kEventClassApplication || inName != kEventParamProcessID) return eventParameterNotFoundErr;
    if (inDesiredType != typeProcessSerialNumber) return -1700;  // errAECoercionFail
    // Type and size are written before the buffer check, so a call with null outData or too small
    // a buffer still learns the size it needs.
    if (outActualType) *outActualType = typeProcessSerialNumber;
    if (outActualSize) *outActualSize = sizeof(ProcessSerialNumber);
    if (outData) {
        if (inBufferSize < sizeof(ProcessSerialNumber)) return paramErr;
        memcpy(outData, &inEvent->process, sizeof(ProcessSerialNumber));
    }
    return noErr;
}

void RunApplicationEventLoop(void) {
    Loop loop;
    loop.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop.wake < 0) return;
    {
        std::lock_guard<std::mutex> guard(sLock);
        sLoops.insert(&loop);
    }
    Loop *outer = tCurrentLoop;
    tCurrentLoop = &loop;
    Snapshot seen = tLaunchBaseline ? *tLaunchBaseline : TakeSnapshot();
    auto &table = CurrentProcessTable();
    while (!loop.quit.load()) {
        pollfd fds[2] = {{loop.wake, POLLIN, 0}, {table.LaunchWatchDescriptor(), POLLIN, 0}};
        // Without a watch descriptor only the eventfd is polled, and a new scan then depends on
        // the timeout.
        int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, table.LaunchRescanMilliseconds());
        if (ready < 0 && errno != EINTR) break;
        if (loop.quit.load()) break;
        // Drained before the processes are listed, so that a launch during the scan can wake the
        // next poll.
        if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) table.LaunchWatchDrain();
        for (const auto &record : table.Processes()) {
            if (!seen.insert({record.psn.highLongOfPSN, record.psn.lowLongOfPSN}).second) continue;
            OpaqueEventRef event{kEventClassApplication, kEventAppLaunched, record.psn};
            Dispatch(event);
            if (loop.quit.load()) break;
        }
    }
    // If the handler for process 300 quits while 301 is also new, 301 has not entered seen, so the
    // next loop on this thread still reports it.
    tLaunchBaseline = seen;
    tCurrentLoop = outer;
    {
        // Unregistered before the descriptor is closed; otherwise a quit from another thread could
        // write to a closed or reused descriptor.
        std::lock_guard<std::mutex> guard(sLock);
        sLoops.erase(&loop);
    }
    close(loop.wake);
}

// On a thread inside a loop this ends only the innermost one, which is not waiting in poll and
// needs no wake-up. From other threads it stops every registered loop, setting quit before writing
// the eventfd so that the woken loop sees it.
void QuitApplicationEventLoop(void) {
    if (tCurrentLoop) {
        tCurrentLoop->quit.store(true);
        return;
    }
    std::lock_guard<std::mutex> guard(sLock);
    for (Loop *loop : sLoops) {
        loop->quit.store(true);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(loop->wake, &one, sizeof one);
    }
}

}  // extern "C"
