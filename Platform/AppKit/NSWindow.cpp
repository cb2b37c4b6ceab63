/*
 * Keeps one window object per top-level widget and lets a caller pull mouse events out of Qt with
 * a blocking call. nextEventMatchingMask serves fPending first, then runs a nested event loop
 * under an application-wide filter that captures the next matching drag or release and ends the
 * loop. Matching events caught after that one go to fPending for later calls. A WindowHolder child
 * of the widget ties the window object's life to it and is how windowForWidget finds the object
 * again.
 */
#include "NSWindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QMouseEvent>

#include "AppKitQt.h"

namespace {

// Owned by the top-level widget; releases its window object with it.
class WindowHolder : public QObject {
public:
    WindowHolder(QWidget *topLevel, NSWindow *window) : QObject(topLevel), fWindow(window) {
        setObjectName(QStringLiteral("NSWindowHolder"));
    }
    // Gives up the reference taken by NSAlloc in windowForWidget.
    ~WindowHolder() override { fWindow->release(); }
    NSWindow *fWindow;
};

}  // namespace

// Takes the first mouse event of the mask aimed at one window; further ones
// that the toolkit delivers before the wait returns are kept for the next
// call, so none is lost.
class NSWindowEventFilter : public QObject {
public:
    NSWindowEventFilter(NSWindow *owner, NSEventMask mask, QEventLoop *loop)
        : fOwner(owner), fWindow(owner->fWidget), fMask(mask), fLoop(loop) {}

    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseMove &&
            event->type() != QEvent::WindowDeactivate)
            return false;
        if (event->type() == QEvent::WindowDeactivate && watched == fWindow) {
            // Ends the wait without an event, so the caller gets null; returning false lets the
            // window still see its deactivation.
            fLoop->quit();
            return false;
        }
        if (widget == nullptr || widget->window() != fWindow) return false;
        // Only left releases and left drags are produced, so a wait whose mask has neither ends
        // only when the window deactivates or goes away.
        NSEventType type;
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
            type = NSLeftMouseUp;
        } else if (event->type() == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton)) {
            // A move event has no button of its own, so the set of held buttons tells a drag from
            // a plain move.
            type = NSLeftMouseDragged;
        } else {
            return false;
        }
        if (!(fMask & (1UL << type))) return false;
        QPoint p = widget->mapTo(fWindow, mouse->position().toPoint());
        NSRef<NSEvent> taken(
            NSAlloc<NSEvent>()->initWithType(type, NSMakePoint(p.x(), p.y()), NSModifierFlagsFromQt(mouse->modifiers())));
        // quit() does not stop delivery at once, so a second match can arrive while fEvent is
        // already filled.
        if (fEvent) {
            fOwner->fPending.push_back(std::move(taken));
        } else {
            fEvent = std::move(taken);
            fLoop->quit();
        }
        return true;  // taken from the queue: the widget does not see it
    }

    NSWindow *fOwner;
    QWidget *fWindow;
    NSEventMask fMask;
    QEventLoop *fLoop;
    NSRef<NSEvent> fEvent;
};

NSWindow *NSWindow::windowForWidget(QWidget *widget) {
    if (widget == nullptr) return nullptr;
    QWidget *topLevel = widget->window();
    for (QObject *child : topLevel->children()) {
        if (auto *holder = dynamic_cast<WindowHolder *>(child)) return holder->fWindow;
    }
    NSWindow *window = NSAlloc<NSWindow>();
    window->fWidget = topLevel;
    new WindowHolder(topLevel, window);
    return window;
}

void NSWindow::discardPendingEvents() { fPending.clear(); }

NSEvent *NSWindow::nextEventMatchingMask(NSEventMask mask) {
    if (!fWidget) return nullptr;
    while (!fPending.empty()) {
        NSRef<NSEvent> event = std::move(fPending.front());
        fPending.pop_front();
        // A queued event outside the mask is dropped: with a drag and then a release queued, a
        // call for releases alone discards the drag and returns the release.
        if (mask & (1UL << event->type())) return static_cast<NSEvent *>(event.take()->autorelease());
    }
    QEventLoop loop;
    NSWindowEventFilter filter(this, mask, &loop);
    QObject::connect(fWidget, &QObject::destroyed, &loop, &QEventLoop::quit);
    qApp->installEventFilter(&filter);
    {
        AppKitQt::EventTrackingScope tracking;
        loop.exec();
    }
    qApp->removeEventFilter(&filter);
    // Reads only the local filter, since the window object may have been released with its widget
    // during the loop.
    NSEvent *event = filter.fEvent.take();
    return event ? static_cast<NSEvent *>(event->autorelease()) : nullptr;
}
