// The pane as a screen reader meets it: the host runs under Xvfb on a
// private emulator, Qt's AT-SPI bridge publishes it on a private AT-SPI
// bus, and this test reads the tree through libatspi as a screen reader
// does: the sliders' names and values as text, the status line's text
// before and after an unplug (and the change's event), the links' roles
// and the window's title.
#include <atspi/atspi.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AccessibilitySession.h"
#include "EmulatorFixture.h"
#include "SettingsFolderTest.h"

namespace {

// Waits for a whole application to come up on a loaded machine.
constexpr auto kTimeout = std::chrono::seconds(60);

// One entry of the snapshot ReadTree takes: role and name are copies from that moment, while
// accessible still reaches the live object. Find hands that pointer out without a new reference,
// so it holds good until the next ReadTree or ClearTree; the tests can keep theirs because nothing
// rereads the tree after OpenPane.
struct Node {
    AtspiAccessible *accessible;  // owned by the tree
    AtspiRole role;
    std::string name;
};

// Takes over a string that libatspi allocated and frees it. A null, as a failed call gives,
// becomes an empty string, so the failure shows as a wrong text in the comparison.
std::string Take(gchar *text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

// Serves libatspi's events for a moment.
void Pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The condition is tried before the clock is looked at, so it runs at least once. Listeners are
// called from inside Pump, so a condition that waits for an event depends on it.
bool WaitFor(const std::function<bool()> &done) {
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class PaneAccessibilityTest : public SettingsFolderTest {
protected:
    // The order matters: the session puts its bus address into the environment, and atspi_init
    // connects by it. ASSERT leaves just SetUp, but the framework then skips the test's body.
    void SetUp() override {
        SettingsFolderTest::SetUp();
        std::string error;
        ASSERT_TRUE(fSession.Start(Root(), &error)) << error;
        static const bool initialised = atspi_init() >= 0;  // once per process, after the session's bus is known
        ASSERT_TRUE(initialised);
    }
    // The references are dropped here while the session is still up: fSession goes with the
    // fixture object, after TearDown, and stops the host then.
    void TearDown() override {
        ClearTree();
        if (fApplication) g_object_unref(fApplication);
        SettingsFolderTest::TearDown();
    }

    // Starts the host with the pane and waits until its tree shows the sliders.
    void OpenPane() {
        // The ASSERTs here leave this method but not its caller, so the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        fHost = fSession.Spawn({CANTOR_PREFERENCES_HOST, "--no-standard-folders", CANTOR_PANE_BUNDLE}, Root() + "/host.err");
        ASSERT_GT(fHost, 0);
        bool shown = WaitFor([&] {
            if (fApplication == nullptr) fApplication = FindApplication("cantor-preferences");
            if (fApplication == nullptr) return false;
            ReadTree();
            return Find(ATSPI_ROLE_SLIDER, "Monitor mix") != nullptr && !Text(Find(ATSPI_ROLE_STATUS_BAR, "Driver status")).empty();
        });
        ASSERT_TRUE(shown) << "the pane never showed on the AT-SPI bus; the host said: " << ReadFile(Root() + "/host.err");
    }

    // Goes through the applications on the AT-SPI desktop and returns the first with this name, or
    // null. The caller owns the reference, which TearDown drops; those passed over are released at
    // once. A null child, such as a program that left after the count, is skipped.
    static AtspiAccessible *FindApplication(const std::string &name) {
        AtspiAccessible *desktop = atspi_get_desktop(0);
        AtspiAccessible *found = nullptr;
        gint count = atspi_accessible_get_child_count(desktop, nullptr);
        for (gint i = 0; i < count && found == nullptr; ++i) {
            AtspiAccessible *application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (application == nullptr) continue;
            if (Take(atspi_accessible_get_name(application, nullptr)) == name) found = application;
            else g_object_unref(application);
        }
        g_object_unref(desktop);
        return found;
    }

    void ClearTree() {
        for (auto &node : fTree) g_object_unref(node.accessible);
        fTree.clear();
    }

    void ReadTree() {
        ClearTree();
        // A std::function, so that the lambda can call itself. The depth limit ends the walk in a
        // very deep or circular tree. The application itself is not entered, just what lies below
        // it.
        std::function<void(AtspiAccessible *, int)> walk = [&](AtspiAccessible *a, int depth) {
            gint count = atspi_accessible_get_child_count(a, nullptr);
            for (gint i = 0; i < count && depth < 32; ++i) {
                AtspiAccessible *child = atspi_accessible_get_child_at_index(a, i, nullptr);
                if (child == nullptr) continue;
                // fTree takes over the child's reference. Entries stand in walking order, a parent
                // before its children, and Find returns the first match.
                fTree.push_back({child, atspi_accessible_get_role(child, nullptr), Take(atspi_accessible_get_name(child, nullptr))});
                walk(child, depth + 1);
            }
        };
        walk(fApplication, 0);
    }

    AtspiAccessible *Find(AtspiRole role, const std::string &name) const {
        for (const auto &node : fTree)
            if (node.role == role && node.name == name) return node.accessible;
        return nullptr;
    }

    // The bracketed answers show in a failed comparison whether the object or its text interface
    // was missing. An end of -1 means up to the last character.
    static std::string Text(AtspiAccessible *a) {
        if (a == nullptr) return "(missing)";
        AtspiText *text = atspi_accessible_get_text_iface(a);
        if (text == nullptr) return "(no text)";
        std::string s = Take(atspi_text_get_text(text, 0, -1, nullptr));
        g_object_unref(text);
        return s;
    }

    AccessibilitySession fSession;
    CantorTest::EmulatorFixture fEmulator;
    pid_t fHost = -1;
    AtspiAccessible *fApplication = nullptr;
    std::vector<Node> fTree;
};

}  // namespace

TEST_F(PaneAccessibilityTest, SlidersSpeakTheirValuesAsTextAndLinksAreLinks) {
    auto id = fEmulator.Plug();
    fEmulator.Set(id, {"input-gain=100", "output-volume=-160", "monitor-mix=-656"});
    ASSERT_NO_FATAL_FAILURE(OpenPane());

    // The gain is in whole dB and the other two in sixteenths: -160 / 16 = -10 and -656 / 16 =
    // -41. A gain of 100 lies past the slider's end, so the text keeps 100 while the slider stands
    // at 60.
    const struct {
        const char *name;
        const char *text;
        double value;  // in dB, where the slider stands
    } sliders[] = {{"Input gain", "100 dB (beyond range)", 60}, {"Output volume", "-10.0 dB", -10}, {"Monitor mix", "-41.0 dB", -41}};
    for (const auto &s : sliders) {
        SCOPED_TRACE(s.name);
        AtspiAccessible *slider = Find(ATSPI_ROLE_SLIDER, s.name);
        ASSERT_NE(slider, nullptr);
        EXPECT_EQ(Text(slider), s.text);
        AtspiValue *value = atspi_accessible_get_value_iface(slider);
        ASSERT_NE(value, nullptr);
        EXPECT_DOUBLE_EQ(atspi_value_get_current_value(value, nullptr), s.value);
        g_object_unref(value);
        EXPECT_EQ(Take(atspi_accessible_get_description(slider, nullptr)),
                  std::string(s.name) + ": " + s.text + ". Control-click resets it to 0.");
    }
    for (const char *name : {"Cantor product page", "Velto support"}) {
        SCOPED_TRACE(name);
        AtspiAccessible *link = Find(ATSPI_ROLE_LINK, name);
        ASSERT_NE(link, nullptr);
        AtspiAction *action = atspi_accessible_get_action_iface(link);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(Take(atspi_action_get_action_name(action, 0, nullptr)), "Press");
        g_object_unref(action);
    }
    EXPECT_EQ(Text(Find(ATSPI_ROLE_LABEL, "Versions")), "(n/a)\n1.02");
    EXPECT_NE(Find(ATSPI_ROLE_FILLER, "Cantor - Preferences"), nullptr) << "the window's title";
}

TEST_F(PaneAccessibilityTest, AnUnplugChangesTheStatusTextAndIsAnnounced) {
    auto id = fEmulator.Plug();
    ASSERT_NO_FATAL_FAILURE(OpenPane());
    AtspiAccessible *status = Find(ATSPI_ROLE_STATUS_BAR, "Driver status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Text(status), "Cantor connected.");

    // The callback is a plain C function and cannot capture, so its state travels through the data
    // pointer; heard must outlive the registration.
    struct Heard {
        std::vector<std::string> insertions;  // text inserted into the status line
        AtspiAccessible *status;
    } heard{{}, status};
    AtspiEventListener *listener = atspi_event_listener_new(
        [](AtspiEvent *event, void *data) {
            auto *h = static_cast<Heard *>(data);
            if (event->source == h->status || Take(atspi_accessible_get_name(event->source, nullptr)) == "Driver status")
                h->insertions.push_back(G_VALUE_HOLDS_STRING(&event->any_data) ? g_value_get_string(&event->any_data) : "");
            g_boxed_free(ATSPI_TYPE_EVENT, event);
        },
        &heard, nullptr);
    ASSERT_TRUE(atspi_event_listener_register(listener, "object:text-changed:insert", nullptr));

    fEmulator.Unplug(id);  // noticed at the pane's next 5-second check
    // Text asks the host anew each time, so the status object from the old tree shows the change
    // without another ReadTree.
    EXPECT_TRUE(WaitFor([&] { return Text(status) == "No Cantor is connected."; })) << Text(status);
    EXPECT_TRUE(WaitFor([&] { return !heard.insertions.empty(); })) << "no text-changed event from the status line";
    // EXPECT goes on after a failure, and back() of an empty vector is undefined.
    if (!heard.insertions.empty()) {
        EXPECT_EQ(heard.insertions.back(), "No Cantor is connected.");
    }
    atspi_event_listener_deregister(listener, "object:text-changed:insert", nullptr);
    g_object_unref(listener);
}
