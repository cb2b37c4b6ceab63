/*
 * Checks how a card's mixer carries three values, input gain, output volume and monitor mix,
 * between the driver's units and the controls of a simulated ALSA card. Each fixture test first
 * puts a card into fCards, then opens a mixer on it by name. Results are checked from two sides:
 * through the mixer, and through the card's stored state, which TestCard reads and changes behind
 * the mixer's back. Lines the mixer logs gather in fLog, so a test can demand silence as well as
 * messages. Two plain tests at the end cover the retry schedule for opening a card and the mapping
 * of errno values.
 */
#include <gtest/gtest.h>

#include "CardMixer.h"
#include "CardOpenRetry.h"
#include "EmulatorProtocol.h"
#include "IOReturnOfErrno.h"
#include "ProgramRun.h"
#include "TestCardFolder.h"

using namespace CantorHostMachine;
using TestCard::TestCardFolder;
namespace R = CantorEmulator::IOReturnCodes;

namespace {

// The table text gives no linear range, so the entry keeps the parser's defaults, which
// AControlWithoutADbScaleMapsLinearly depends on. Parse errors are dropped; if the section were
// rejected, at(0) would throw on the empty list.
DeviceTableEntry CantorEntry() {
    std::vector<std::string> errors;
    auto table = ParseDeviceTable("[e4a2:3c17]\nname = Cantor\ninput-gain = Mic Capture Volume\n"
                                  "output-volume = Speaker Playback Volume\nmonitor-mix = Mic Playback Volume\n",
                                  errors);
    return table.entries.at(0);
}

class CardMixerTest : public ::testing::Test {
protected:
    // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns one. The mixer may therefore be null, and callers check it with
    // ASSERT_TRUE before use.
    std::unique_ptr<CardMixer> OpenCard(int card = 0) {
        std::unique_ptr<CardMixer> mixer;
        EXPECT_EQ(CardMixer::Open(TestCardFolder::CardName(card), CantorEntry(), Log(), mixer), 0);
        return mixer;
    }
    LogLine Log() {
        return [this](const std::string &line) { fLog.push_back(line); };
    }
    // A control that is not found gives -9999, which lies outside the control ranges used here, so
    // a comparison fails instead of matching by chance.
    int Raw(const char *control, int card = 0) { return TestCard::ControlValue(fCards.CardPath(card), control).value_or(-9999); }
    TestCard::Card Card(int card = 0) { return TestCard::LoadCard(fCards.CardPath(card)).value(); }
    TestCard::Control ControlNamed(const char *name) {
        auto card = Card();
        for (unsigned i = 0; i < card.controlCount; ++i)
            if (std::string(card.controls[i].name) == name) return card.controls[i];
        ADD_FAILURE() << name;
        return {};
    }
    TestSupport::ProgramOutcome Amixer(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/amixer", "-D", TestCardFolder::CardName(0)});
        return TestSupport::RunProgram(args);
    }

    TestCardFolder fCards;
    std::vector<std::string> fLog;
};

}  // namespace

TEST_F(CardMixerTest, WritesTheThreeValuesInTheControlsOwnUnitsOnEveryChannel) {
    ASSERT_TRUE(fCards.AddCantorCard(0));
    auto mixer = OpenCard();
    ASSERT_TRUE(mixer);
    EXPECT_EQ(mixer->Set(MixerValue::InputGain, 16), R::kSuccess);
    EXPECT_EQ(mixer->Set(MixerValue::OutputVolume, 0), R::kSuccess);
    // Output volume and monitor mix are in 1/16 dB: -656 is -41 dB, and on a scale from -64 dB in
    // 1/4 dB steps that is raw (-41 + 64) * 4 = 92. Input gain is in whole dB, so 16 stays 16 on a
    // 1 dB scale.
    EXPECT_EQ(mixer->Set(MixerValue::MonitorMix, -656), R::kSuccess);
    EXPECT_EQ(Raw("Mic Capture Volume"), 16);
    auto speaker = ControlNamed("Speaker Playback Volume");
    EXPECT_EQ(speaker.values[0], 256);
    EXPECT_EQ(speaker.values[1], 256);
    EXPECT_EQ(Raw("Mic Playback Volume"), 92);
    std::int16_t value = 0;
    EXPECT_EQ(mixer->Get(MixerValue::MonitorMix, value), R::kSuccess);
    EXPECT_EQ(value, -656);
    EXPECT_TRUE(fLog.empty());

    // What any ALSA tool sees, in the control's own units.
    auto shown = Amixer({"cget", "name=Mic Playback Volume"});
    EXPECT_EQ(shown.exitStatus, 0) << shown.err;
    EXPECT_NE(shown.out.find(": values=92"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("dBscale-min=-64.00dB,step=0.25dB"), std::string::npos) << shown.out;
}

TEST_F(CardMixerTest, AValueReadsBackAsLastSetWhileTheControlHoldsWhatThatSetProduced) {
    ASSERT_TRUE(fCards.AddCantorCard(0));
    auto mixer = OpenCard();
    ASSERT_TRUE(mixer);
    std::int16_t value = 0;
    // 5/16 dB lands on the 1/4 dB step: a poller that reads back 4 and
    // writes it again would drift; it reads 5.
    ASSERT_EQ(mixer->Set(MixerValue::OutputVolume, 5), R::kSuccess);
    // 5/16 dB is 0.3125 dB, nearest to the 0.25 dB step, one above 256.
    EXPECT_EQ(Raw("Speaker Playback Volume"), 257);
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(mixer->Get(MixerValue::OutputVolume, value), R::kSuccess);
        EXPECT_EQ(value, 5);
    }
    // Someone else sets the control: its own value, converted.
    auto changed = Amixer({"cset", "name=Speaker Playback Volume", "260"});
    ASSERT_EQ(changed.exitStatus, 0) << changed.err;
    EXPECT_EQ(mixer->Get(MixerValue::OutputVolume, value), R::kSuccess);
    EXPECT_EQ(value, 16);  // +1 dB
    // Back at the step the earlier set produced: that set no longer counts.
    ASSERT_TRUE(TestCard::SetControlValue(fCards.CardPath(0), "Speaker Playback Volume", 257));
    // After 260 was read the mixer no longer answers with the remembered 5, although the raw value
    // fits it again; 257 is converted afresh to 0.25 dB, which is 4 sixteenths.
    EXPECT_EQ(mixer->Get(MixerValue::OutputVolume, value), R::kSuccess);
    EXPECT_EQ(value, 4);
    // Mute reads as the lowest value.
    ASSERT_TRUE(TestCard::SetControlValue(fCards.CardPath(0), "Speaker Playback Volume", 0));
    EXPECT_EQ(mixer->Get(MixerValue::OutputVolume, value), R::kSuccess);
    // Raw 0 would be -64 dB, or -1024, by the scale alone; as the mute step it gives the lowest
    // 16-bit value instead.
    EXPECT_EQ(value, -32768);
}

TEST_F(CardMixerTest, ACardLackingAControlServesTheOtherTwo) {
    auto controls = TestCardFolder::CantorControls();
    // The index relies on the order of CantorControls, where the monitor mix's control is the
    // third.
    controls.erase(controls.begin() + 2);  // no "Mic Playback Volume"
    controls.push_back(TestCard::PlainControl("Mic Capture Switch", 0, 1));
    ASSERT_TRUE(fCards.AddCard(0, controls));
    auto mixer = OpenCard();
    ASSERT_TRUE(mixer);
    // Open succeeds although a control is missing, and reports that once, naming the table key
    // that is lost.
    ASSERT_EQ(fLog.size(), 1u);
    EXPECT_EQ(fLog[0], "card cantortest0: control \"Mic Playback Volume\" does not exist; monitor-mix is not available");
    EXPECT_FALSE(mixer->Has(MixerValue::MonitorMix));
    std::int16_t value = 0;
    EXPECT_EQ(mixer->Get(MixerValue::MonitorMix, value), R::kUnsupported);
    EXPECT_EQ(mixer->Set(MixerValue::MonitorMix, 0), R::kUnsupported);
    EXPECT_EQ(mixer->Set(MixerValue::InputGain, 20), R::kSuccess);
    EXPECT_EQ(Raw("Mic Capture Volume"), 20);
    EXPECT_EQ(mixer->Set(MixerValue::OutputVolume, -656), R::kSuccess);
}

TEST_F(CardMixerTest, AControlWithoutADbScaleMapsLinearly) {
    ASSERT_TRUE(fCards.AddCard(0, {TestCard::PlainControl("Mic Capture Volume", 0, 127),
                                   TestCard::PlainControl("Speaker Playback Volume", 0, 100, 2),
                                   TestCard::PlainControl("Mic Playback Volume", 0, 100)}));
    auto mixer = OpenCard();
    ASSERT_TRUE(mixer);
    EXPECT_EQ(mixer->Set(MixerValue::InputGain, 30), R::kSuccess);
    // 30 dB is halfway through the default 0 to 60 dB: 63.5 of 127, rounded up to 64.
    EXPECT_EQ(Raw("Mic Capture Volume"), 64);
    EXPECT_EQ(mixer->Set(MixerValue::OutputVolume, -464), R::kSuccess);
    // -464 sixteenths is -29 dB, the middle of -64 to +6 dB, hence 50 of 100.
    EXPECT_EQ(Raw("Speaker Playback Volume"), 50);
    ASSERT_TRUE(TestCard::SetControlValue(fCards.CardPath(0), "Mic Playback Volume", 100));
    std::int16_t value = 0;
    EXPECT_EQ(mixer->Get(MixerValue::MonitorMix, value), R::kSuccess);
    // The top of the raw range is +6 dB, or 96 sixteenths.
    EXPECT_EQ(value, 96);
}

TEST_F(CardMixerTest, AlsaErrorsBecomeIOKitResultsWithOneLogLinePerFailingControl) {
    ASSERT_TRUE(fCards.AddCantorCard(0));
    auto mixer = OpenCard();
    ASSERT_TRUE(mixer);
    std::int16_t value = 0;
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::failErrno, EIO));
    // A poller that keeps failing must not fill the log: five failed reads of one control leave
    // one line.
    for (int poll = 0; poll < 5; ++poll) EXPECT_EQ(mixer->Get(MixerValue::InputGain, value), HostReturn::kIOError);
    ASSERT_EQ(fLog.size(), 1u);
    EXPECT_EQ(fLog[0], "card cantortest0: reading control \"Mic Capture Volume\" failed: Input/output error");
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::failErrno, EBUSY));
    EXPECT_EQ(mixer->Set(MixerValue::OutputVolume, 0), HostReturn::kBusy);
    EXPECT_EQ(fLog.size(), 2u);
    // Working again, then failing again: a new line.
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::failErrno, 0));
    EXPECT_EQ(mixer->Get(MixerValue::InputGain, value), R::kSuccess);
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::failErrno, EIO));
    EXPECT_EQ(mixer->Get(MixerValue::InputGain, value), HostReturn::kIOError);
    EXPECT_EQ(fLog.size(), 3u);
}

TEST_F(CardMixerTest, ACardThatWentAwayAnswersNoDeviceWithoutALineEachCall) {
    ASSERT_TRUE(fCards.AddCantorCard(0));
    auto mixer = OpenCard();
    ASSERT_TRUE(mixer);
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::gone, 1));
    // 7 is a marker: a failed Get leaves the caller's value as it was.
    std::int16_t value = 7;
    EXPECT_EQ(mixer->Get(MixerValue::InputGain, value), R::kNoDevice);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(mixer->Set(MixerValue::MonitorMix, 0), R::kNoDevice);
    EXPECT_TRUE(fLog.empty());
}

TEST_F(CardMixerTest, AControlDeviceNotYetAccessibleOpensOnALaterAttempt) {
    ASSERT_TRUE(fCards.AddCantorCard(0));
    // The first two opens are refused and the third succeeds, which is the count checked below.
    // The loop does not ask for NextPause, so it runs without waiting.
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::refuseOpens, 2));
    std::unique_ptr<CardMixer> mixer;
    CardOpenRetry retry;
    int error = 0;
    while (retry.Attempt()) {
        error = CardMixer::Open(TestCardFolder::CardName(0), CantorEntry(), Log(), mixer);
        if (error == 0 || !CardOpenRetry::Retryable(error)) break;
        EXPECT_EQ(error, -EACCES);
    }
    EXPECT_EQ(error, 0);
    EXPECT_EQ(retry.Attempts(), 3u);
    ASSERT_TRUE(mixer);
    EXPECT_EQ(mixer->Set(MixerValue::InputGain, 16), R::kSuccess);

    // No card at that number at all (yet): also worth another attempt.
    std::unique_ptr<CardMixer> none;
    error = CardMixer::Open(TestCardFolder::CardName(5), CantorEntry(), Log(), none);
    EXPECT_TRUE(CardOpenRetry::Retryable(error)) << error;
    EXPECT_FALSE(none);
    // A card that went away is not.
    ASSERT_TRUE(TestCard::SetCardField(fCards.CardPath(0), &TestCard::Card::gone, 1));
    error = CardMixer::Open(TestCardFolder::CardName(0), CantorEntry(), Log(), none);
    EXPECT_EQ(error, -ENODEV);
    EXPECT_FALSE(CardOpenRetry::Retryable(error));
}

TEST(CardOpenRetry, PausesGrowToABoundAndTheAttemptsEnd) {
    CardOpenRetry retry;
    std::vector<long> pauses;
    while (retry.Attempt())
        if (auto pause = retry.NextPause()) pauses.push_back(static_cast<long>(pause->count()));
    EXPECT_EQ(retry.Attempts(), CardOpenRetry::kMaxAttempts);
    // Each pause doubles from 50 up to 1600 and then stays there. Twelve attempts have eleven
    // pauses between them: after the last one NextPause is empty, so the loop adds nothing and
    // Attempt then ends it.
    EXPECT_EQ(pauses, (std::vector<long>{50, 100, 200, 400, 800, 1600, 1600, 1600, 1600, 1600, 1600}));
    EXPECT_FALSE(retry.NextPause());
    EXPECT_FALSE(retry.Attempt());
}

TEST(IOReturnOfErrno, MapsTheErrorsTheKernelAndAlsaLibReport) {
    // ENODEV appears with both signs because both must map alike: ALSA functions return negative
    // codes, while errno itself is positive. EXDEV shows a code with no closer result, which
    // becomes the general kError.
    struct Case {
        int error;
        std::int32_t result;
    } cases[] = {{0, R::kSuccess},
                 {-ENODEV, R::kNoDevice},
                 {ENODEV, R::kNoDevice},
                 {-ENOENT, R::kNoDevice},
                 {-EACCES, HostReturn::kNotPrivileged},
                 {-EPERM, HostReturn::kNotPrivileged},
                 {-EBUSY, HostReturn::kBusy},
                 {-EINVAL, R::kBadArgument},
                 {-EIO, HostReturn::kIOError},
                 {-ENOMEM, R::kNoMemory},
                 {-ETIMEDOUT, HostReturn::kTimeout},
                 {-EAGAIN, R::kNotReady},
                 {-ENOTTY, R::kUnsupported},
                 {-EXDEV, R::kError}};
    for (const auto &c : cases) EXPECT_EQ(IOReturnOfErrno(c.error), c.result) << c.error;
}
