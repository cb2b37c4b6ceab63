// The forwarding thread against a process table of the test's own: an agent
// already running, one launched later, and the trace lines.
#include "EngineTestSupport.h"

#include <UninstallerEngine.h>

#include <Carbon/ProcessTable.h>

#include <sys/eventfd.h>

#include <future>
#include <mutex>

using namespace EngineTest;
using Platform::Carbon::ProcessRecord;

namespace {

// Processes with bundle locations; launches wake the event loop through an
// eventfd, and the loop never looks again on its own.
class FakeTable : public Platform::Carbon::ProcessTable {
public:
    // Non-blocking, so that a drain with nothing pending returns at once instead of hanging the
    // loop.
    FakeTable() : fWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FakeTable() override { close(fWake); }
    // Returns a copy made under the lock, because the task thread walks the list while the test
    // thread may be adding to it.
    std::vector<ProcessRecord> Processes() override {
        std::lock_guard<std::mutex> guard(fLock);
        return fRecords;
    }
    OSErr BringToFront(const ProcessSerialNumber &psn) override {
        std::lock_guard<std::mutex> guard(fLock);
        // Add puts the process number in the low half of the serial number, so Raised gives back
        // the same numbers the tests passed in.
        fRaised.push_back(psn.lowLongOfPSN);
        return fFrontStatus;
    }
    int LaunchWatchDescriptor() override {
        // The first request for the descriptor is the sign that the task has reached its event
        // loop. It is signalled once, since setting a promise a second time throws.
        std::call_once(fLoopOnce, [this] { fLoopWaiting.set_value(); });
        return fWake;
    }
    void LaunchWatchDrain() override {
        // One read takes the whole count and resets it to zero, so two launches close together may
        // arrive as a single wake.
        uint64_t count;
        [[maybe_unused]] ssize_t ignored = read(fWake, &count, sizeof count);
    }
    int LaunchRescanMilliseconds() override { return -1; }

    void Add(UInt32 pid, const std::string &bundle) {
        std::lock_guard<std::mutex> guard(fLock);
        fRecords.push_back({{0, pid}, bundle});
    }
    void Launch(UInt32 pid, const std::string &bundle) {
        // The record must be in the table before the wake. In the other order the loop could look
        // too early, find nothing new and, having no timed rescan, miss the process.
        Add(pid, bundle);
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(fWake, &one, sizeof one);
    }
    std::vector<UInt32> Raised() {
        std::lock_guard<std::mutex> guard(fLock);
        return fRaised;
    }
    // May be called once for each table, because a promise hands out a single future.
    std::future<void> LoopWaiting() { return fLoopWaiting.get_future(); }
    // Not guarded by the lock, so a test sets it before the code under test runs.
    OSErr fFrontStatus = noErr;

private:
    std::mutex fLock;
    std::vector<ProcessRecord> fRecords;
    std::vector<UInt32> fRaised;
    int fWake;
    std::once_flag fLoopOnce;
    std::promise<void> fLoopWaiting;
};

// Collects what the process writes on standard error meanwhile.
class StandardErrorCapture {
public:
    StandardErrorCapture() : fFile(fDir / "stderr") {
        // Text still buffered belongs to the old standard error and must leave before the
        // descriptor is switched. Redirecting descriptor 2 itself also catches output that does
        // not go through the stderr stream.
        fflush(stderr);
        fSaved = dup(2);
        int fd = open(fFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Call it once for each capture: this, not a destructor, puts standard error back. The flush
    // comes first so that the last lines land in the file.
    std::string Finish() {
        fflush(stderr);
        dup2(fSaved, 2);
        close(fSaved);
        return ReadFile(fFile);
    }

private:
    TempDir fDir;
    std::string fFile;
    int fSaved;
};

std::string MakeBundle(const TempDir &dir, const std::string &name, const char *identifier) {
    std::string bundle = dir / name;
    std::filesystem::create_directories(bundle + "/Contents");
    std::string info = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    // A null identifier leaves the key out altogether, which gives a valid bundle without an
    // identifier.
    if (identifier) info += std::string("<key>CFBundleIdentifier</key><string>") + identifier + "</string>";
    WriteFile(bundle + "/Contents/Info.plist", info + "</dict></plist>\n");
    return bundle;
}

class ForwardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        fAgent = MakeBundle(fDir, "SecurityAgent.bundle", "com.apple.securityagent");
        fOther = MakeBundle(fDir, "Other.app", "com.example.other");
        // Differs from the agent's identifier in capitals alone, so it must not be taken for the
        // agent.
        fCaseOnly = MakeBundle(fDir, "Case.app", "com.apple.SecurityAgent");
        fNoIdentifier = MakeBundle(fDir, "Plain.app", nullptr);
        Platform::Carbon::SetProcessTable(&fTable);
    }
    // The table is a member of the fixture, so it has to be uninstalled before the fixture is
    // destroyed.
    void TearDown() override { Platform::Carbon::SetProcessTable(nullptr); }
    TempDir fDir;
    FakeTable fTable;
    std::string fAgent, fOther, fCaseOnly, fNoIdentifier;
};

TEST_F(ForwardingTest, AnAgentAlreadyRunningIsBroughtForwardWithoutAnEventLoop) {
    fTable.Add(100, fOther);
    fTable.Add(200, fAgent);
    fTable.Add(300, fOther);
    StandardErrorCapture capture;
    // Runs on the test's own thread, and returns because the walk finds the agent. Three processes
    // give two lines: the walk stops at 200 and does not look at 300.
    UninstallerTask(nullptr);
    std::string err = capture.Finish();
    EXPECT_EQ(err,
              "waiting for SecurityAgent to exist\n"
              "found SecurityAgent:0 error:0 (0x0)\n"
              "found SecurityAgent:1 error:0 (0x0)\n");
    EXPECT_EQ(fTable.Raised(), std::vector<UInt32>{200});
}

TEST_F(ForwardingTest, AnAgentLaunchedLaterIsFoundThroughTheLaunchedEvent) {
    fTable.Add(100, fCaseOnly);
    fTable.Add(101, fNoIdentifier);
    StandardErrorCapture capture;
    std::future<void> waiting = fTable.LoopWaiting();
    std::thread task(UninstallerTask, nullptr);
    // Wait until the loop is set up, so that the first walk sees just 100 and 101 and the launches
    // arrive as events. That gives the four lines: two misses from the walk, one for 150, then the
    // hit for 160.
    waiting.wait();
    fTable.Launch(150, fOther);
    fTable.Launch(160, fAgent);
    task.join();  // the loop quit by itself
    std::string err = capture.Finish();
    EXPECT_EQ(err,
              "waiting for SecurityAgent to exist\n"
              "found SecurityAgent:0 error:0 (0x0)\n"
              "found SecurityAgent:0 error:0 (0x0)\n"
              "found SecurityAgent:0 error:0 (0x0)\n"
              "found SecurityAgent:1 error:0 (0x0)\n");
    EXPECT_EQ(fTable.Raised(), std::vector<UInt32>{160});
}

TEST_F(ForwardingTest, ARefusedRaiseIsPrintedAndEndsTheWalk) {
    fTable.fFrontStatus = connectionInvalid;
    fTable.Add(100, fAgent);
    StandardErrorCapture capture;
    bool found = false;
    OSStatus err = BringProcessForwardIfItIsSecurityAgent({0, 100}, &found);
    std::string printed = capture.Finish();
    EXPECT_EQ(err, connectionInvalid);
    EXPECT_TRUE(found);
    // The same -609 appears in two widths: as a 64-bit long here, and as a 32-bit value in the
    // "found" line below.
    EXPECT_NE(printed.find("Uninstaller error:-609 (FFFFFFFFFFFFFD9F) line:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("function:BringProcessForwardIfItIsSecurityAgent\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("found SecurityAgent:1 error:-609 (0xFFFFFD9F)\n"), std::string::npos) << printed;
}

TEST_F(ForwardingTest, AProcessWithoutABundleLocationStopsTheWalkWithAPrint) {
    fTable.Add(100, "");
    fTable.Add(200, fAgent);
    StandardErrorCapture capture;
    UninstallerTask(nullptr);
    std::string err = capture.Finish();
    // An empty location gives -43. The agent at 200 comes later in the table and is not reached,
    // so nothing is raised.
    EXPECT_NE(err.find("found SecurityAgent:0 error:-43 (0xFFFFFFD5)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("function:UninstallerTask\n"), std::string::npos) << err;
    EXPECT_TRUE(fTable.Raised().empty());
}

TEST_F(ForwardingTest, AnEventWithoutAProcessIsPrintedAndHandled) {
    StandardErrorCapture capture;
    OSStatus err = HappyProcessEventHandler(nullptr, nullptr, nullptr);
    std::string printed = capture.Finish();
    EXPECT_EQ(err, noErr);
    EXPECT_NE(printed.find("function:HappyProcessEventHandler\n"), std::string::npos) << printed;
    // Two calls must give the same pointer.
    EXPECT_EQ(GetHappyProcessEventHandlerUPP(), GetHappyProcessEventHandlerUPP());
}

}  // namespace
