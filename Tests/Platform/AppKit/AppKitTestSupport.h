#pragma once
#include <QApplication>
#include <QElapsedTimer>

#include <functional>

// Runs Qt's event loop until the condition holds (false after a generous
// bound, so a broken integration fails instead of hanging).
inline bool ProcessEventsUntil(const std::function<bool()> &done, int boundMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > boundMs) return false;
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}
