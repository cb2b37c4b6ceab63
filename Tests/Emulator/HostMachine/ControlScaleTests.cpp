/*
 * Checks the conversion between the driver's mixer units and a control's raw steps, in both
 * directions, without any card. The helpers build the ALSA TLV words and table ranges that a
 * ControlScale is made from. A scale with usable dB data follows that data, and one without it
 * spreads its raw range evenly over the table's range. Input gain is in whole dB, the other two
 * values in 1/16 dB.
 */
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "ControlScale.h"

using namespace CantorHostMachine;

namespace {

// The words follow ALSA's TLV layout: type, payload length in bytes (two 4-byte words), the
// minimum in 1/100 dB, then the step in the low 16 bits with the mute flag at 0x10000. A negative
// minimum keeps its two's complement bits through the cast: -6400 becomes 0xFFFFE700.
std::vector<unsigned> DbScale(int minCentiDb, int stepCentiDb, bool mute) {
    return {SND_CTL_TLVT_DB_SCALE, 8, static_cast<unsigned>(minCentiDb),
            (static_cast<unsigned>(stepCentiDb) & 0xffff) | (mute ? 0x10000u : 0u)};
}

std::vector<unsigned> DbMinMax(int minCentiDb, int maxCentiDb) {
    return {SND_CTL_TLVT_DB_MINMAX, 8, static_cast<unsigned>(minCentiDb), static_cast<unsigned>(maxCentiDb)};
}

ControlSpec Linear(long low, long high) {
    ControlSpec spec;
    spec.name = "X";
    spec.linearLowCentiDb = low;
    spec.linearHighCentiDb = high;
    return spec;
}

// This range is also passed with the dB scales, where it must have no effect.
const ControlSpec kPaneRange = Linear(-6400, 600);

}  // namespace

TEST(ControlScale, ConvertsThroughTheControlsDbScaleToTheNearestStepClamped) {
    // In the min-max row, -160 is -10 dB, a third of the way from -20 to 10 dB, so raw 10 of 30.
    // With mute, -1024 (-64 dB) falls on the mute step 0, while -1020 (-63.75 dB) is the first
    // audible step, 1.
    struct Case {
        const char *what;
        MixerValue value;
        long min, max;
        std::vector<unsigned> tlv;
        std::int16_t driver;
        long raw;
    } cases[] = {
        {"gain 16 dB on 1 dB steps", MixerValue::InputGain, 0, 60, DbScale(0, 100, false), 16, 16},
        {"gain above the range", MixerValue::InputGain, 0, 60, DbScale(0, 100, false), 70, 60},
        {"gain below the range", MixerValue::InputGain, 0, 60, DbScale(0, 100, false), -5, 0},
        {"gain on 1/2 dB steps", MixerValue::InputGain, 0, 120, DbScale(0, 50, false), 16, 32},
        {"-41 dB on 1/4 dB steps", MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), -656, 92},
        {"0 dB", MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), 0, 256},
        {"+6 dB, the top", MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), 96, 280},
        {"above the top", MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), 200, 280},
        {"1/16 dB rounds to 0 dB", MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), 1, 256},
        {"3/16 dB rounds to 1/4 dB", MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), 3, 257},
        {"below the quietest step is mute", MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), -1024, 0},
        {"the quietest step itself", MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), -1020, 1},
        {"without mute, below is the lowest", MixerValue::MonitorMix, 0, 280, DbScale(-6400, 25, false), -2000, 0},
        {"a min-max scale", MixerValue::MonitorMix, 0, 30, DbMinMax(-2000, 1000), -160, 10},
        {"a range not starting at 0", MixerValue::MonitorMix, -100, 100, DbScale(-5000, 50, false), 0, 0},
    };
    for (const auto &c : cases) {
        ControlScale scale(c.value, c.min, c.max, c.tlv, kPaneRange);
        EXPECT_TRUE(scale.HasDb()) << c.what;
        EXPECT_EQ(scale.RawOf(c.driver), c.raw) << c.what;
    }
}

TEST(ControlScale, ReadsBackInTheDriversUnitsMuteBeingTheLowest) {
    ControlScale speaker(MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), kPaneRange);
    EXPECT_EQ(speaker.DriverOf(92), -656);
    EXPECT_EQ(speaker.DriverOf(256), 0);
    EXPECT_EQ(speaker.DriverOf(257), 4);  // 0.25 dB
    EXPECT_EQ(speaker.DriverOf(0), -32768);
    EXPECT_EQ(speaker.DriverOf(900), 96);  // a raw value out of range is clamped first
    ControlScale gain(MixerValue::InputGain, 0, 120, DbScale(0, 50, false), kPaneRange);
    EXPECT_EQ(gain.DriverOf(33), 17);  // 16.5 dB rounds to whole dB
    EXPECT_EQ(gain.DriverOf(31), 16);
}

TEST(ControlScale, EveryStepOfAFinerDriverUnitComesBackToItself) {
    ControlScale speaker(MixerValue::OutputVolume, 0, 280, DbScale(-6400, 25, true), kPaneRange);
    // A raw step is four driver units here, so rounding cannot merge two steps; raw 0 comes back
    // through the mute value. With 1/2 dB gain steps this would fail: 33 reads as 17 dB, which is
    // raw 34.
    for (long raw = 0; raw <= 280; ++raw) EXPECT_EQ(speaker.RawOf(speaker.DriverOf(raw)), raw) << raw;
    ControlScale gain(MixerValue::InputGain, 0, 60, DbScale(0, 100, false), kPaneRange);
    for (long raw = 0; raw <= 60; ++raw) EXPECT_EQ(gain.RawOf(gain.DriverOf(raw)), raw) << raw;
}

TEST(ControlScale, AControlWithoutDbInformationMapsLinearlyOverTheTablesRange) {
    for (const auto &tlv : {std::vector<unsigned>{}, std::vector<unsigned>{0x1234, 4, 7}}) {
        ControlScale volume(MixerValue::OutputVolume, 0, 100, tlv, kPaneRange);
        EXPECT_FALSE(volume.HasDb());
        EXPECT_EQ(volume.RawOf(-1024), 0);
        EXPECT_EQ(volume.RawOf(96), 100);
        EXPECT_EQ(volume.RawOf(-464), 50);  // -29 dB, the middle
        EXPECT_EQ(volume.RawOf(-2000), 0);
        EXPECT_EQ(volume.RawOf(500), 100);
        EXPECT_EQ(volume.DriverOf(50), -464);
        // Without dB data raw 0 is not taken as mute: it is -64 dB, or -1024, not -32768.
        EXPECT_EQ(volume.DriverOf(0), -1024);
    }
    ControlScale gain(MixerValue::InputGain, 0, 127, {}, Linear(0, 6000));
    EXPECT_EQ(gain.RawOf(30), 64);  // 63.5 rounds up
    EXPECT_EQ(gain.DriverOf(127), 60);
    // With equal limits there is no span to spread over, and the gain gives the single raw value
    // 5.
    ControlScale single(MixerValue::InputGain, 5, 5, {}, Linear(0, 6000));
    EXPECT_EQ(single.RawOf(30), 5);
}
