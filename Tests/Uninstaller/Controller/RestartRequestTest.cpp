// The uninstaller's restart request reaching a recording login1 service on
// a private D-Bus bus started by the test.
#include <Carbon/AppleEvents.h>
#include <UninstallerController.h>

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <stdlib.h>
#include <unistd.h>

#include "PrivateLogin1.h"

using PrivateLogin1::RecordingLogin1;

namespace {

using RestartRequestTest = PrivateLogin1::PrivateSystemBusTest;

// Sends UninstallerRequestRestart to a fake login1 service and checks both what arrives there and
// which status comes back. The fixture supplies the private bus, and each RecordingLogin1 lives on
// it for one scope, answering with success or with the D-Bus error it was given. The last test has
// no service at all, then no bus.
TEST_F(RestartRequestTest, ReachesLogindWithInteractionAllowed) {
    RecordingLogin1 login1(fBus.address(), nullptr);
    ASSERT_TRUE(login1.ready());
    EXPECT_EQ(UninstallerRequestRestart(), noErr);
    EXPECT_EQ(login1.calls(), 1);
    EXPECT_EQ(login1.interactiveArgument(), 1);
    EXPECT_EQ(login1.interactiveFlag(), 1);
}

TEST_F(RestartRequestTest, ARefusalComesBackAsAStatus) {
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
        // A new service for each case starts its call count afresh, so exactly one call is
        // expected each time.
        RecordingLogin1 login1(fBus.address(), c.error);
        ASSERT_TRUE(login1.ready());
        EXPECT_EQ(UninstallerRequestRestart(), c.status);
        EXPECT_EQ(login1.calls(), 1);
    }
}

TEST_F(RestartRequestTest, NoServiceOrNoBusIsAStatus) {
    EXPECT_EQ(UninstallerRequestRestart(), errAEEventNotHandled);
    // With no socket at this path the connection itself fails, which has a status different from
    // that of a bus without the service.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(UninstallerRequestRestart(), connectionInvalid);
}

}  // namespace
