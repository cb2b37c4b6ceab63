// A private folder of test cards for one test: card files card0 .. card7 and
// an ALSA configuration naming each one as `cantortest%d` (the host
// machine's card-name template for tests), in force through
// ALSA_CONFIG_PATH for the test's lifetime and for the programs it starts.
#pragma once
#include <string>
#include <vector>

#include "TestCardState.h"

namespace TestCard {

class TestCardFolder {
public:
    static constexpr int kCards = 8;
    static constexpr const char *kNameTemplate = "cantortest%d";

    TestCardFolder();
    ~TestCardFolder();
    TestCardFolder(const TestCardFolder &) = delete;
    TestCardFolder &operator=(const TestCardFolder &) = delete;

    const std::string &Path() const { return fPath; }
    const std::string &ConfigPath() const { return fConfig; }
    std::string CardPath(int card) const;
    static std::string CardName(int card);  // "cantortest0"

    // A card with the Cantor's three controls as the kernel's USB audio
    // driver gives a class-compliant interface (dB scales included).
    bool AddCantorCard(int card);
    bool AddCard(int card, const std::vector<ControlSetup> &controls);
    static std::vector<ControlSetup> CantorControls();

private:
    std::string fPath;
    std::string fConfig;
    std::string fPreviousConfig;
    bool fHadConfig = false;
};

}  // namespace TestCard
