// The main job's step on the host machine: the same CantorCS over a
// simulated USB device and sound card (a umockdev testbed and the tests'
// ALSA card), with amixer showing the restored values as any ALSA tool
// sees them. Prints what happens; exit status 0 when the values arrived.
//
//   host-machine-story    (CANTOR_FOLDER_ROOT: the settings folder, with the saved values)
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "EmulatorFixture.h"
#include "ProgramRun.h"
#include "ServiceProcess.h"
#include "TestCardFolder.h"
#include "UmockdevPreload.h"
#include "UsbTestbed.h"

namespace {

// The testbed and the cards are declared before the daemon and CantorCS, so they exist when those
// start and are destroyed after them. A failed restore does not end the story early: it still
// prints the mixer, unplugs the device and stops the service.
int Story() {
    TestSupport::UsbTestbed testbed;
    TestCard::TestCardFolder cards;
    // This folder makes the kernel's USB audio driver count as loaded.
    std::filesystem::create_directories(testbed.Root() + "/sys/module/snd_usb_audio");
    CantorTest::EmulatorFixture machine({"--machine", "host", "--card-name", TestCard::TestCardFolder::kNameTemplate,
                                         "--proc-root", cards.Path(), "--device-table", CANTOR_DEVICE_TABLE});
    std::printf("   The host machine serves on %s: devices from udev (a simulated USB bus), the Cantor's\n"
                "   card through alsa-lib (the card \"%s\" of an ALSA external control plugin).\n",
                machine.SocketPath().c_str(), TestCard::TestCardFolder::CardName(0).c_str());
    const char *settings = getenv("CANTOR_FOLDER_ROOT");
    // The empty LD_PRELOAD keeps umockdev's preload, which this process runs under, out of
    // CantorCS. A missing settings variable is passed on as an empty string, since a std::string
    // cannot be built from null.
    CantorTest::ServiceProcess service(machine.Folder(), CantorTest::CantorCSPath(), {},
                                       {std::string("CANTOR_FOLDER_ROOT=") + (settings ? settings : ""), "LD_PRELOAD="});
    std::printf("   CantorCS is running as process %d, unchanged, against that machine.\n", static_cast<int>(service.Pid()));

    // The order matters: the ALSA card is there first, the USB device appears unbound, its card
    // entry is added, and only then is it bound. The daemon therefore finds the card in place once
    // the binding is announced.
    cards.AddCantorCard(0);
    TestSupport::TestUsbDevice cantor;
    cantor.bound = false;
    auto path = testbed.AddUsbDevice(cantor);
    testbed.AddCard(path, 0);
    testbed.Bind(path);
    std::printf("   A Cantor is plugged in (USB %s, bus 1 port 2) and the kernel's USB audio driver binds card 0.\n",
                cantor.sysname.c_str());
    bool restored = CantorTest::EmulatorFixture::WaitFor(
        [&] {
            // Looks for a recorded call with selector 1002 that returned 0. The spaces around both
            // fields keep a longer number, such as 10021, from matching.
            for (const auto &line : machine.Calls(0, "call"))
                if (line.find(" selector=1002 ") != std::string::npos && line.find(" result=0x00000000 ") != std::string::npos)
                    return true;
            return false;
        },
        std::chrono::seconds(10));
    std::printf("   %s\n", restored ? "CantorCS connected to the driver and wrote the saved values into the card."
                                     : "The saved values did not arrive.");
    std::printf("   The machine's driver reads: %s", machine.Control({"mixer", "1"}).out.c_str());
    std::printf("   amixer -D %s contents (the controls in their own units):\n", TestCard::TestCardFolder::CardName(0).c_str());
    // amixer runs without the preload too, as a separate ALSA tool would.
    auto shown = TestSupport::RunProgram({"/usr/bin/amixer", "-D", TestCard::TestCardFolder::CardName(0), "contents"},
                                         {{"LD_PRELOAD", ""}});
    std::istringstream lines(shown.out);
    for (std::string line; std::getline(lines, line);) std::printf("     %s\n", line.c_str());
    testbed.Remove(path);
    // The result is not kept, because the line printed next asks for the devices again and says
    // "still" if the wait ran out.
    CantorTest::EmulatorFixture::WaitFor([&] { return machine.Control({"devices"}).out.empty(); });
    std::printf("   The Cantor is unplugged: the machine has %s devices.\n",
                machine.Control({"devices"}).out.empty() ? "no" : "still");
    // The service is stopped and waited for while the machine it talks to is still running.
    service.Interrupt();
    service.WaitForExit();
    // Only the restore decides the exit status; the unplug is printed but not counted.
    return restored ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // This comes before anything else because the dynamic loader reads LD_PRELOAD only when a
    // program starts, so the process has to be started anew to get it.
    TestSupport::RestartUnderUmockdevPreload(argv);
    (void)argc;
    return Story();
}
