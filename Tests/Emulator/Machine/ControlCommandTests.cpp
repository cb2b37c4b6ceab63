// The control command as scripts use it: outputs, errors and exit codes.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "ControlCommand.h"
#include "EmulatedDevices.h"
#include "EmulatorFixture.h"
#include "EmulatorTestClient.h"
#include "ProgramRun.h"

using namespace CantorTest;

namespace {

// Checks the exact output, error line and exit code of control commands, at three levels. Tests on
// this fixture drive its emulator, which listens on a socket, through in-test calls such as
// Control and Check or by running the real executable. The ControlReplyTest cases build a machine
// inside the test process and call RunControl directly, so they can choose the caller's account,
// its buffer count and the source of devices. Exit code 2 marks a command that is malformed, 1 a
// well-formed one that is refused or fails. Device and entry ids are handed out in sequence, so
// the order of plugs fixes the literal numbers expected.
class ControlCommandTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so a test starts without devices and
    // its first plug gets id 1.
    EmulatorFixture emulator;
};

}  // namespace

// One device is plugged first, so id 1 is valid and a case naming it fails for its other
// arguments, while 7 is a well-formed id that no device has. That is why "unplug 7" exits with 1
// but "unplug 0" with 2: ids start at 1, so 0 is rejected as text. A fault given without "="
// reports an empty value, hence the two spaces in the messages for destroy-plugin and
// hold-open-attempts.
TEST_F(ControlCommandTest, BadInputGivesOneLineAndNonZeroExit) {
    emulator.Plug();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        // Holds the message without the "cantor-emulator: " prefix and the final newline, which
        // the loop adds before comparing.
        std::string err;
    } cases[] = {
        {{"frobnicate"}, 2, "unknown command frobnicate (try: cantor-emulator help)"},
        {{"unplug"}, 2, "unplug: missing device id"},
        {{"unplug", "x"}, 2, "unplug: bad device id: x"},
        {{"unplug", "0"}, 2, "unplug: bad device id: 0"},
        {{"unplug", "7"}, 1, "unknown device id 7"},
        {{"mixer", "7"}, 1, "unknown device id 7"},
        {{"calls", "7"}, 1, "unknown device id 7"},
        {{"mixer", "1", "2"}, 2, "mixer: unexpected argument 2"},
        {{"plug", "--vendor", "0x10000"}, 2, "plug: bad value for --vendor: 0x10000"},
        {{"plug", "--product", "-1"}, 2, "plug: bad value for --product: -1"},
        {{"plug", "--rate"}, 2, "plug: option --rate needs a value"},
        {{"plug", "--driver", "Primary"}, 2, "plug: bad value for --driver: Primary"},
        {{"plug", "--colour", "red"}, 2, "plug: unknown option --colour"},
        {{"plug", "--driver", "none", "--driver-type", "x"}, 2, "plug: --driver-type needs a driver (not --driver none)"},
        {{"set", "1"}, 2, "set: nothing to set (KEY=VALUE: input-gain, output-volume, monitor-mix, rate, firmware)"},
        {{"set", "1", "input-gain"}, 2, "set: expected KEY=VALUE, got input-gain"},
        {{"set", "1", "input-gain=32768"}, 2, "set: bad value for input-gain: 32768 (-32768 to 32767)"},
        {{"set", "1", "monitor-mix=1x"}, 2, "set: bad value for monitor-mix: 1x (-32768 to 32767)"},
        {{"set", "1", "rate=-5"}, 2, "set: bad value for rate: -5"},
        {{"set", "1", "volume=3"}, 2, "set: unknown key volume (input-gain, output-volume, monitor-mix, rate, firmware)"},
        {{"fault", "1"}, 2, "fault: missing fault name"},
        {{"fault", "1", "queue-size=8"}, 2, "fault: bad value for queue-size: 8 (16 to 16777216 bytes)"},
        {{"fault", "1", "post-entry=123"}, 2, "fault: bad value for post-entry: 123 (hex bytes, e.g. 01000000)"},
        {{"fault", "1", "post-entry=zz"}, 2, "fault: bad value for post-entry: zz (hex bytes, e.g. 01000000)"},
        {{"fault", "1", "hold-open=soon"}, 2, "fault: bad value for hold-open: soon (seconds, 0 to 86400)"},
        {{"fault", "1", "hold-open=-1"}, 2, "fault: bad value for hold-open: -1 (seconds, 0 to 86400)"},
        {{"fault", "1", "after-reenumerate=maybe"}, 2, "fault: bad value for after-reenumerate: maybe (primary, other or none)"},
        {{"fault", "1", "destroy-plugin"}, 2,
         "fault: bad value for destroy-plugin:  (no-device, not-open, error or an IOKit code)"},
        {{"fault", "1", "refuse-open=0"}, 2, "fault: bad value for refuse-open: 0 (an IOKit code)"},
        {{"fault", "1", "hold-open-attempts"}, 2, "fault: bad value for hold-open-attempts:  (a count, 0 to 1000000)"},
    };
    for (const auto &c : cases) {
        auto result = emulator.Control(c.args);
        std::string command;
        for (const auto &a : c.args) command += " " + a;
        EXPECT_EQ(result.exitCode, c.exitCode) << command;
        EXPECT_EQ(result.err, "cantor-emulator: " + c.err + "\n") << command;
        // Errors go to stderr alone, so a script that captures stdout gets nothing it could
        // mistake for a result.
        EXPECT_EQ(result.out, "") << command;
    }
    // A refused command changes nothing, not even its valid parts.
    EXPECT_EQ(emulator.Control({"set", "1", "input-gain=5", "output-volume=x"}).exitCode, 2);
    // The valid input-gain=5 stands before the bad output-volume=x, so a command that applied keys
    // while still parsing would leave 5 here instead of 0.
    EXPECT_EQ(emulator.GetMixer(1).inputGain, 0);
}

// Follows three devices from plug to unplug and reads them back through devices, state, mixer and
// calls.
TEST_F(ControlCommandTest, PlugUnplugAndReadBack) {
    EXPECT_EQ(emulator.Check({"plug"}), "1\n");
    // Numbers are taken in hex or decimal, and options as "--key value" or "--key=value": 4660
    // must come back as product 0x1234, and --driver=none as driver-type=none.
    EXPECT_EQ(emulator.Check({"plug", "--vendor", "0x046d", "--product", "4660", "--location", "0x1a100000",
                              "--bcd", "0x0110", "--driver=none"}),
              "2\n");
    EXPECT_EQ(emulator.Check({"plug", "--driver-type", "primary", "--firmware", "0x0203", "--rate", "44100"}), "3\n");
    // Entry ids count the whole registry tree, not devices. Device 1 takes entry 2 and its driver,
    // user client and audio device take 3 to 5, so device 2 starts at 6; having no driver it uses
    // one entry, and device 3 gets 7. The default location ends in the device id (0x14100001,
    // 0x14100003), and the driver type keeps its case.
    EXPECT_EQ(emulator.Check({"devices"}),
              "1 vendor=0xe4a2 product=0x3c17 location=0x14100001 bcd=0x0102 entry=2 driver-type=\"Primary\"\n"
              "2 vendor=0x046d product=0x1234 location=0x1a100000 bcd=0x0110 entry=6 driver-type=none\n"
              "3 vendor=0xe4a2 product=0x3c17 location=0x14100003 bcd=0x0102 entry=7 driver-type=\"primary\"\n");
    EXPECT_EQ(emulator.Check({"state", "3"}), "firmware=0x0203 rate=44100 connections=0 open=no entry=7 driver-type=\"primary\"\n");
    EXPECT_EQ(emulator.Check({"mixer", "1"}), "input-gain=0 output-volume=0 monitor-mix=0\n");
    emulator.Set(1, {"input-gain=16", "output-volume=0x10", "monitor-mix=-656", "rate=48000", "firmware=0x0300"});
    EXPECT_EQ(emulator.Check({"mixer", "1"}), "input-gain=16 output-volume=16 monitor-mix=-656\n");
    // The first 27 characters are "firmware=0x0300 rate=48000 ", with the closing space, so a
    // longer rate such as 480000 would not pass.
    EXPECT_EQ(emulator.Check({"state", "1"}).substr(0, 27), "firmware=0x0300 rate=48000 ");
    emulator.Unplug(2);
    // An unplugged id stays known: a second unplug says "already unplugged" and exits with 1, a
    // different error from the "unknown device id" of a number not yet handed out.
    auto again = emulator.Control({"unplug", "2"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "cantor-emulator: device 2 is already unplugged\n");
    EXPECT_EQ(emulator.Control({"mixer", "2"}).err, "cantor-emulator: device 2 is unplugged\n");
    EXPECT_EQ(emulator.Control({"calls", "2"}).exitCode, 0);  // the log outlives the device
    EXPECT_EQ(emulator.Check({"devices"}).find("2 vendor"), std::string::npos);
}

// Indentation shows the depth: the user client hangs below the driver, while the audio device sits
// beside the driver, directly below the USB device.
TEST_F(ControlCommandTest, TreeListsClassesAndProperties) {
    emulator.Plug({.bcd = 0x0110});
    // Properties print in decimal where the devices command prints hex: 58530 is 0xe4a2, 15383 is
    // 0x3c17, 272 is the 0x0110 given above, and 336592897 is location 0x14100001.
    EXPECT_EQ(emulator.Tree(),
              "IOUSBDevice id=2 device=1 conforms=IOService,IORegistryEntry\n"
              "    \"IOClass\" = \"IOUSBDevice\"\n"
              "    \"idVendor\" = 58530\n"
              "    \"idProduct\" = 15383\n"
              "    \"bcdDevice\" = 272\n"
              "    \"locationID\" = 336592897\n"
              "  VeltoUsbCantorDriver id=3 device=1 conforms=IOService,IORegistryEntry\n"
              "      \"IOClass\" = \"VeltoUsbCantorDriver\"\n"
              "      \"VeltoDriverType\" = \"Primary\"\n"
              "    VeltoUsbCantorUserClientDevice id=4 device=1 conforms=IOService,IORegistryEntry\n"
              "        \"IOClass\" = \"VeltoUsbCantorUserClientDevice\"\n"
              "  VeltoUsbCantorAudioDevice id=5 device=1 conforms=IOAudioDevice,IOService,IORegistryEntry\n"
              "      \"IOClass\" = \"VeltoUsbCantorAudioDevice\"\n");
    // The driver, user client and audio device must leave with their USB device, or the tree would
    // not be empty.
    emulator.Unplug(1);
    EXPECT_EQ(emulator.Tree(), "");
}

// The socket is open to every account: another account (here nobody, from a
// child process) reads the machine of root's emulator but does not change it.
TEST_F(ControlCommandTest, AnotherAccountReadsTheMachineButCannotChangeIt) {
    // Switching to another user id needs root, so an ordinary run skips this test instead of
    // failing it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
    const auto device = emulator.Plug();
    const auto id = std::to_string(device);
    // A gain other than the default makes a leak visible: the refused "set" below asks for 1, so
    // the mixer must still read 7 afterwards.
    emulator.Set(device, {"input-gain=7"});
    struct Case {
        std::vector<std::string> args;
        std::string refusedAs;  // empty: a reading command, answered as for root
    } cases[] = {
        {{"plug"}, "plug"},
        {{"plug", "--driver", "other", "--product", "0x3c17"}, "plug"},
        {{"unplug", id}, "unplug"},
        {{"set", id, "input-gain=1", "rate=48000"}, "set"},
        {{"fault", id, "refuse-open"}, "fault"},
        {{"fault", id, "post-entry=01000000"}, "fault"},
        {{"kext", "remove"}, "kext remove"},
        {{"kext", "restore"}, "kext restore"},
        {{"devices"}, ""},
        {{"tree"}, ""},
        {{"calls"}, ""},
        {{"calls", "--times", id}, ""},
        {{"clients"}, ""},
        {{"mixer", id}, ""},
        {{"state", id}, ""},
        {{"kext"}, ""},
        {{"help"}, ""},
    };
    // Joins the replies of the reading commands into one text, so a single comparison before and
    // after shows any change to devices, tree, call log, state, mixer or kext.
    auto machine = [&] {
        return emulator.Check({"devices"}) + emulator.Check({"tree"}) + emulator.Check({"calls"}) +
               emulator.Check({"state", id}) + emulator.Check({"mixer", id}) + emulator.Check({"kext"});
    };
    const auto before = machine();

    ASSERT_EQ(chmod(emulator.Folder().c_str(), 0711), 0);  // nobody reaches the socket, nothing else
    // The account change happens in a child process because it cannot be undone there; the test
    // itself stays root for the checks that follow. The child's findings come back as text.
    const std::string report = TestSupport::ReportFromChild([&] {
        // The order matters: supplementary groups and group ids go first, since after the user id
        // is given up the process may no longer change them.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return std::string("could not become nobody\n");
        CantorEmulator::EmulatorConnection connection;
        if (!connection.Open(emulator.SocketPath(), "nobody")) return "no connection: " + connection.Error() + "\n";
        std::string lines;
        for (const auto &c : cases) {
            auto reply = connection.Call(CantorEmulator::ControlRequest{c.args});
            if (!reply) return lines + "the emulator went away\n";
            // Writes one line per case, the exit code and then the error. Error texts already end
            // in a newline, so one is added just for an empty error, and a success reads "0 ".
            lines += std::to_string(reply->exitCode) + " " + reply->err;
            if (reply->err.empty()) lines += "\n";
        }
        return lines;
    });
    std::istringstream answers(report);
    for (const auto &c : cases) {
        std::string command, answer;
        for (const auto &a : c.args) command += " " + a;
        // Answers are matched to cases by position. If the child stopped early the lines run out,
        // and the test ends here showing what the child did report.
        ASSERT_TRUE(std::getline(answers, answer)) << command << "; the child reported:\n" << report;
        if (c.refusedAs.empty())
            EXPECT_EQ(answer, "0 ") << command;
        else
            EXPECT_EQ(answer, "1 cantor-emulator: " + c.refusedAs +
                                  ": only root or the account running the emulator (uid 0) may change the machine")
                << command;
    }
    // Compared before the test client below connects, so that the client's own activity cannot
    // show up as a difference.
    EXPECT_EQ(machine(), before);
    // The refused fault is not set: the driver still opens.
    TestClient client(emulator.SocketPath());
    EXPECT_EQ(client.Method(client.Connect(client.UserClientOf(), false), 0).result, 0);
}

// Huge driver-type texts make `devices` and `tree` longer than one frame may
// be: the caller gets an error, not a closed socket, and what fits is still
// answered.
namespace {
// Runs a control command of root's, as the server does.
CantorEmulator::ControlReply RunAsRoot(CantorEmulator::EmulatedMachine &emulated, const std::vector<std::string> &args) {
    // A default caller stands for root, with no account or session set by the test.
    CantorEmulator::ControlCaller caller;
    return CantorEmulator::RunControl(emulated.machine, emulated.devices, args, caller);
}
}  // namespace

TEST(ControlReplyTest, AReplyLargerThanAFrameIsAnError) {
    CantorEmulator::EmulatedMachine emulated;
    auto &machine = emulated.machine;
    CantorEmulator::DeviceSetup setup;
    // The text is 1 MiB long. Seventeen devices put at least 17 MiB into one reply, which is over
    // the frame limit.
    setup.driverType = std::string(1u << 20, 'x');
    for (int i = 0; i < 17; ++i) machine.Plug(setup);
    for (const std::string command : {"devices", "tree"}) {
        auto reply = RunAsRoot(emulated, {command});
        EXPECT_EQ(reply.exitCode, 1) << command;
        EXPECT_EQ(reply.out, "") << command;
        // rfind with position 0 tests for a prefix, so the size printed after the bracket is left
        // open.
        EXPECT_EQ(reply.err.rfind("cantor-emulator: " + command + ": output too large (", 0), 0u) << reply.err;
        EXPECT_EQ(reply.err.back(), '\n');
    }
    // Two unplugs leave fifteen devices and so fifteen texts of 1 MiB; with the other fields the
    // reply is a little over 15 MiB, which fits.
    machine.Unplug(1);
    machine.Unplug(2);
    auto fits = RunAsRoot(emulated, {"devices"});
    EXPECT_EQ(fits.exitCode, 0) << fits.err;
    EXPECT_GT(fits.out.size(), 15u << 20);
}

// The call-log reply is counted against the caller's account before it is
// made: an account whose buffers hold all they may gets an error instead.
TEST(ControlReplyTest, TheCallLogReplyIsCountedAgainstTheAccount) {
    CantorEmulator::EmulatedMachine emulated;
    auto &machine = emulated.machine;
    std::string refusal;
    // Opens a session for account 65534, whose buffers are counted below. A session id of 0 means
    // refusal, with the reason in the last argument.
    const auto session = machine.BeginSession({1, 65534, {}}, refusal);
    ASSERT_NE(session, 0u) << refusal;
    const auto device = machine.Plug({});
    CantorEmulator::Request request = CantorEmulator::PlugInCreateRequest{2};
    std::vector<std::uint8_t> frame;
    int fd = -1;
    // Fills the call log, so that the reply to "calls" needs more than the 4096 bytes left free
    // below.
    for (int i = 0; i < 1000; ++i) machine.Handle(session, request, -1, &fd, frame);
    // Signed, because the same amount is later handed back as a negative count.
    const std::int64_t full = static_cast<std::int64_t>(CantorEmulator::Machine::kMaxBufferBytesPerAccount) - 4096;
    ASSERT_TRUE(machine.CountBuffers(session, full));
    CantorEmulator::ControlCaller caller{65534, session};
    auto refused = CantorEmulator::RunControl(machine, emulated.devices, {"calls", std::to_string(device)}, caller);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "cantor-emulator: calls: the replies of account 65534 hold all the memory it may use for now "
                           "(48 MiB); try again once they have been read\n");
    // A refused reply must leave nothing counted, or the account would lose that room for good.
    EXPECT_EQ(caller.counted, 0u);
    // Gives back the amount taken above, so the same command with the same caller now succeeds.
    ASSERT_TRUE(machine.CountBuffers(session, -full));
    auto answered = CantorEmulator::RunControl(machine, emulated.devices, {"calls", std::to_string(device)}, caller);
    EXPECT_EQ(answered.exitCode, 0) << answered.err;
    EXPECT_GE(caller.counted, 2 * answered.out.size()) << "the text and its frame";
    // The full amount fitted before the reply was made, leaving 4096 bytes. It no longer fits
    // because the reply's own count, still held in caller.counted, is larger than that.
    EXPECT_FALSE(machine.CountBuffers(session, full)) << "what the reply holds stays counted until it is given back";
    machine.EndSession(session);
}

// A machine whose devices come from the host takes none of the commands
// that change devices, and says why; the reading ones work as before.
TEST(ControlReplyTest, AMachineOfHostDevicesRefusesTheChangingCommands) {
    // The device is plugged on the machine directly, as the plug command is among those refused.
    // What makes RunControl refuse is the plain DeviceSource passed in place of the emulated one.
    // The caller is the default one, root, so the refusals do not come from the account check.
    CantorEmulator::SimulatedDriver driver;
    CantorEmulator::DeviceSource hostDevices;
    CantorEmulator::Machine machine(driver);
    const auto id = std::to_string(machine.Plug({}));
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"plug"}, {"unplug", id}, {"set", id, "input-gain=1"}, {"fault", id, "refuse-open"}}) {
        CantorEmulator::ControlCaller caller;
        auto reply = CantorEmulator::RunControl(machine, hostDevices, args, caller);
        EXPECT_EQ(reply.exitCode, 1) << args[0];
        EXPECT_EQ(reply.err, "cantor-emulator: " + args[0] +
                                 ": this machine's devices come from udev and the card; plug, unplug, set and fault "
                                 "are for the emulated machine (serve --machine emulated)\n");
    }
    CantorEmulator::ControlCaller caller;
    EXPECT_EQ(CantorEmulator::RunControl(machine, hostDevices, {"mixer", id}, caller).out,
              "input-gain=0 output-volume=0 monitor-mix=0\n");
    EXPECT_EQ(CantorEmulator::RunControl(machine, hostDevices, {"devices"}, caller).out.rfind("1 vendor=0xe4a2", 0), 0u);
}

// Bad serve options must end the program with one error line. A malformed or unknown option exits
// with 2, but a well-formed path to a missing device table exits with 1. --card-name belongs to
// the host machine, so with "emulated" it is an unexpected argument.
TEST_F(ControlCommandTest, ServeChoosesItsMachine) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {{"serve", "--machine", "host", "--card-name", "hw:0"}, 2,
         "cantor-emulator: serve: --card-name hw:0: a card name template holds %d once, for the card's number, and no "
         "other %, e.g. hw:%d\n"},
        {{"serve", "--machine", "host", "--device-table", "/nonexistent"}, 1,
         "cantor-emulator: serve: the device table /nonexistent: No such file or directory\n"},
        {{"serve", "--machine=toaster"}, 2, "cantor-emulator: serve: unknown machine toaster (emulated or host)\n"},
        {{"serve", "--machine", "emulated", "--card-name", "hw:0"}, 2, "cantor-emulator: serve: unexpected argument --card-name\n"},
        {{"serve", "--device-group", "no-such-group-here"}, 2, "cantor-emulator: serve: no group named no-such-group-here\n"},
    };
    for (const auto &c : cases) {
        // Uses a socket path of its own, because the fixture's emulator already holds the usual
        // one and serve would be refused for that reason instead.
        std::vector<std::string> argv{EmulatorFixture::ExecutablePath(), "--socket", emulator.Folder() + "/other.sock"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = TestSupport::RunProgram(argv);
        EXPECT_EQ(result.exitStatus, c.exitCode) << c.args.back();
        EXPECT_EQ(result.err, c.err) << c.args.back();
    }
}

// Runs the executable as a user would, so argument handling, output streams and the process exit
// code are covered too, not just the reply.
TEST_F(ControlCommandTest, RealToolPrintsAndExits) {
    auto plug = emulator.RunCommand({"plug", "--product", "0x3c17"});
    EXPECT_EQ(plug.exitCode, 0);
    EXPECT_EQ(plug.out, "1\n");
    EXPECT_EQ(plug.err, "");
    auto bad = emulator.RunCommand({"mixer", "9"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "cantor-emulator: unknown device id 9\n");
    auto usage = emulator.RunCommand({});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.err.find("usage: cantor-emulator"), std::string::npos);
    // Device 1 exists by now, so "mixer 1" alone would work; the exit code 2 comes from the
    // --socket that has no value after it.
    auto missing = emulator.RunCommand({"mixer", "1", "--socket"});
    EXPECT_EQ(missing.exitCode, 2);
    // A second emulator on the same socket is refused.
    auto serve = emulator.RunCommand({"serve"});
    EXPECT_EQ(serve.exitCode, 1);
    EXPECT_EQ(serve.err, "cantor-emulator: an emulator is already running at " + emulator.SocketPath() + "\n");
}

TEST_F(ControlCommandTest, SocketComesFromTheEnvironmentUnlessGiven) {
    // The fixture exported CANTOR_EMULATOR_SOCKET; a tool without --socket finds it.
    std::string exe = EmulatorFixture::ExecutablePath();
    // Stderr is joined to the pipe, so if plug fails its message lands in buf and shows up in the
    // comparison.
    std::string command = exe + " plug 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof buf, pipe), nullptr);
    // pclose returns the wait status, which is 0 when the tool exited normally with code 0.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_STREQ(buf, "1\n");

    // No emulator there: one line on stderr and exit 1.
    std::string nowhere = emulator.Folder() + "/nothing.sock";
    // The order of the redirections matters: stderr is first pointed at the pipe, then stdout is
    // dropped. The other way round both would go to /dev/null and err would stay empty.
    command = "CANTOR_EMULATOR_SOCKET=" + nowhere + " " + exe + " tree 2>&1 >/dev/null";
    pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string err;
    while (fgets(buf, sizeof buf, pipe)) err += buf;
    int status = pclose(pipe);
    // The raw wait status is not the exit code, so WEXITSTATUS takes the code out of it.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "cantor-emulator: no emulator is running at " + nowhere +
                       " (No such file or directory); start one with: cantor-emulator serve\n");
    // --socket wins over the environment.
    command = "CANTOR_EMULATOR_SOCKET=" + nowhere + " " + exe + " --socket " + emulator.SocketPath() + " tree";
    // The variable names a socket with no emulator, so a result of 0 is possible only if --socket
    // was used.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Stops the emulator while a device is still plugged in; the exit code must be 0 and the socket
// file must be gone.
TEST_F(ControlCommandTest, StopsCleanlyAndRemovesItsSocket) {
    emulator.Plug();
    EXPECT_EQ(emulator.Stop(), 0);
    EXPECT_NE(access(emulator.SocketPath().c_str(), F_OK), 0);
}
