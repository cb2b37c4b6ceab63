// The window controller on the offscreen platform: the warnings, the
// engine's flags, what each status shows, the accumulating log, the log
// toggle, the read-me's fallback and the restart request.
#include "ControllerTestSupport.h"

#include "PrivateLogin1.h"

#include <MoreSecurity.h>
#include <UninstallerEngine.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>

#include <QTimer>

#include <sys/stat.h>
#include <sys/wait.h>

using namespace ControllerTest;

namespace {

// The engine as the tests script it: each call answers the next outcome.
struct EngineCall {
    OSStatus status;
    const char *log;
};
// Taken from the front, one for each engine call; once it is empty, further calls succeed with the
// log "done".
std::deque<EngineCall> sOutcomes;
// One entry for each call, in order, so an empty vector means that the engine never ran.
std::vector<int> sFlags;
// A folder the run removes, as a root part that hands over to the package
// manager takes the uninstaller's own bundle away.
std::string sRemovedByTheRun;

OSStatus FakeEngine(CFStringRef *outLog, int flags) {
    sFlags.push_back(flags);
    // The folder goes before the engine returns, so whatever the controller shows about the
    // outcome can no longer be read from the bundle.
    if (!sRemovedByTheRun.empty()) std::filesystem::remove_all(sRemovedByTheRun);
    EngineCall call = sOutcomes.empty() ? EngineCall{0, "done\n"} : sOutcomes.front();
    if (!sOutcomes.empty()) sOutcomes.pop_front();
    *outLog = static_cast<CFStringRef>(CFAutorelease(CFStringCreateWithCString(nullptr, call.log, kCFStringEncodingUTF8)));
    return call.status;
}

// An engine that reports a step, then waits until the test lets it end:
// stopped when a stop was asked for meanwhile.
std::promise<void> sLetEngineEnd;
// Blocks its thread until the test fulfils the promise. The test does that from a timer on the
// main thread, so the engine has to run on another thread or neither would ever go on.
OSStatus WaitingEngine(CFStringRef *outLog, int) {
    UninstallerEngineReportProgress(CFSTR("Removing the installed files as root"));
    // A promise gives out its future only once, so each test that uses this engine assigns a new
    // promise first.
    sLetEngineEnd.get_future().wait();
    // Asked after the wait, so that a stop requested while the engine was blocked is seen.
    bool stopped = UninstallerEngineStopRequested();
    *outLog = static_cast<CFStringRef>(
        CFAutorelease(CFStringCreateWithCString(nullptr, stopped ? "removed /p/a\nUninstaller: stopped at your request\n" : "removed /p/a\n",
                                                kCFStringEncodingUTF8)));
    return stopped ? kUninstallerStopped : noErr;
}

// Runs check on the main thread, every few milliseconds while the
// uninstall runs, until it answers true.
void WhileRunning(std::function<bool()> check) {
    // The timer has no parent and outlives this function; it deletes itself after the first true
    // answer. deleteLater is used because the timer is still inside its own signal at that point.
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, check] {
        if (check()) timer->deleteLater();
    });
    timer->start();
}

// Looks the key up in the source tree's texts, not in the test bundle, so it still works after a
// run has removed the bundle. An unknown key gives an empty string.
QString Text(const char *key) {
    std::map<std::string, std::string> table;
    NSParseStringsTable(ReadFile(UNINSTALLER_SOURCE "/Resources/en.lproj/Localizable.strings"), &table);
    return QString::fromStdString(table[key]);
}

QString LogText(const LoadedController &c) { return c->completeUninstallLog()->toPlainText(); }

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The script and the records are globals shared by the tests in this program, so each test
        // starts by emptying them.
        sOutcomes.clear();
        sFlags.clear();
        sRemovedByTheRun.clear();
        UninstallerController::SetEngine(FakeEngine);
        // TestBundle writes no read-me of its own, so the usual one is added here, before a test
        // loads its controller.
        WriteText(fBundle.Resource("readme.rtf"), "{\\rtf1\\ansi Read me {\\b first}.\\par}");
    }
    void TearDown() override {
        // The engine and the restart request are set on the class, not on one controller, and
        // would otherwise carry over into the next test.
        UninstallerController::SetEngine(nullptr);
        UninstallerController::SetRestartRequest(nullptr);
    }
    // Both warnings answered with Continue.
    void Proceed(LoadedController &c) {
        // uninstallWithWarning asks twice: about the restart first, then with the shared warning.
        // The checks that follow a call to Proceed look at the result at once, so the run has
        // ended when the second answer returns. A failed ASSERT here leaves only this helper, not
        // the test that called it.
        c->uninstallWithWarning(nullptr);
        ASSERT_TRUE(c.Answer(Text("proceedButton")));
        ASSERT_TRUE(c.Answer(Text("proceedButton")));
    }
    TestBundle fBundle;
};

TEST_F(ControllerTest, TheInterfaceConnectsEveryOutlet) {
    LoadedController c(fBundle);
    ASSERT_EQ(c.error(), "");
    EXPECT_NE(c->completeTitle(), nullptr);
    EXPECT_NE(c->completeMessage(), nullptr);
    EXPECT_NE(c->completeRestartButton(), nullptr);
    EXPECT_NE(c->completeDoneButton(), nullptr);
    EXPECT_NE(c->removeMidiDevices(), nullptr);
    EXPECT_NE(c.main(), c.complete());
    EXPECT_FALSE(c.complete()->isVisible());
}

TEST_F(ControllerTest, EitherWarningsAlternateButtonRunsNothing) {
    LoadedController c(fBundle);
    struct Case {
        const char *what;
        void (UninstallerController::*action)(NSObject *);
        // With 1, the first warning is answered Continue and the second one Cancel; with 0, Cancel
        // answers the first.
        int continues;  // warnings answered Continue before Cancel
    } cases[] = {
        {"first warning", &UninstallerController::uninstallWithWarning, 0},
        {"second warning", &UninstallerController::uninstallWithWarning, 1},
        {"the only warning", &UninstallerController::uninstall, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        (c.get()->*k.action)(nullptr);
        std::vector<QMessageBox *> first = c.Alerts();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0]->text(), Text("necessaryToRestart"));
        EXPECT_EQ(first[0]->informativeText(), Text("chanceToSave"));
        // Window modality is what makes the box a sheet of its window and not a dialog that blocks
        // the whole application.
        EXPECT_EQ(first[0]->windowModality(), Qt::WindowModal);
        EXPECT_EQ(first[0]->buttons().size(), 2);
        for (int i = 0; i < k.continues; i++) {
            ASSERT_TRUE(c.Answer(Text("proceedButton")));
            ASSERT_EQ(c.Alerts().size(), 1u);
            EXPECT_EQ(c.Alerts()[0]->text(), Text("sharedWarningTitle"));
        }
        ASSERT_TRUE(c.Answer(Text("cancelButton")));
        EXPECT_TRUE(c.Alerts().empty());
        // sFlags is not cleared between cases, so a run started by an earlier case would show here
        // too.
        EXPECT_TRUE(sFlags.empty());
        EXPECT_FALSE(c.complete()->isVisible());
    }
}

TEST_F(ControllerTest, TheCheckboxGivesTheEngineFlags) {
    {
        LoadedController c(fBundle);
        // The expected flags at the end follow the three runs: unticked gives 0, ticked gives 1,
        // and a missing checkbox gives 1 as well.
        c->removeMidiDevices()->setState(NSOffState);
        Proceed(c);
        c->removeMidiDevices()->setState(NSOnState);
        // uninstall shows only the restart warning, so one Continue is enough and Proceed would
        // fail on its second answer.
        c->uninstall(nullptr);
        ASSERT_TRUE(c.Answer(Text("proceedButton")));
    }
    // An interface without the checkbox.
    std::string ui = ReadFile(fBundle.Resource("Uninstaller.ui"));
    size_t at = ui.find("<widget class=\"NSButtonSwitch\" name=\"fRemoveMidiDevices\">");
    ASSERT_NE(at, std::string::npos);
    // Cuts from the opening tag through the next closing tag; the 9 is the length of "</widget>".
    // This holds as long as the checkbox has no widget nested inside it.
    ui.erase(at, ui.find("</widget>", at) + 9 - at);
    WriteText(fBundle.Resource("Uninstaller.ui"), ui);
    // The interface is read when the controller is loaded, so the edited file needs a new one; the
    // block above has already let the first go.
    LoadedController c(fBundle);
    ASSERT_EQ(c.error(), "");
    // The outlet stays null, and the controller has to cope with that when it works out the flags.
    EXPECT_EQ(c->removeMidiDevices(), nullptr);
    c->uninstall(nullptr);
    ASSERT_TRUE(c.Answer(Text("proceedButton")));
    EXPECT_EQ(sFlags, (std::vector<int>{0, 1, 1}));
}

TEST_F(ControllerTest, DeniedAndCancelledShowNothingOtherStatusesTheErrorAlert) {
    for (OSStatus quiet : {kMoreSecAuthDeniedErr, kMoreSecUserCancelledErr}) {
        SCOPED_TRACE(quiet);
        LoadedController c(fBundle);
        // Compared after the run, to show that a quiet status leaves the main window where it was
        // and at its old size.
        QRect before = c.main()->geometry();
        sOutcomes = {{quiet, "Uninstaller failed\n"}};
        Proceed(c);
        EXPECT_TRUE(c.Alerts().empty());
        EXPECT_FALSE(c.complete()->isVisible());
        EXPECT_EQ(c.main()->geometry(), before);
    }
    LoadedController c(fBundle);
    // The alert is put together from this log: the line starting with UninstallerHelper gives the
    // reason, and the two "removed" lines give the count 2. The first line only repeats the
    // status.
    const char *failed = "Uninstaller failed with error 5 (0x00000005)\nremoved /p/a\nremoved /p/b\n"
                         "UninstallerHelper: the uninstall script failed with status 5\n";
    sOutcomes = {{5, failed}};
    Proceed(c);
    std::vector<QMessageBox *> alerts = c.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->text(), Text("errorTemplate").replace("%ld", "5"));
    // The helper's own reason, what was removed before, what to do.
    EXPECT_EQ(alerts[0]->informativeText(), "UninstallerHelper: the uninstall script failed with status 5\n\n" +
                                                Text("removedBeforeFailure").replace("%ld", "2") + "\n\n" + Text("tryAgain"));
    ASSERT_EQ(alerts[0]->buttons().size(), 1);
    EXPECT_EQ(alerts[0]->buttons()[0]->text(), Text("okButton"));
    EXPECT_FALSE(c.complete()->isVisible());
    // The log view receives the whole text even though the completion window that holds it stays
    // hidden.
    EXPECT_EQ(LogText(c), failed);
    ASSERT_TRUE(c.Answer(Text("okButton")));
    EXPECT_TRUE(c.Alerts().empty());
}

// Without an agent or an authority, or with another uninstall running,
// nothing ran: an alert of its own says why and what to do.
TEST_F(ControllerTest, NoAgentNoAuthorityAndAnotherUninstallEachHaveTheirOwnAlert) {
    // The second part is the stem of two text keys: "noAgent" leads to noAgentTitle and
    // noAgentMessage.
    const std::pair<OSStatus, const char *> cases[] = {{errAuthorizationInteractionNotAllowed, "noAgent"},
                                                       {errAuthorizationInternal, "authorityUnavailable"},
                                                       {fBsyErr, "alreadyRunning"}};
    for (auto [status, key] : cases) {
        SCOPED_TRACE(key);
        LoadedController c(fBundle);
        // The log does hold a helper line, yet the alert must show the fixed message for the
        // status and not that line.
        sOutcomes = {{status, "Uninstaller failed\nUninstallerHelper: refused: ...\n"}};
        Proceed(c);
        std::vector<QMessageBox *> alerts = c.Alerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->text(), Text((std::string(key) + "Title").c_str()));
        EXPECT_EQ(alerts[0]->informativeText(), Text((std::string(key) + "Message").c_str()));
        EXPECT_FALSE(c.complete()->isVisible());
    }
}

// Items kept: the completion sheet says how many, with the log shown.
TEST_F(ControllerTest, ItemsKeptAreCountedInTheCompletionSheetWithTheLogShown) {
    LoadedController c(fBundle);
    // Two lines start with "kept", hence the 2 in the title. The summary line is not needed for
    // the count: a log without one, in the test where the run removes the bundle, still gives 1.
    sOutcomes = {{kUninstallerItemsKept, "removed /p/a\nkept /p/b: it belongs to the package x\nkept /p/c: /p is not root's alone\n"
                                         "uninstall.ss: done: removed 1, kept 2, already gone 0\n"}};
    Proceed(c);
    EXPECT_TRUE(c.Alerts().empty());
    EXPECT_TRUE(c.complete()->isVisible());
    EXPECT_EQ(AppKitQt::ToQString(c->completeTitle()->stringValue()), Text("uninstallSucceededWithItemsKept").replace("%ld", "2"));
    EXPECT_TRUE(c->completeMoreInfoVisible());
    EXPECT_EQ(AppKitQt::ToQString(c->completeMoreInfoToggleButton()->title()), "Less Information");
}

// A click inside the log between attempts does not split the first log.
TEST_F(ControllerTest, ARetryAfterAClickInTheLogAppendsItsLogWhole) {
    LoadedController c(fBundle);
    // The hexadecimal form is the same status as 32-bit two's complement: 4960 is 0x1360, and
    // 0x100000000 less that is 0xffffeca0.
    sOutcomes = {{-4960, "Uninstaller failed with error -4960 (0xffffeca0)\n"}, {0, "removed everything\n"}};
    Proceed(c);
    // The error alert has to go before the next attempt, because Answer refuses to choose between
    // two visible alerts.
    ASSERT_TRUE(c.Answer(Text("okButton")));
    QTextCursor cursor = c->completeUninstallLog()->textCursor();
    // Position 5 lies inside the first word. Text inserted at the cursor would give "Uninsremoved
    // everything" followed by the rest of the first log.
    cursor.setPosition(5);
    c->completeUninstallLog()->setTextCursor(cursor);
    Proceed(c);
    EXPECT_EQ(LogText(c), "Uninstaller failed with error -4960 (0xffffeca0)\nremoved everything\n");
}

TEST_F(ControllerTest, AFailedThenASuccessfulAttemptLeaveBothLogsInOrder) {
    LoadedController c(fBundle);
    // The first log has no line end here, so the joined text expected below shows that the
    // controller adds no separator of its own.
    sOutcomes = {{-4960, "Uninstaller failed with error -4960 (0xffffeca0)"}, {0, "removed everything\n"}};
    Proceed(c);
    ASSERT_TRUE(c.Answer(Text("okButton")));
    Proceed(c);
    EXPECT_EQ(LogText(c), "Uninstaller failed with error -4960 (0xffffeca0)removed everything\n");
    // The completion sheet, with its texts.
    EXPECT_TRUE(c.complete()->isVisible());
    // As a sheet, the completion window is a child of the main window, which also means that it is
    // deleted together with it.
    EXPECT_EQ(c.complete()->parentWidget(), c.main());
    EXPECT_EQ(c.complete()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(NSApp->attachedSheet(c->readMe()->window()), c->completeWindow());
    EXPECT_EQ(AppKitQt::ToQString(c->completeTitle()->stringValue()), Text("uninstallSucceeded"));
    // It names the log file beside the bundle.
    const QString folder = QString::fromStdString(fBundle.path()).section('/', 0, -2);
    EXPECT_EQ(AppKitQt::ToQString(c->completeMessage()->stringValue()),
              Text("restartMessage") + " " + Text("logKeptIn").replace("%@", folder + "/Cantor Uninstaller.log"));
    EXPECT_EQ(AppKitQt::ToQString(c->completeRestartButton()->title()), Text("restartButton"));
    EXPECT_EQ(AppKitQt::ToQString(c->completeDoneButton()->title()), Text("quitButton"));
    // Done ends the sheet and quits.
    bool quit = false;
    NSApp->setTerminateHandler([&] { quit = true; });
    c->completeDoneButton()->performClick();
    // The handler refers to the local variable quit, so it is taken away before that variable goes
    // out of scope.
    NSApp->setTerminateHandler(nullptr);
    EXPECT_TRUE(quit);
    EXPECT_FALSE(c.complete()->isVisible());
}

// The package manager removes the bundle during the run: the window, still
// open, shows its texts, not their keys, whatever the outcome.
TEST_F(ControllerTest, TheTextsStayWhenTheRunRemovesTheBundle) {
    const struct {
        OSStatus status;
        const char *log;
    } cases[] = {{noErr, "removed everything\n"},
                 {kUninstallerItemsKept, "removed /p/a\nkept /p/b: it belongs to the package x\n"},
                 {5, "removed /p/a\nUninstallerHelper: the uninstall script failed with status 5\n"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.status);
        // Each run destroys its bundle, so each case needs its own and leaves the fixture's bundle
        // alone.
        TestBundle bundle;
        WriteText(bundle.Resource("readme.rtf"), "{\\rtf1\\ansi Read me.\\par}");
        LoadedController c(bundle);
        sOutcomes = {{k.status, k.log}};
        sRemovedByTheRun = bundle.path();
        Proceed(c);
        // Makes sure that the removal took place; otherwise the checks below would pass without
        // proving anything.
        ASSERT_FALSE(std::filesystem::exists(bundle.path()));
        EXPECT_EQ(c->readMe()->toPlainText(), "Read me.");  // read when the window opened
        if (k.status == 5) {
            std::vector<QMessageBox *> alerts = c.Alerts();
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0]->text(), Text("errorTemplate").replace("%ld", "5"));
            EXPECT_EQ(alerts[0]->informativeText(), "UninstallerHelper: the uninstall script failed with status 5\n\n" +
                                                        Text("removedBeforeFailure").replace("%ld", "1") + "\n\n" + Text("tryAgain"));
            EXPECT_EQ(alerts[0]->buttons()[0]->text(), Text("okButton"));
            // A failure shows its alert in place of the completion sheet, so the checks below do
            // not apply to it.
            continue;
        }
        ASSERT_TRUE(c.complete()->isVisible());
        EXPECT_EQ(AppKitQt::ToQString(c->completeTitle()->stringValue()),
                  k.status == noErr ? Text("uninstallSucceeded") : Text("uninstallSucceededWithItemsKept").replace("%ld", "1"));
        // section keeps all parts but the last: /tmp/x/Uninstaller.app gives /tmp/x. The log named
        // in the message thus lies outside the folder that the run removed.
        const QString folder = QString::fromStdString(bundle.path()).section('/', 0, -2);
        EXPECT_EQ(AppKitQt::ToQString(c->completeMessage()->stringValue()),
                  Text("restartMessage") + " " + Text("logKeptIn").replace("%@", folder + "/Cantor Uninstaller.log"));
        EXPECT_EQ(AppKitQt::ToQString(c->completeRestartButton()->title()), Text("restartButton"));
        EXPECT_EQ(AppKitQt::ToQString(c->completeDoneButton()->title()), Text("quitButton"));
        // A restart that fails afterwards is told in words too.
        UninstallerController::SetRestartRequest([]() -> OSStatus { return -1712; });
        // By now the bundle has been gone since the run, so the texts of this alert cannot come
        // from disk either.
        c->completeRestartButton()->performClick();
        std::vector<QMessageBox *> alerts = c.Alerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->text(), Text("restartFailedTemplate").replace("%ld", "-1712"));
        EXPECT_EQ(alerts[0]->informativeText(), Text("restartFailedMessage"));
    }
}

TEST_F(ControllerTest, TogglingTwiceRestoresTheFrameAndTheTitle) {
    LoadedController c(fBundle);
    // The log starts hidden, the window reduced by its height.
    EXPECT_FALSE(c->completeMoreInfoVisible());
    EXPECT_EQ(AppKitQt::ToQString(c->completeMoreInfoToggleButton()->title()), "More Information");
    // The reference for both clicks: the first must enlarge this frame, the second must bring it
    // back exactly.
    QRect hidden = c.complete()->geometry();
    QWidget *log = c->completeUninstallLog()->widget();
    EXPECT_FALSE(log->isVisibleTo(c.complete()));
    c->completeMoreInfoToggleButton()->performClick();
    QRect shown = c.complete()->geometry();
    EXPECT_TRUE(c->completeMoreInfoVisible());
    EXPECT_EQ(AppKitQt::ToQString(c->completeMoreInfoToggleButton()->title()), "Less Information");
    // With the top edge fixed, the window grows downwards when the log appears.
    EXPECT_EQ(shown.top(), hidden.top());
    // The growth is the height of the widget that encloses the log view, not that of the view
    // itself.
    EXPECT_EQ(shown.height(), hidden.height() + log->parentWidget()->height());
    EXPECT_TRUE(log->isVisibleTo(c.complete()));
    // The resize indicator goes with the log: there while it is shown, gone again when it is
    // hidden.
    EXPECT_TRUE(NSWindowShowsResizeIndicator(c->completeWindow()));
    c->completeMoreInfoToggleButton()->performClick();
    EXPECT_EQ(c.complete()->geometry(), hidden);
    EXPECT_EQ(AppKitQt::ToQString(c->completeMoreInfoToggleButton()->title()), "More Information");
    EXPECT_FALSE(NSWindowShowsResizeIndicator(c->completeWindow()));
}

TEST_F(ControllerTest, TheReadMeFallsBackFromRTFDToRTF) {
    struct Case {
        const char *what;
        bool rtfd, rtf;
        // The two read-mes have different texts, so the text on screen tells which one was read.
        // With both present, the folder wins.
        QString shown;
        // The window counts as centred only when a read-me was found.
        bool centred;
    } cases[] = {
        {"both", true, true, "From the folder.", true},
        {"RTF only", false, true, "Read me first.", true},
        {"neither", false, false, "", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::error_code ignored;
        // Clears what SetUp or the case before left, so that exactly the files this case names
        // exist when the controller loads.
        std::filesystem::remove_all(fBundle.Resource("readme.rtfd"), ignored);
        std::filesystem::remove(fBundle.Resource("readme.rtf"), ignored);
        // The RTFD form is a folder, with its text in TXT.rtf inside it.
        if (k.rtfd) WriteText(fBundle.Resource("readme.rtfd/TXT.rtf"), "{\\rtf1 From the {\\i folder}.}");
        if (k.rtf) WriteText(fBundle.Resource("readme.rtf"), "{\\rtf1\\ansi Read me {\\b first}.\\par}");
        LoadedController c(fBundle);
        ASSERT_EQ(c.error(), "");
        EXPECT_EQ(c->readMe()->toPlainText(), k.shown);
        EXPECT_EQ(c.main()->property("NSWindowCentred").toBool(), k.centred);
    }
}

TEST_F(ControllerTest, TheRestartReachesLogindAndARefusalIsReported) {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateLogin1::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    // The system bus address is looked up when a connection is opened, so setting it before the
    // click is early enough to lead the request to the private bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    {
        // The block ends this service before the next one, which refuses, starts on the same bus.
        PrivateLogin1::RecordingLogin1 login1(bus.address(), nullptr);
        ASSERT_TRUE(login1.ready());
        LoadedController c(fBundle);
        Proceed(c);
        c->completeRestartButton()->performClick();
        EXPECT_EQ(login1.calls(), 1);
        EXPECT_EQ(login1.interactiveArgument(), 1);
        // An accepted restart closes the sheet without any further message.
        EXPECT_FALSE(c.complete()->isVisible());
        EXPECT_TRUE(c.Alerts().empty());
    }
    {
        PrivateLogin1::RecordingLogin1 login1(bus.address(), SD_BUS_ERROR_ACCESS_DENIED);
        ASSERT_TRUE(login1.ready());
        LoadedController c(fBundle);
        Proceed(c);
        c->completeRestartButton()->performClick();
        EXPECT_EQ(login1.calls(), 1);
        std::vector<QMessageBox *> alerts = c.Alerts();
        ASSERT_EQ(alerts.size(), 1u);
        // -10004 is errAEPrivilegeError, the status that UninstallerRequestRestart gives for a
        // denied access.
        EXPECT_EQ(alerts[0]->text(), Text("restartFailedTemplate").replace("%ld", "-10004"));
        EXPECT_EQ(alerts[0]->informativeText(), Text("restartFailedMessage"));
    }
    // The environment belongs to the whole process, and the bus that the address names ends with
    // this test.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The application itself, started from a copy of its bundle that lacks a
// piece: one clear line on standard error and a failing exit status.
TEST(UninstallerApplicationTest, ABundleWithoutItsInterfaceSaysWhy) {
    struct Case {
        const char *what;
        const char *info;
        // Null stands for a bundle without the file; TestBundle has already put a copy there, so
        // the loop removes it.
        const char *ui;
        const char *message;
    } cases[] = {
        {"no interface file", "<dict><key>NSMainNibFile</key><string>Uninstaller</string></dict>", nullptr, "names no main interface file"},
        {"no main interface named", "<dict></dict>", "<ui version=\"4.0\"/>", "names no main interface file"},
        {"no owner", "<dict><key>NSMainNibFile</key><string>Uninstaller</string></dict>",
         "<ui version=\"4.0\"><widget class=\"QWidget\" name=\"x\"/></ui>", "names no known owner class"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestBundle bundle;
        std::string executable = bundle.path() + "/Contents/MacOS/Uninstaller";
        WriteText(executable, ReadFile(UNINSTALLER_EXECUTABLE));
        // WriteText copies only the contents and creates an ordinary file, so the copy has to be
        // made executable before the shell can start it.
        chmod(executable.c_str(), 0755);
        WriteText(bundle.path() + "/Contents/Info.plist", std::string("<?xml version=\"1.0\"?><plist version=\"1.0\">") + c.info + "</plist>\n");
        if (c.ui) WriteText(bundle.Resource("Uninstaller.ui"), c.ui);
        else std::filesystem::remove(bundle.Resource("Uninstaller.ui"));
        // popen reads only standard output, so standard error is joined to it to catch the
        // message. The quotes keep the path one word for the shell.
        std::string command = "QT_QPA_PLATFORM=offscreen '" + executable + "' 2>&1";
        FILE *output = popen(command.c_str(), "r");
        ASSERT_NE(output, nullptr);
        std::string text;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, output)) text += buffer;
        int status = pclose(output);
        // Exiting with status 1 is required; a program ended by a signal fails here because
        // WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// While the engine runs, the window goes on: it shows the step, is painted,
// and the uninstall control waits; afterwards the line goes.
TEST_F(ControllerTest, WhileTheUninstallRunsTheWindowShowsTheStepAndStaysResponsive) {
    LoadedController c(fBundle);
    ASSERT_NE(c->progress(), nullptr);
    EXPECT_FALSE(c->progress()->isVisible());
    UninstallerController::SetEngine(WaitingEngine);
    // Assigned before the run starts, because the engine takes its future from whatever promise is
    // here at that time.
    sLetEngineEnd = std::promise<void>();
    QString shown;
    bool painted = false, buttonEnabled = true;
    // The lambda refers to locals of this test. They stay valid while it is needed, since Proceed
    // returns only after the engine ends, and the engine waits for set_value below.
    WhileRunning([&] {
        // Until the step is visible the engine may not have reported it yet, so the timer simply
        // tries again 5 milliseconds later.
        if (!c->progress()->isVisible()) return false;
        shown = c->progress()->text();
        painted = !c.main()->grab().isNull();
        buttonEnabled = c.main()->findChild<QWidget *>("uninstallButton")->isEnabled();
        // What the window shows is recorded before this, while the engine is still held. Returning
        // true then stops the timer, as fulfilling the same promise twice would throw.
        sLetEngineEnd.set_value();
        return true;
    });
    Proceed(c);
    UninstallerController::SetEngine(FakeEngine);
    EXPECT_EQ(shown, "Removing the installed files as root");
    EXPECT_TRUE(painted);
    EXPECT_FALSE(buttonEnabled);
    EXPECT_FALSE(c->progress()->isVisible());
    EXPECT_TRUE(c.main()->findChild<QWidget *>("uninstallButton")->isEnabled());
    EXPECT_TRUE(c.complete()->isVisible());
}

// Quit (or closing the window) while it runs asks first; Continue goes on,
// stopping lets the step end and then quits.
TEST_F(ControllerTest, QuitWhileTheUninstallRunsAsksToStopAfterTheCurrentStep) {
    LoadedController c(fBundle);
    UninstallerController::SetEngine(WaitingEngine);
    sLetEngineEnd = std::promise<void>();
    bool quit = false;
    NSApp->setTerminateHandler([&] { quit = true; });
    // 0 closes the window and answers Continue, 1 presses Quit and answers Stop, and 2 lets the
    // engine end. 9 marks a missing or unanswered alert.
    int phase = 0;
    QString stopTitle;
    bool quitWhileAsking = true;
    WhileRunning([&] {
        switch (phase) {
        case 0:
            if (!c->progress()->isVisible()) return false;
            // Closing must only raise the question here: the window has to stay, since the next
            // phase uses its Quit button.
            c.main()->close();
            phase = c.Alerts().size() == 1 ? 1 : 9;
            if (phase == 1) stopTitle = c.Alerts()[0]->text();
            if (phase == 1) c.Answer(Text("continueButton"));
            return false;
        case 1:
            // Read one tick after Continue was answered, so a quit that this answer caused by
            // mistake would show.
            quitWhileAsking = quit;
            // findChild looks for a QWidget, while performClick belongs to NSButton, hence the
            // cast.
            dynamic_cast<NSButton *>(c.main()->findChild<QWidget *>("quitButton"))->performClick();
            if (c.Alerts().size() != 1 || !c.Answer(Text("stopButton"))) phase = 9;
            else phase = 2;
            return false;
        default:
            // Phase 9 arrives here as well as 2, so the engine is released after a failure too and
            // the test ends with a failed check, not a hang.
            sLetEngineEnd.set_value();
            return true;
        }
    });
    Proceed(c);
    UninstallerController::SetEngine(FakeEngine);
    NSApp->setTerminateHandler(nullptr);
    EXPECT_EQ(phase, 2);
    EXPECT_EQ(stopTitle, Text("stopTitle"));
    EXPECT_FALSE(quitWhileAsking) << "quit before the engine ended";
    // After the stop, WaitingEngine returns kUninstallerStopped; the controller then quits without
    // a completion sheet or an error alert.
    EXPECT_TRUE(quit);
    EXPECT_FALSE(c.complete()->isVisible());
    EXPECT_TRUE(c.Alerts().empty());
}

}  // namespace
