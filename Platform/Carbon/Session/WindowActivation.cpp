/*
 * Asks the X11 window manager to activate the windows of one process. It checks that the root
 * window advertises the active-window request, walks the client list, compares each window's pid
 * property and sends a request for each match. Calls run one at a time, because they share the
 * error handler and its counter.
 */
#include "WindowActivation.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <mutex>
#include <vector>

namespace Platform::Carbon {
namespace {

int sXErrors = 0;
// Stands in for Xlib's default handler, which would end the program, for instance when a listed
// window closes before its property is read.
int CountError(Display *, XErrorEvent *) {
    sXErrors++;
    return 0;
}

std::vector<unsigned long> Property(Display *display, Window window, Atom name, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, name, 0, 1L << 16, False, type, &actualType, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
        // Xlib delivers format 32 items as longs, 8 bytes each on 64-bit Linux, so they must not
        // be read as 32-bit integers.
        auto *longs = reinterpret_cast<unsigned long *>(data);
        values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
}

}  // namespace

OSErr ActivateWindowsOfProcess(pid_t pid) {
    // Xlib's error handler is process-wide.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) return connectionInvalid;
    auto previous = XSetErrorHandler(CountError);
    sXErrors = 0;
    Window root = DefaultRootWindow(display);
    Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", False);
    Atom wmPid = XInternAtom(display, "_NET_WM_PID", False);
    OSErr result = connectionInvalid;
    std::vector<unsigned long> features = Property(display, root, supported, XA_ATOM);
    bool takesRequest = false;
    for (unsigned long feature : features) takesRequest = takesRequest || feature == active;
    if (takesRequest) {
        // The window manager takes the request; appIsDaemon now stands until a window matches.
        result = appIsDaemon;
        for (unsigned long window : Property(display, root, clients, XA_WINDOW)) {
            std::vector<unsigned long> owner = Property(display, window, wmPid, XA_CARDINAL);
            if (owner.empty() || static_cast<pid_t>(owner[0]) != pid) continue;
            XEvent event = {};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = active;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // from a pager: the request of the person's own choice
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            result = noErr;
        }
        // X errors arrive asynchronously; this waits for them before the counter is read and the
        // previous handler is put back.
        XSync(display, False);
        if (sXErrors != 0) result = connectionInvalid;
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return result;
}

}  // namespace Platform::Carbon
