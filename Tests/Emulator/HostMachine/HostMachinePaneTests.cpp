// The settings pane (offscreen) on the host machine: the daemon under
// umockdev's preload over the tests' ALSA card, the real CantorCS, amixer
// as another ALSA tool. The pane's timers are not waited for: the test calls
// their selectors, one call being one poll.
#include <gtest/gtest.h>

#include "HostMachineHardware.h"
#include "PaneTestSupport.h"
#include "UmockdevPreload.h"

namespace {

// The hardware comes first: the daemon PaneTest starts needs the testbed.
class HostMachinePaneTest : protected CantorTest::HostMachineHardware, public PaneTest {
protected:
    HostMachinePaneTest() : PaneTest(ServeArguments()) {}
    void TearDown() override {
        fService.reset();
        PaneTest::TearDown();
    }
    static bool WaitFor(const std::function<bool()> &done) { return CantorTest::EmulatorFixture::WaitFor(done, std::chrono::seconds(20)); }

    std::unique_ptr<CantorTest::ServiceProcess> fService;
};

}  // namespace

TEST_F(HostMachinePaneTest, ThePaneShowsTheCardsValuesFollowsAmixerWithinOnePollAndSeesTheUnplug) {
    Save(Root(), 20, -160, -320);
    fService = StartCantorCS(fEmulator.Folder(), Root());
    auto path = Plug(2, 0);
    // -10 dB and -20 dB on the controls' 1/4 dB steps from -64 dB.
    ASSERT_TRUE(WaitFor([&] { return Raw(0, "Mic Playback Volume") == 176 && Raw(0, "Speaker Playback Volume") == 216; }))
        << fService->Errors() << fEmulator.Log();
    ASSERT_NE(MakePane(), nullptr);
    EXPECT_EQ(Legend(), "Cantor connected.");
    struct {
        NSSlider *slider;
        double position;
        const char *readout;
    } const shown[] = {{fPane->mInputGainSlider, 20.0, "20 dB"},
                       {fPane->mOutputVolumeSlider, -10.0, "-10.0 dB"},
                       {fPane->mMonitorMixSlider, -20.0, "-20.0 dB"}};
    for (const auto &row : shown) {
        SCOPED_TRACE(row.readout);
        EXPECT_DOUBLE_EQ(row.slider->doubleValue(), row.position);
        EXPECT_EQ(Readout(row.slider), row.readout);
    }

    // Another ALSA tool changes the monitor mix: the next poll shows it (-14 dB)
    // and the pane's write-back leaves the card where that tool put it.
    auto set = Amixer(0, {"cset", "name=Mic Playback Volume", "200"});
    ASSERT_EQ(set.exitStatus, 0) << set.err;
    fPane->TimerUpdateControls();
    EXPECT_DOUBLE_EQ(fPane->mMonitorMixSlider->doubleValue(), -14.0);
    EXPECT_EQ(Readout(fPane->mMonitorMixSlider), "-14.0 dB");
    EXPECT_EQ(SavedValue("Monitor Mix"), -224);
    EXPECT_EQ(Raw(0, "Mic Playback Volume"), 200);
    EXPECT_DOUBLE_EQ(fPane->mOutputVolumeSlider->doubleValue(), -10.0);

    fTestbed.Remove(path);
    ASSERT_TRUE(WaitFor([&] { return fEmulator.Control({"devices"}).out.empty(); })) << fEmulator.Log();
    fPane->MaintainConnectionToDevice();
    EXPECT_EQ(Legend(), "No Cantor is connected.");
}

// The pane's test main, under umockdev's preload.
int main(int argc, char **argv) {
    TestSupport::RestartUnderUmockdevPreload(argv);
    return RunPaneTests(argc, argv);
}
