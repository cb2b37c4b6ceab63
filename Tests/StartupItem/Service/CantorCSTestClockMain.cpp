// CantorCS for the integration tests only: the same service with a clock that
// runs CANTOR_TEST_CLOCK_SCALE times faster (every pause takes that much less
// time; 0: a pause lasts until a stop) and writes one line
// "pause NANOSECONDS" per pause to the file CANTOR_TEST_PAUSE_LOG names, so a
// test counts the service's pauses instead of waiting through them. A stop
// still ends every pause at once. It is never installed.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "ServiceClock.h"
#include "ServiceMain.h"

namespace {

class ScaledRecordingClock : public ServiceClock {
public:
    ScaledRecordingClock(long scale, const char *logPath) : fScale(scale) {
        if (logPath && *logPath) fLog = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    // Time passes `scale` times faster, so that what is measured with it
    // agrees with the shortened pauses.
    std::chrono::nanoseconds Now() override { return fScale > 0 ? ServiceClock::Now() * fScale : ServiceClock::Now(); }
    void SleepFor(std::chrono::nanoseconds duration) override {
        if (fLog >= 0) {
            std::string line = "pause " + std::to_string(duration.count()) + "\n";
            ssize_t written = write(fLog, line.data(), line.size());
            (void)written;
        }
        ServiceClock::SleepFor(duration);
    }

protected:
    std::chrono::nanoseconds RealDuration(std::chrono::nanoseconds duration) override {
        return fScale > 0 ? duration / fScale : std::chrono::nanoseconds(-1);
    }

private:
    long fScale;
    int fLog = -1;
};

}  // namespace

int main(int argc, char **argv) {
    const char *scale = std::getenv("CANTOR_TEST_CLOCK_SCALE");
    static ScaledRecordingClock clock(scale ? std::atol(scale) : 1, std::getenv("CANTOR_TEST_PAUSE_LOG"));
    return ServiceMain(argc, argv, &clock);
}
