// Shared by the driver-link tests of both builds.
#pragma once
#include <Clock/PlatformClock.h>
#include <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "EmulatorFixture.h"
#include "IOKitTestSupport.h"

// Test suites carry the build in their names, so the two builds' tests are
// told apart in the test run (DeviceEntry32.*, DeviceEntry64.*).
#if CANTOR_USERCLIENT_32BIT_CALLS
#define BUILD_SUITE(name) name##32
#else
#define BUILD_SUITE(name) name##64
#endif
// Expands BUILD_SUITE(...) before the suite name is pasted into identifiers.
#define BUILD_INSTANTIATE_TEST_SUITE_P(prefix, suite, ...) INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)

namespace DriverLinkTest {

// A scalar as the emulator's call log prints it for this build.
inline std::string Scalar(std::uint32_t value) {
    char text[24];
#if CANTOR_USERCLIENT_32BIT_CALLS
    std::snprintf(text, sizeof text, "0x%08x", value);
#else
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
#endif
    return text;
}

inline const char *ScalarEntryPoint() {
#if CANTOR_USERCLIENT_32BIT_CALLS
    return "IOConnectMethodScalarIScalarO";
#else
    return "IOConnectCallScalarMethod";
#endif
}

inline bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Lines of the call log for one selector.
inline std::vector<std::string> CallsOf(CantorTest::EmulatorFixture &emulator, std::uint64_t device, int selector) {
    std::vector<std::string> lines;
    for (const std::string &line : emulator.Calls(device, "call"))
        if (Contains(line, "selector=" + std::to_string(selector) + " ")) lines.push_back(line);
    return lines;
}

// A private emulator and a clock that records the pauses instead of taking them.
class DriverLink : public ::testing::Test {
protected:
    CantorTest::EmulatorFixture emulator;
    Platform::ManualClock clock;
    Platform::ScopedClock scopedClock{clock};
};

}  // namespace DriverLinkTest
