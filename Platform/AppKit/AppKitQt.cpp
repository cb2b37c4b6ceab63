// Qt's event loop serves the main CFRunLoop: one notifier on the run loop's
// wake descriptor, one per enabled source descriptor of the current mode, and
// one precise single-shot timer for the mode's next fire date. Before Qt
// blocks, the watched set is brought level with the run loop, so sources and
// timers added from Qt's own handlers are served too. Nothing polls.
#include "AppKitQt.h"

#include <CoreFoundation/CFRunLoopDriver.h>
#include <Foundation/NSAutoreleasePool.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "../CoreFoundation/CFAutorelease.h"
#include "NSRunLoop.h"

namespace AppKitQt {

QString ToQString(CFStringRef string) {
    if (string == nullptr) return QString();
    return QString::fromStdString(ToUTF8(string));
}

std::string ToUTF8(CFStringRef string) {
    if (string == nullptr) return std::string();
    if (const char *c = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return c;
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) return std::string();
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

CFStringRef CreateCFString(const std::string &utf8) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(utf8.data()), static_cast<CFIndex>(utf8.size()),
                                   kCFStringEncodingUTF8, false);
}

CFStringRef CreateCFString(const QString &string) { return CreateCFString(string.toStdString()); }

namespace {

class MainRunLoopDriver {
public:
    MainRunLoopDriver() : fLoop(CFRunLoopGetMain()) {
        fWake = std::make_unique<QSocketNotifier>(_CFRunLoopGetWakeDescriptor(fLoop), QSocketNotifier::Read);
        QObject::connect(fWake.get(), &QSocketNotifier::activated, [this] {
            // Drained here: a pass over a mode with nothing in it would not
            // read it, and a readable descriptor would wake Qt again at once.
            std::uint64_t count;
            ssize_t r = read(_CFRunLoopGetWakeDescriptor(fLoop), &count, sizeof count);
            (void)r;
            Serve();
        });
        fTimer.setSingleShot(true);
        fTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&fTimer, &QTimer::timeout, [this] { Serve(); });
        if (auto *dispatcher = QAbstractEventDispatcher::instance())
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] { Rearm(); });
        Rearm();
    }

    void Serve() {
        if (fServing) return;  // a callout that runs a nested loop must not re-enter the pass
        fServing = true;
        {
            AutoreleaseScope pool;
            CFRunLoopRunInMode(CurrentRunLoopMode(), 0, false);
        }
        fServing = false;
        Rearm();
    }

    void Rearm() {
        if (fServing) return;
        CFAbsoluteTime next = HUGE_VAL;
        std::vector<int> fds(16);
        CFIndex count = _CFRunLoopCopyWaitState(fLoop, CurrentRunLoopMode(), fds.data(), static_cast<CFIndex>(fds.size()), &next);
        if (count > static_cast<CFIndex>(fds.size())) {
            fds.resize(static_cast<size_t>(count));
            count = _CFRunLoopCopyWaitState(fLoop, CurrentRunLoopMode(), fds.data(), count, &next);
        }
        fds.resize(static_cast<size_t>(std::min<CFIndex>(count, static_cast<CFIndex>(fds.size()))));
        std::map<int, std::unique_ptr<QSocketNotifier>> kept;
        for (int fd : fds) {
            auto it = fSources.find(fd);
            if (it != fSources.end()) {
                kept[fd] = std::move(it->second);
                fSources.erase(it);
                continue;
            }
            auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { Serve(); });
            kept[fd] = std::move(notifier);
        }
        fSources = std::move(kept);  // notifiers of sources that left are dropped here
        if (next == HUGE_VAL) {
            fTimer.stop();
        } else {
            double wait = next - CFAbsoluteTimeGetCurrent();
            int ms = wait <= 0 ? 0 : static_cast<int>(std::min(std::ceil(wait * 1000.0), 2147483647.0));
            if (!fTimer.isActive() || std::abs(fTimer.remainingTime() - ms) > 1) fTimer.start(ms);
        }
    }

private:
    CFRunLoopRef fLoop;
    std::unique_ptr<QSocketNotifier> fWake;
    std::map<int, std::unique_ptr<QSocketNotifier>> fSources;
    QTimer fTimer;
    bool fServing = false;
};

MainRunLoopDriver *gDriver = nullptr;
int gTrackingDepth = 0;

}  // namespace

void AttachMainRunLoop() {
    if (gDriver != nullptr || QCoreApplication::instance() == nullptr) return;
    gDriver = new MainRunLoopDriver;
    // Gone with the application, which owns the notifiers' dispatcher.
    QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] {
        delete gDriver;
        gDriver = nullptr;
    });
}

CFStringRef CurrentRunLoopMode() { return gTrackingDepth > 0 ? NSEventTrackingRunLoopMode : NSDefaultRunLoopMode; }

void ServeMainRunLoop() {
    if (gDriver) gDriver->Serve();
    else CFRunLoopRunInMode(CurrentRunLoopMode(), 0, false);
}

void BeginEventTracking() {
    ++gTrackingDepth;
    if (gDriver) gDriver->Rearm();
}

void EndEventTracking() {
    if (gTrackingDepth > 0) --gTrackingDepth;
    if (gDriver) gDriver->Rearm();
}

EventTrackingScope::EventTrackingScope() { BeginEventTracking(); }
EventTrackingScope::~EventTrackingScope() { EndEventTracking(); }

AutoreleaseScope::AutoreleaseScope() : fDepth(__CFAutoreleasePoolPush()) {}
AutoreleaseScope::~AutoreleaseScope() { __CFAutoreleasePoolDrain(fDepth); }

}  // namespace AppKitQt
