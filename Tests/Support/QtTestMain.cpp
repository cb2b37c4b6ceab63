// GoogleTest with one QApplication on the offscreen platform, the main run
// loop attached to it and an autorelease pool around the run: the main of
// every test program of AppKit windows.
#include <AppKit/AppKitQt.h>
#include <Foundation/NSAutoreleasePool.h>

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

int main(int argc, char **argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    AppKitQt::AttachMainRunLoop();
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    int result = RUN_ALL_TESTS();
    pool->release();
    return result;
}
