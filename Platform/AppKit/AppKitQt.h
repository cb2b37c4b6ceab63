// The glue between the platform layer and Qt: string conversions, the one
// event loop (Qt's loop drives the main CFRunLoop) and the run-loop mode it
// serves.
//
// A GUI program makes its QApplication and then calls AttachMainRunLoop()
// once; from then on QApplication::exec() (or any nested Qt loop) serves the
// main run loop's timers and descriptor sources in the current mode. While
// the user drags a control (or a control tracks the mouse itself) the mode is
// NSEventTrackingRunLoopMode, so timers of the default mode wait, as they do
// on the original platform.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#include <QString>

#include <string>

namespace AppKitQt {

QString ToQString(CFStringRef string);
std::string ToUTF8(CFStringRef string);
// New strings the caller owns (null only when the text is not valid UTF-8).
CFStringRef CreateCFString(const QString &string);
CFStringRef CreateCFString(const std::string &utf8);

// Qt's event loop serves the main run loop from now on (idempotent).
void AttachMainRunLoop();
// The mode the main run loop is served in now.
CFStringRef CurrentRunLoopMode();
// Serves the main run loop once in the current mode, now (what the event
// loop does when a descriptor is readable or a timer is due).
void ServeMainRunLoop();

// While one lives, the main run loop is served in NSEventTrackingRunLoopMode.
class EventTrackingScope {
public:
    EventTrackingScope();
    ~EventTrackingScope();
    EventTrackingScope(const EventTrackingScope &) = delete;
    EventTrackingScope &operator=(const EventTrackingScope &) = delete;
};
void BeginEventTracking();
void EndEventTracking();

// An autorelease pool for one event's handling.
class AutoreleaseScope {
public:
    AutoreleaseScope();
    ~AutoreleaseScope();
    AutoreleaseScope(const AutoreleaseScope &) = delete;
    AutoreleaseScope &operator=(const AutoreleaseScope &) = delete;

private:
    std::size_t fDepth;
};

}  // namespace AppKitQt
