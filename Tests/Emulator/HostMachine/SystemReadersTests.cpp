// The host machine's small readers of the system: the USB audio driver's
// presence and the streaming sample rate, each under a root folder of the test's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "DriverPresence.h"
#include "StreamRate.h"

using namespace CantorHostMachine;
namespace fs = std::filesystem;

namespace {

// A temporary root that stands for "/" or "/proc" and is removed with its contents when the object
// goes out of scope.
class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/cantor-host-root-XXXXXX";
        fPath = mkdtemp(pattern);
    }
    ~Folder() {
        // With an error code, remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(fPath, ignored);
    }
    void Write(const std::string &relative, const std::string &text) const {
        fs::create_directories((fs::path(fPath) / relative).parent_path());
        // An existing file is overwritten, which lets a test change a state step by step. The
        // stream is a temporary, so the text is flushed and the file closed before the next
        // statement reads it.
        std::ofstream(fs::path(fPath) / relative) << text;
    }
    const std::string &Path() const { return fPath; }

private:
    std::string fPath;
};

}  // namespace

// Every case has a fresh root with at most one file, and the kernel release is passed in, so the
// running kernel has no influence. In modules.dep the driver counts only as the name before the
// colon, and only in the folder of the given release.
TEST(DriverPresence, TheUsbAudioDriverCountsWhenLoadedOrPresentAsAModule) {
    struct Case {
        const char *what;
        const char *file;
        const char *text;
        bool available;
    } cases[] = {
        {"nothing", nullptr, nullptr, false},
        {"loaded", "sys/module/snd_usb_audio/refcnt", "0\n", true},
        {"a module", "lib/modules/6.1.0-test/modules.dep",
         "kernel/sound/core/snd.ko.xz:\nkernel/sound/usb/snd-usb-audio.ko.xz: kernel/sound/usb/snd-usbmidi-lib.ko.xz\n", true},
        {"built in", "lib/modules/6.1.0-test/modules.builtin", "kernel/sound/usb/snd-usb-audio.ko\n", true},
        {"only named as another's dependency", "lib/modules/6.1.0-test/modules.dep",
         "kernel/sound/usb/snd-usb-caiaq.ko: kernel/sound/usb/snd-usb-audio.ko\n", false},
        {"a module of another kernel", "lib/modules/5.10.0-old/modules.dep", "kernel/sound/usb/snd-usb-audio.ko:\n", false},
        {"a similar name", "lib/modules/6.1.0-test/modules.dep", "kernel/sound/usb/snd-usb-audiox.ko:\n", false},
    };
    for (const auto &c : cases) {
        Folder root;
        // The first case has no file: its root stays empty.
        if (c.file) root.Write(c.file, c.text);
        EXPECT_EQ(UsbAudioDriverAvailable(root.Path(), "6.1.0-test"), c.available) << c.what;
    }
}

// The steps build on one another in a single folder: each changes one part of the state and keeps
// the rest, so their order matters.
TEST(StreamRate, TheRateOfARunningSubstreamPlaybackFirstElseZero) {
    const std::string running = "state: RUNNING\nowner_pid   : 812\n";
    const std::string params = "access: MMAP_INTERLEAVED\nformat: S24_3LE\nchannels: 2\nrate: %s (%s/1)\nperiod_size: 48\n";
    auto hw = [&](const char *rate) {
        std::string text = params;
        // Each replace takes the first "%s" left, so two calls fill both places: "44100" gives
        // "rate: 44100 (44100/1)".
        text.replace(text.find("%s"), 2, rate);
        text.replace(text.find("%s"), 2, rate);
        return text;
    };
    Folder proc;
    EXPECT_EQ(StreamingSampleRate(proc.Path(), 0), 0u) << "no card";
    proc.Write("asound/card0/pcm0p/sub0/status", "closed\n");
    proc.Write("asound/card0/pcm0p/sub0/hw_params", "closed\n");
    // An entry beside sub0 that is not a substream.
    proc.Write("asound/card0/pcm0p/info", "card: 0\n");
    EXPECT_EQ(StreamingSampleRate(proc.Path(), 0), 0u) << "closed";
    proc.Write("asound/card0/pcm0c/sub0/status", running);
    proc.Write("asound/card0/pcm0c/sub0/hw_params", hw("44100"));
    EXPECT_EQ(StreamingSampleRate(proc.Path(), 0), 44100u) << "capture only";
    proc.Write("asound/card0/pcm0p/sub0/status", running);
    proc.Write("asound/card0/pcm0p/sub0/hw_params", hw("96000"));
    EXPECT_EQ(StreamingSampleRate(proc.Path(), 0), 96000u) << "playback first";
    // hw_params still says 96000, but the state is no longer RUNNING, so the answer falls back to
    // the running capture at 44100.
    proc.Write("asound/card0/pcm0p/sub0/status", "state: PREPARED\n");
    EXPECT_EQ(StreamingSampleRate(proc.Path(), 0), 44100u) << "prepared is not streaming";
    // The capture is still RUNNING, but its rate is not a number, so the result is 0 and not the
    // earlier 44100.
    proc.Write("asound/card0/pcm0c/sub0/hw_params", "rate: fast\n");
    EXPECT_EQ(StreamingSampleRate(proc.Path(), 0), 0u) << "garbage";
    // Card 1 has no folder here; what card 0 holds must not answer for it.
    EXPECT_EQ(StreamingSampleRate(proc.Path(), 1), 0u) << "another card";
}

