/*
 * Runs Delay on a manual clock and checks that pauses and tick count agree.
 */
#include <Carbon/Carbon.h>
#include <Clock/PlatformClock.h>
#include <gtest/gtest.h>

using namespace std::chrono;

TEST(Delay, PausesInTicksThroughTheReplaceableClock) {
    Platform::ManualClock clock;
    Platform::ScopedClock scoped(clock);
    UInt32 start = TickCount();
    unsigned long final = 0;
    Delay(12, &final);  // 200 ms
    Delay(15, nullptr);
    auto pauses = clock.Pauses();
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(pauses[0], milliseconds(200));
    EXPECT_EQ(pauses[1], milliseconds(250));
    // The end tick is read back after the first pause only: start + 12, with 15 more following.
    EXPECT_EQ(final, start + 12u);
    EXPECT_EQ(TickCount(), start + 27u);
}
