// The restart request reaching a recording login1 service on a private
// D-Bus bus started by the test.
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

using PrivateLogin1::PrivateBus;
using PrivateLogin1::RecordingLogin1;

namespace {

// The restart request as the window controller makes it.
OSErr SendRestart(AESendMode mode = kAENoReply | kAEAlwaysInteract) {
    // Both start out empty because the cleanup looks at dataHandle even when a create call failed
    // or was skipped.
    AEAddressDesc target;
    AppleEvent event;
    AEInitializeDesc(&target);
    AEInitializeDesc(&event);
    ProcessSerialNumber system = {0, kSystemProcess};
    OSErr err = AECreateDesc(typeProcessSerialNumber, &system, sizeof system, &target);
    // Each step runs only if the one before succeeded, so the first error is what the caller gets.
    if (err == noErr) err = AECreateAppleEvent(kCoreEventClass, kAERestart, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
    if (err == noErr) err = AESend(&event, nullptr, mode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr);
    if (target.dataHandle) AEDisposeDesc(&target);
    if (event.dataHandle) AEDisposeDesc(&event);
    return err;
}

// Gives each test a fresh bus and makes it the system bus through the environment. fBus is built
// before SetUp and stopped after TearDown, so the variable never outlasts the daemon it names.
class RestartRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_FALSE(fBus.address().empty());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", fBus.address().c_str(), 1);
    }
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    PrivateBus fBus;
};

TEST_F(RestartRequestTest, ReachesLogindWithInteractionAllowed) {
    RecordingLogin1 login1(fBus.address(), nullptr);
    ASSERT_TRUE(login1.ready());
    EXPECT_EQ(SendRestart(), noErr);
    EXPECT_EQ(login1.calls(), 1);
    // Permission to interact travels twice, as Reboot's argument and as a flag on the message; the
    // mode must set both.
    EXPECT_EQ(login1.interactiveArgument(), 1);
    EXPECT_EQ(login1.interactiveFlag(), 1);
}

TEST_F(RestartRequestTest, NeverInteractAsksWithoutInteraction) {
    RecordingLogin1 login1(fBus.address(), nullptr);
    ASSERT_TRUE(login1.ready());
    EXPECT_EQ(SendRestart(kAENoReply | kAENeverInteract), noErr);
    // The recorder starts at -1, so 0 also proves that the call arrived.
    EXPECT_EQ(login1.interactiveArgument(), 0);
    EXPECT_EQ(login1.interactiveFlag(), 0);
}

TEST_F(RestartRequestTest, ARefusalComesBackAsAStatus) {
    // Both authorization errors become the privilege error; another error from the service becomes
    // a plain failure.
    struct Case {
        const char *error;
        OSErr status;
    } cases[] = {
        {SD_BUS_ERROR_ACCESS_DENIED, errAEPrivilegeError},
        {SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED, errAEPrivilegeError},
        {"org.freedesktop.login1.OperationInProgress", errAEEventFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // A new service for each case starts its count at zero; the one before has closed its
        // connection by then, as the name can have one owner.
        RecordingLogin1 login1(fBus.address(), c.error);
        ASSERT_TRUE(login1.ready());
        EXPECT_EQ(SendRestart(), c.status);
        // A refused request is not sent again.
        EXPECT_EQ(login1.calls(), 1);
    }
}

TEST_F(RestartRequestTest, NoServiceOrNoBusIsAStatus) {
    // The bus answers but nobody owns the login1 name, unlike below, where no bus can be reached.
    // The second result also shows that the address is read anew for each request.
    EXPECT_EQ(SendRestart(), errAEEventNotHandled);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(SendRestart(), connectionInvalid);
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
