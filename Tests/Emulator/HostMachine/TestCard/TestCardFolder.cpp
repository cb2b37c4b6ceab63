#include "TestCardFolder.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace TestCard {

TestCardFolder::TestCardFolder() {
    char pattern[] = "/tmp/cantor-test-cards-XXXXXX";
    char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    fPath = made ? made : "";
    fConfig = fPath + "/alsa.conf";
    std::ofstream config(fConfig);
    config << "# The tests' cards: an external control plugin over a card file each.\n"
           << "ctl_type.cantor_test_card { lib \"" << CANTOR_TEST_CARD_PLUGIN << "\" }\n";
    for (int card = 0; card < kCards; ++card)
        config << "ctl." << CardName(card) << " { type cantor_test_card state \"" << CardPath(card) << "\" }\n";
    config.close();
    EXPECT_TRUE(config.good());
    if (const char *previous = getenv("ALSA_CONFIG_PATH")) {
        fHadConfig = true;
        fPreviousConfig = previous;
    }
    setenv("ALSA_CONFIG_PATH", fConfig.c_str(), 1);
}

TestCardFolder::~TestCardFolder() {
    if (fHadConfig)
        setenv("ALSA_CONFIG_PATH", fPreviousConfig.c_str(), 1);
    else
        unsetenv("ALSA_CONFIG_PATH");
    // alsa-lib keeps the configuration it read until told to let it go.
    snd_config_update_free_global();
    std::error_code ignored;
    if (!fPath.empty()) std::filesystem::remove_all(fPath, ignored);
}

std::string TestCardFolder::CardPath(int card) const { return fPath + "/card" + std::to_string(card); }

std::string TestCardFolder::CardName(int card) { return "cantortest" + std::to_string(card); }

std::vector<ControlSetup> TestCardFolder::CantorControls() {
    // As a class-compliant interface reports them: capture gain 0 to +60 dB
    // in 1 dB steps, playback and monitor -64 to +6 dB in 1/4 dB steps, the
    // playback control's lowest step meaning mute.
    return {
        DbControl("Mic Capture Volume", 0, 60, 0, 100),
        DbControl("Speaker Playback Volume", 0, 280, -6400, 25, true, 2),
        DbControl("Mic Playback Volume", 0, 280, -6400, 25),
    };
}

bool TestCardFolder::AddCantorCard(int card) { return AddCard(card, CantorControls()); }

bool TestCardFolder::AddCard(int card, const std::vector<ControlSetup> &controls) {
    return CreateCard(CardPath(card), controls);
}

}  // namespace TestCard
