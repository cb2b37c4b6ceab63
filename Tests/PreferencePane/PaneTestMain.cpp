// GoogleTest with one QApplication on the offscreen platform, the pane's
// classes registered as the bundle's loading would.
#include <Foundation/NSAutoreleasePool.h>
#include <gtest/gtest.h>

#include <QApplication>

#include <AppKit/AppKitQt.h>

#include <cstdlib>

#include "VeltoUsbCantorPreferencePane.h"

int main(int argc, char **argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LANG", "C.UTF-8", 1);  // the English texts
    unsetenv("LANGUAGE");
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    AppKitQt::AttachMainRunLoop();
    CantorPaneRegisterClasses();
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    int result = RUN_ALL_TESTS();
    pool->release();
    return result;
}
