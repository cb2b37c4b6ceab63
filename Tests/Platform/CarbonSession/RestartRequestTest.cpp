// Apple Events to the system process: a restart reaches a recording login1
// service on a private D-Bus bus started by the test, in the interaction
// mode it was sent with; nothing else is delivered.
#include <Carbon/AppleEvents.h>

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "PrivateLogin1.h"

using PrivateLogin1::RecordingLogin1;

namespace {

// A restart event to the system process, sent in `mode` (the uninstaller
// sends it with interaction allowed; its own tests cover that request).
OSErr SendRestart(AESendMode mode) {
    AEAddressDesc target;
    AppleEvent event;
    AEInitializeDesc(&target);
    AEInitializeDesc(&event);
    ProcessSerialNumber system = {0, kSystemProcess};
    OSErr err = AECreateDesc(typeProcessSerialNumber, &system, sizeof system, &target);
    if (err == noErr) err = AECreateAppleEvent(kCoreEventClass, kAERestart, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
    if (err == noErr) err = AESend(&event, nullptr, mode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
    if (target.dataHandle) AEDisposeDesc(&target);
    if (event.dataHandle) AEDisposeDesc(&event);
    return err;
}

using RestartRequestTest = PrivateLogin1::PrivateSystemBusTest;

TEST_F(RestartRequestTest, NeverInteractAsksWithoutInteraction) {
    RecordingLogin1 login1(fBus.address(), nullptr);
    ASSERT_TRUE(login1.ready());
    EXPECT_EQ(SendRestart(kAENoReply | kAENeverInteract), noErr);
    // The recorder starts at -1, so 0 also proves that the call arrived.
    EXPECT_EQ(login1.interactiveArgument(), 0);
    EXPECT_EQ(login1.interactiveFlag(), 0);
}

TEST(AppleEventTest, OnlyTheRestartOfTheSystemProcessIsDelivered) {
    // With no bus to reach, an attempt to deliver would give connectionInvalid. Getting
    // errAEEventNotHandled shows that the target was turned down before any connection.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    AEAddressDesc target;
    AppleEvent event;
    AEInitializeDesc(&target);
    ProcessSerialNumber other = {0, 4242};
    ASSERT_EQ(AECreateDesc(typeProcessSerialNumber, &other, sizeof other, &target), noErr);
    ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAERestart, &target, kAutoGenerateReturnID, kAnyTransactionID, &event), noErr);
    EXPECT_EQ(AESend(&event, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr), errAEEventNotHandled);
    EXPECT_EQ(AEDisposeDesc(&event), noErr);
    // Disposal leaves the descriptor empty, the state that SendRestart's dataHandle checks rely
    // on.
    EXPECT_EQ(event.descriptorType, (DescType)typeNull);
    EXPECT_EQ(event.dataHandle, nullptr);
    EXPECT_EQ(AEDisposeDesc(&target), noErr);
    AEDesc null;
    AEInitializeDesc(&null);
    // An empty descriptor names no target, so the event is refused when it is created, not when it
    // is sent.
    EXPECT_EQ(AECreateAppleEvent(kCoreEventClass, kAERestart, &null, kAutoGenerateReturnID, kAnyTransactionID, &event), errAENotAEDesc);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
