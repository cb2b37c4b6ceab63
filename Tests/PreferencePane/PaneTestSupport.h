// One fixture for the pane's tests: a private emulator, a private settings
// folder, the replaced clock (Connect::'s 200 ms pause is recorded, not
// waited), an autorelease pool, and the pane made from the built bundle the
// way the host makes it. Timers are never waited for: tests call their
// selectors (MaintainConnectionToDevice, TimerUpdateControls) directly.
#pragma once
#include <Foundation/NSAutoreleasePool.h>
#include <Clock/PlatformClock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmulatorFixture.h"
#include "SettingsFolderTest.h"
#include "VeltoUsbCantorPreferencePane.h"

// The bundle the build made.
std::string PaneBundlePath();

// The pane tests' main: GoogleTest with one QApplication on the offscreen
// platform, the English texts, the pane's classes registered as the bundle's
// loading would.
int RunPaneTests(int argc, char **argv);

class PaneTest : public SettingsFolderTest {
protected:
    PaneTest() = default;
    // The pane against a daemon started with these `serve` arguments (e.g.
    // the host machine's) instead of the emulated machine.
    explicit PaneTest(std::vector<std::string> serveArguments) : fEmulator(std::move(serveArguments)) {}

    void SetUp() override;
    void TearDown() override;

    // The pane with its main view loaded (mainViewDidLoad has run), shown
    // once (willSelect). Owned by the fixture until DestroyPane.
    VeltoUsbCantorPreferencePane *MakePane(const std::string &bundlePath = PaneBundlePath());
    void DestroyPane();
    // SetProperty calls the emulator logged for a property id, as "value" texts
    // of their second scalar, oldest first.
    std::vector<long long> SetPropertyValues(std::uint64_t device, unsigned propertyId);
    std::string Legend() const;
    // The text of the readout beside a slider ("" when it has none).
    std::string Readout(NSSlider *slider) const;
    // The value in the settings file under the key, or a sentinel.
    long long SavedValue(const char *key);

    CantorTest::EmulatorFixture fEmulator;
    Platform::ManualClock fClock;
    Platform::ScopedClock fScopedClock{fClock};
    NSAutoreleasePool *fPool = nullptr;
    VeltoUsbCantorPreferencePane *fPane = nullptr;
};
