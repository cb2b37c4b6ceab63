// Notification ports and matching notifications. A port is our end of a
// socket pair whose other end the emulator signals; its run-loop source
// fetches the pending events and calls back the notifications whose
// iterators were drained since their last call.
#include <IOKit/IOKitLib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "Client/Objects.h"

using namespace IOKitClient;
using namespace CantorEmulator;

struct IONotificationPort {
    std::shared_ptr<Link> link;
    int fd = -1;
    std::uint64_t port = 0;
    CFFileDescriptorRef descriptor = nullptr;
    CFRunLoopSourceRef source = nullptr;
    // The notifications of this port; the iterators are owned by their names.
    std::map<std::uint64_t, std::weak_ptr<IteratorObject>> notifications;
};

namespace {

enum class Drained { kNothing, kSignals, kClosed };

// Empties the socket of signals. kClosed when the emulator's end is gone:
// the port can never signal again.
Drained DrainSignals(int fd) {
    Drained state = Drained::kNothing;
    std::uint8_t buffer[kPortSignalSize * 4];
    while (true) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            state = Drained::kSignals;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return Drained::kClosed;
        return state;
    }
}

// The port dropped events: what a first-match notification missed is still
// in the registry (unless it has gone again). The iterators pass on only the
// entries they have not passed on before.
void LookAgain(IONotificationPort *notify, std::vector<MatchEvent> &events) {
    for (auto &[notification, weak] : notify->notifications) {
        auto iterator = weak.lock();
        if (!iterator || !iterator->fFirstMatch) continue;
        MatchServicesRequest request;
        request.className = iterator->fClassName;
        auto reply = notify->link->Call(request);
        if (!reply) return;
        std::sort(reply->entries.begin(), reply->entries.end());
        for (auto entry : reply->entries) events.push_back(MatchEvent{notification, 0, AddNotificationRequest::kFirstMatch, entry});
    }
}

// Callbacks run last: one of them may destroy the port.
void CallBack(const std::vector<std::shared_ptr<IteratorObject>> &due) {
    for (auto &iterator : due)
        if (IOServiceMatchingCallback callback = iterator->fCallback) callback(iterator->fRefCon, iterator->fName);
}

void Deliver(IONotificationPort *notify) {
    TakeEventsRequest request;
    request.port = notify->port;
    auto reply = notify->link->Call(request);
    if (!reply) return;
    if (reply->overflowed) LookAgain(notify, reply->events);
    // Group per notification, in arrival order.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> grouped;
    for (const MatchEvent &event : reply->events) {
        auto at = std::find_if(grouped.begin(), grouped.end(), [&](auto &g) { return g.first == event.notification; });
        if (at == grouped.end()) {
            grouped.push_back({event.notification, {}});
            at = grouped.end() - 1;
        }
        at->second.push_back(event.entry);
    }
    std::vector<std::shared_ptr<IteratorObject>> due;
    for (auto &[notification, entries] : grouped) {
        auto found = notify->notifications.find(notification);
        if (found == notify->notifications.end()) continue;
        auto iterator = found->second.lock();
        if (!iterator) {
            notify->notifications.erase(found);
            continue;
        }
        if (iterator->Append(entries)) due.push_back(iterator);
    }
    CallBack(due);
}

// The machine's end of the port is gone, and with it every notification of
// the port: each iterator becomes invalid and its callback runs once more,
// so that its owner learns it (IOIteratorIsValid answers false).
void EndNotifications(IONotificationPort *notify) {
    std::vector<std::shared_ptr<IteratorObject>> due;
    for (auto &[notification, weak] : notify->notifications) {
        if (auto iterator = weak.lock()) {
            iterator->End();
            due.push_back(iterator);
        }
    }
    CallBack(due);
}

void PortCallout(CFFileDescriptorRef descriptor, CFOptionFlags, void *info) {
    auto *notify = static_cast<IONotificationPort *>(info);
    Drained state = DrainSignals(notify->fd);
    if (state == Drained::kClosed) {
        EndNotifications(notify);  // left disabled: it would only report the hang-up again
        return;
    }
    // A callback may destroy the port, and with it its hold on the descriptor.
    CFRetain(descriptor);
    if (state == Drained::kSignals) Deliver(notify);
    if (CFFileDescriptorIsValid(descriptor)) CFFileDescriptorEnableCallBacks(descriptor, kCFFileDescriptorReadCallBack);
    CFRelease(descriptor);
}

}  // namespace

extern "C" {

IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort) {
    auto link = LinkForMasterPort(masterPort);
    if (!link) return nullptr;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    auto reply = link->Call(RegisterPortRequest{}, pair[1]);
    close(pair[1]);
    if (!reply || reply->result != kIOReturnSuccess) {
        close(pair[0]);
        return nullptr;
    }
    auto *notify = new IONotificationPort;
    notify->link = link;
    notify->fd = pair[0];
    notify->port = reply->port;
    return notify;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
    if (!notify) return;
    if (notify->source) {
        CFRunLoopSourceInvalidate(notify->source);
        CFRelease(notify->source);
    }
    if (notify->descriptor) {
        CFFileDescriptorInvalidate(notify->descriptor);
        CFRelease(notify->descriptor);
    }
    UnregisterPortRequest request;
    request.port = notify->port;
    notify->link->Call(request);
    // Iterators of this port may outlive it; they are no longer called back.
    for (auto &[id, weak] : notify->notifications)
        if (auto iterator = weak.lock()) iterator->fCallback = nullptr;
    close(notify->fd);
    delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
    if (!notify) return nullptr;
    if (!notify->source) {
        CFFileDescriptorContext context = {0, notify, nullptr, nullptr, nullptr};
        notify->descriptor = CFFileDescriptorCreate(kCFAllocatorDefault, notify->fd, false, PortCallout, &context);
        if (!notify->descriptor) return nullptr;
        CFFileDescriptorEnableCallBacks(notify->descriptor, kCFFileDescriptorReadCallBack);
        notify->source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, notify->descriptor, 0);
    }
    return notify->source;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const io_name_t notificationType, CFDictionaryRef matching,
                                               IOServiceMatchingCallback callback, void *refCon, io_iterator_t *notification) {
    std::string className;
    if (matching && CFGetTypeID(matching) == CFDictionaryGetTypeID()) {
        CFTypeRef value = CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey));
        if (value && CFGetTypeID(value) == CFStringGetTypeID()) className = CFStringToStdString(static_cast<CFStringRef>(value));
    }
    if (matching) CFRelease(matching);
    if (!notifyPort || !notificationType || !notification || className.empty()) return kIOReturnBadArgument;
    std::uint32_t kind = 0;
    if (std::strcmp(notificationType, kIOFirstMatchNotification) == 0)
        kind = AddNotificationRequest::kFirstMatch;
    else if (std::strcmp(notificationType, kIOTerminatedNotification) == 0)
        kind = AddNotificationRequest::kTerminated;
    else
        return kIOReturnUnsupported;
    AddNotificationRequest request;
    request.port = notifyPort->port;
    request.kind = kind;
    request.className = className;
    auto reply = notifyPort->link->Call(request);
    if (!reply) return kLinkGone;
    if (reply->result != kIOReturnSuccess) return reply->result;
    auto iterator = std::make_shared<IteratorObject>(notifyPort->link, std::vector<std::uint64_t>{});
    iterator->fNotification = reply->notification;
    iterator->fFirstMatch = kind == AddNotificationRequest::kFirstMatch;
    iterator->fClassName = className;
    std::sort(reply->existing.begin(), reply->existing.end());
    iterator->Append(reply->existing);
    iterator->fCallback = callback;
    iterator->fRefCon = refCon;
    io_iterator_t name = PortNames::Shared().Insert(iterator);
    iterator->fName = name;
    notifyPort->notifications[reply->notification] = iterator;
    *notification = name;
    return kIOReturnSuccess;
}

}  // extern "C"
