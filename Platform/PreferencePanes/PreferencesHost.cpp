/*
 * Turns paths into loaded panes and switches between them inside one Qt window. PaneFolders and
 * FindPaneBundles only compute paths; LoadPane passes one path to Load, which gives either an
 * error text or a filled record, and then adds that record to the stack, fPanes and the list. A
 * pane's list row equals its index in fPanes, and fSelected holds the index shown, or -1. Clicks
 * in the list and direct calls both go through Select, which sends the panes their notifications.
 */
#include "PreferencesHost.h"

#include <AppKit/AppKitQt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QHBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

// The system-wide pane folder, relative to the host's own folder (bin/),
// so that an installed host finds the panes of its own prefix.
#ifndef CANTOR_SYSTEM_PANE_FOLDER
#define CANTOR_SYSTEM_PANE_FOLDER "../lib/cantor/PreferencePanes"
#endif

namespace {

const char kPaneExtension[] = ".prefPane";

// Trailing slashes go first, so "/a/Clock.prefPane/" gives "Clock.prefPane" and not an empty name.
std::string FileName(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool EndsWith(const std::string &s, const std::string &suffix) {
    // The length test must come first: the sizes are unsigned, so the subtraction would wrap for a
    // string shorter than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string StripExtension(const std::string &name) {
    // sizeof counts the terminating null, hence the - 1: "Clock.prefPane" has 14 characters, loses
    // 9 and leaves "Clock".
    return EndsWith(name, kPaneExtension) ? name.substr(0, name.size() - (sizeof kPaneExtension - 1)) : name;
}

bool IsFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

PreferencesHost::PreferencesHost(Reporter report) : fReport(std::move(report)), fWindow(std::make_unique<QWidget>()) {
    fWindow->setWindowTitle(QStringLiteral("Preferences"));
    auto *layout = new QHBoxLayout(fWindow.get());
    fList = new QListWidget(fWindow.get());
    fList->setAccessibleName(QStringLiteral("Panes"));
    fList->setMaximumWidth(160);
    fStack = new QStackedWidget(fWindow.get());
    layout->addWidget(fList);
    layout->addWidget(fStack, 1);
    // Row -1 means that the list has no current row, and a row equal to fSelected is already
    // shown; neither may start a switch.
    QObject::connect(fList, &QListWidget::currentRowChanged, [this](int row) {
        if (row >= 0 && row != fSelected) Select(static_cast<size_t>(row));
    });
}

// Runs before the members are destroyed, so each pane tears down its view while the window that
// contains it still exists.
PreferencesHost::~PreferencesHost() { DestroyPanes(); }

std::vector<std::string> PreferencesHost::PaneFolders() {
    std::vector<std::string> folders;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        // readlink writes no terminating null, so the length comes from n. For /opt/x/bin/host the
        // folder becomes /opt/x/bin/../lib/cantor/PreferencePanes.
        std::string self(exe, static_cast<size_t>(n));
        folders.push_back(self.substr(0, self.rfind('/')) + "/" CANTOR_SYSTEM_PANE_FOLDER);
    }
    const char *dataHome = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored and the home folder from the password database
    // is used instead.
    if (dataHome && *dataHome == '/') {
        folders.push_back(std::string(dataHome) + "/cantor/PreferencePanes");
    } else if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir) {
        folders.push_back(std::string(pw->pw_dir) + "/.local/share/cantor/PreferencePanes");
    }
    return folders;
}

std::vector<std::string> PreferencesHost::FindPaneBundles(const std::vector<std::string> &folders) {
    namespace fs = std::filesystem;
    std::vector<std::string> bundles;
    for (const auto &folder : folders) {
        std::error_code ec;
        // Such a path is not checked here; if it does not exist, Load reports it.
        if (EndsWith(FileName(folder), kPaneExtension)) {
            bundles.push_back(folder);
            continue;
        }
        std::vector<std::string> found;
        // With ec, a folder that is missing or cannot be opened yields no entries instead of
        // throwing.
        for (const auto &entry : fs::directory_iterator(folder, ec)) {
            if (EndsWith(entry.path().filename().string(), kPaneExtension)) found.push_back(entry.path().string());
        }
        // Directory order is unspecified, so sorting makes it repeatable. It covers one folder at
        // a time: the order of the folders themselves is kept, and the same bundle name in two
        // folders is listed twice.
        std::sort(found.begin(), found.end());
        bundles.insert(bundles.end(), found.begin(), found.end());
    }
    return bundles;
}

// Returns an empty string on success and otherwise the reason; loaded is filled only once nothing
// can fail any more.
std::string PreferencesHost::Load(const std::string &bundlePath, Loaded &loaded) {
    struct stat st;
    if (stat(bundlePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "no bundle folder at this path";
    if (!IsFile(bundlePath + "/Contents/Info.plist")) return "no Contents/Info.plist";
    CFStringRef path = AppKitQt::CreateCFString(bundlePath);
    NSBundle *bundle = NSBundle::bundleWithPath(path);
    CFRelease(path);
    if (bundle == nullptr || bundle->infoDictionary() == nullptr) return "its Contents/Info.plist is not a readable property list";
    auto className = static_cast<CFStringRef>(bundle->objectForInfoDictionaryKey(CFSTR("NSPrincipalClass")));
    // A property list value can have any type and static_cast checks nothing, so the type ID is
    // compared before the value is used as a string.
    if (className == nullptr || CFGetTypeID(className) != CFStringGetTypeID()) return "its Info.plist names no principal class (NSPrincipalClass)";
    if (!bundle->load()) return bundle->loadError();
    NSClass cls = bundle->principalClass();
    std::string name = AppKitQt::ToUTF8(className);
    if (cls == nullptr) return "its executable has no class " + name + " (the principal class)";
    NSObject *object = cls->alloc();
    auto *pane = dynamic_cast<NSPreferencePane *>(object);
    if (pane == nullptr) {
        object->release();
        return "its principal class " + name + " is not a preference pane";
    }
    pane = pane->initWithBundle(bundle);
    if (pane == nullptr) return "its pane could not be made (initWithBundle: gave none)";
    QWidget *view = pane->loadMainView();
    if (view == nullptr) {
        // Copied before the release, because loadError() refers to a string inside the pane.
        std::string why = pane->loadError();
        pane->release();
        return why;
    }
    auto bundleName = static_cast<CFStringRef>(bundle->objectForInfoDictionaryKey(kCFBundleNameKey));
    loaded.name = bundleName && CFGetTypeID(bundleName) == CFStringGetTypeID() ? AppKitQt::ToUTF8(bundleName)
                                                                               : StripExtension(FileName(bundlePath));
    // The reference obtained from alloc passes to the record and is given up in DestroyPanes.
    loaded.pane = pane;
    loaded.view = view;
    return std::string();
}

bool PreferencesHost::LoadPane(const std::string &bundlePath) {
    AppKitQt::AutoreleaseScope pool;
    Loaded loaded{};
    std::string error = Load(bundlePath, loaded);
    if (!error.empty()) {
        if (fReport) fReport(FileName(bundlePath) + ": " + error);
        return false;
    }
    fStack->addWidget(loaded.view);
    // Must precede Select, which looks the pane up by its index here.
    fPanes.push_back(loaded);
    {
        QSignalBlocker block(fList);
        fList->addItem(QString::fromStdString(loaded.name));
    }
    // Only the first pane loaded is shown at once; later ones wait to be selected.
    if (fSelected < 0) Select(0);
    return true;
}

// Going from pane 0 to pane 2 runs willUnselect on 0, willSelect on 2, the switch, didUnselect on
// 0 and didSelect on 2. Selecting the shown pane again runs just its willSelect and didSelect.
bool PreferencesHost::Select(size_t index) {
    if (index >= fPanes.size()) return false;
    AppKitQt::AutoreleaseScope pool;
    if (fSelected >= 0 && static_cast<size_t>(fSelected) != index) fPanes[static_cast<size_t>(fSelected)].pane->willUnselect();
    // This reference holds only while fPanes is unchanged, so the pane callbacks below must not
    // load or destroy panes.
    Loaded &p = fPanes[index];
    p.pane->willSelect();
    fStack->setCurrentWidget(p.view);
    fWindow->setWindowTitle(QString::fromStdString(p.name) + QStringLiteral(" - Preferences"));
    long previous = fSelected;
    fSelected = static_cast<long>(index);
    {
        // Keeps the row change made here from coming back as if it were a click.
        QSignalBlocker block(fList);
        fList->setCurrentRow(static_cast<int>(index));
    }
    if (previous >= 0 && previous != fSelected) fPanes[static_cast<size_t>(previous)].pane->didUnselect();
    p.pane->didSelect();
    return true;
}

// Both "Clock" and "Clock.prefPane" find a pane named "Clock"; with duplicate names the lowest
// index wins.
long PreferencesHost::IndexOf(const std::string &name) const {
    for (size_t i = 0; i < fPanes.size(); ++i)
        if (fPanes[i].name == name || StripExtension(name) == fPanes[i].name) return static_cast<long>(i);
    return -1;
}

void PreferencesHost::DestroyPanes() {
    AppKitQt::AutoreleaseScope pool;
    // Newest first: the reverse of the order they were made in.
    while (!fPanes.empty()) {
        NSPreferencePane *pane = fPanes.back().pane;
        // Removed before the release, so code run by the teardown cannot reach the dying pane
        // through fPanes.
        fPanes.pop_back();
        pane->release();  // its teardown also destroys its main view
    }
    fSelected = -1;
}
