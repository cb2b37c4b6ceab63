/*
 * Prepares the process for the pane tests and implements their fixture. RunPaneTests sets the
 * environment and the application up once, before the first test runs. For each test, SetUp makes
 * the settings folder and then an autorelease pool, MakePane loads and selects the pane, and
 * TearDown undoes this in reverse. The remaining methods read results back from the emulator's
 * call log, the pane's widgets and the settings file.
 */
#include "PaneTestSupport.h"

#include <QApplication>

#include <AppKit/AppKitQt.h>

#include <cstdio>
#include <cstdlib>

#include "CFPreferences_SharedAppValue.h"

std::string PaneBundlePath() { return CANTOR_PANE_BUNDLE; }

int RunPaneTests(int argc, char **argv) {
    // The 0 keeps a platform the caller already chose; the language is forced instead. All three
    // must precede QApplication, which reads them as it starts.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LANG", "C.UTF-8", 1);  // the English texts
    unsetenv("LANGUAGE");
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    AppKitQt::AttachMainRunLoop();
    CantorPaneRegisterClasses();
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    int result = RUN_ALL_TESTS();
    pool->release();
    return result;
}

void PaneTest::SetUp() {
    SettingsFolderTest::SetUp();
    fPool = NSAlloc<NSAutoreleasePool>()->init();
}

void PaneTest::TearDown() {
    // The pane goes first, while the pool and the settings folder it may still use exist.
    DestroyPane();
    fPool->release();
    SettingsFolderTest::TearDown();
}

VeltoUsbCantorPreferencePane *PaneTest::MakePane(const std::string &bundlePath) {
    CFStringRef path = AppKitQt::CreateCFString(bundlePath);
    NSBundle *bundle = NSBundle::bundleWithPath(path);
    CFRelease(path);
    if (bundle == nullptr) {
        ADD_FAILURE() << "no bundle at " << bundlePath;
        return nullptr;
    }
    // Overwrites fPane without a release, so call DestroyPane before making a second pane.
    fPane = NSAlloc<VeltoUsbCantorPreferencePane>()->initWithBundle(bundle);
    if (fPane == nullptr || fPane->loadMainView() == nullptr) {
        ADD_FAILURE() << "the pane did not load: " << (fPane ? fPane->loadError() : "no pane");
        return fPane;
    }
    fPane->willSelect();
    return fPane;
}

void PaneTest::DestroyPane() {
    if (fPane) fPane->release();
    fPane = nullptr;
}

std::vector<long long> PaneTest::SetPropertyValues(std::uint64_t device, unsigned propertyId) {
    char prefix[64];
    // Property 0x10 gives "scalars=0x0000000000000010,0x"; the 16 hex digits after that prefix are
    // the value.
    std::snprintf(prefix, sizeof prefix, "method=SetProperty scalars=0x%016x,0x", propertyId);
    std::vector<long long> values;
    for (const auto &line : fEmulator.Calls(device, "call")) {
        size_t at = line.find(prefix);
        if (at == std::string::npos) continue;
        // The value travels in the low 32 bits (sign-extended 16-bit values).
        auto raw = static_cast<std::uint32_t>(std::stoull(line.substr(at + std::string(prefix).size(), 16), nullptr, 16));
        // The digits 00000000fffffff6 give raw 0xfffffff6, stored as -10.
        values.push_back(static_cast<std::int32_t>(raw));
    }
    return values;
}

std::string PaneTest::Legend() const { return fPane && fPane->mStatusLegend ? AppKitQt::ToUTF8(fPane->mStatusLegend->stringValue()) : ""; }

std::string PaneTest::Readout(NSSlider *slider) const {
    auto *readout = dynamic_cast<NSTextField *>(fPane->mainView()->findChild<QWidget *>(slider->objectName() + "Readout"));
    return readout ? AppKitQt::ToUTF8(readout->stringValue()) : "";
}

long long PaneTest::SavedValue(const char *key) {
    CFHolder<CFStringRef> k(MakeCFString(key));
    CFHolder<CFStringRef> domain(MakeCFString(kPrefAppName));
    CFHolder<CFPropertyListRef> value(CFPreferences_CopySharedAppValue(k.get(), domain.get()));
    // -99999 means no value under the key; a value that is not a number gives ToInteger's own
    // sentinel instead.
    return value ? ToInteger(value.get()) : -99999;
}
