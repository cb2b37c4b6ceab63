// CantorCS for the integration tests only: the same service with a clock that
// divides every pause by CANTOR_TEST_CLOCK_SCALE and writes one line
// "pause NANOSECONDS" per pause to the file CANTOR_TEST_PAUSE_LOG names, so a
// test counts the service's pauses instead of waiting through them. It is
// never installed.
#include <Clock/PlatformClock.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "ServiceMain.h"

namespace {

class ScaledRecordingClock : public Platform::Clock {
public:
    ScaledRecordingClock(long scale, const char *logPath) : fScale(scale > 0 ? scale : 1) {
        if (logPath && *logPath) fLog = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    std::chrono::nanoseconds Now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    void SleepFor(std::chrono::nanoseconds duration) override {
        if (fLog >= 0) {
            std::string line = "pause " + std::to_string(duration.count()) + "\n";
            ssize_t written = write(fLog, line.data(), line.size());
            (void)written;
        }
        std::this_thread::sleep_for(duration / fScale);
    }

private:
    long fScale;
    int fLog = -1;
};

}  // namespace

int main(int argc, char **argv) {
    const char *scale = std::getenv("CANTOR_TEST_CLOCK_SCALE");
    static ScaledRecordingClock clock(scale ? std::atol(scale) : 1, std::getenv("CANTOR_TEST_PAUSE_LOG"));
    Platform::SetClock(&clock);
    return ServiceMain(argc, argv);
}
