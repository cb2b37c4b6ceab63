// A test copy of the uninstaller's bundle (the real interface file and
// texts, a read-me of the test's choice) and a controller loaded from it.
#pragma once
#include <UninstallerController.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestFiles.h"

namespace ControllerTest {

using TestSupport::ReadFile;

// Builds a throwaway application bundle under /tmp and loads a controller with its windows from
// it, so that tests can alter the bundle's files freely. A test first writes what it needs through
// WriteText and Resource, then constructs LoadedController, which reads the interface at that
// moment. The bundle must outlive the setup of the controller but may vanish later. Alerts and
// Answer stand in for the user by finding the message boxes under the main window and clicking
// their buttons.
inline void WriteText(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class TestBundle {
public:
    TestBundle() {
        char pattern[] = "/tmp/cantor-controller-XXXXXX";
        // mkdtemp replaces the X's in pattern itself, so the array holds the real folder name
        // afterwards.
        fRoot = mkdtemp(pattern) ? pattern : "";
        fApp = fRoot + "/Uninstaller.app";
        WriteText(Resource("Uninstaller.ui"), ReadFile(UNINSTALLER_SOURCE "/Resources/Uninstaller.ui"));
        WriteText(Resource("en.lproj/Localizable.strings"), ReadFile(UNINSTALLER_SOURCE "/Resources/en.lproj/Localizable.strings"));
        WriteText(fApp + "/Contents/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict></dict></plist>\n");
    }
    ~TestBundle() {
        // The overload with an error code does not throw for a file system error, which a
        // destructor must not let out.
        std::error_code ignored;
        std::filesystem::remove_all(fRoot, ignored);
    }
    std::string Resource(const std::string &name) const { return fApp + "/Contents/Resources/" + name; }
    const std::string &path() const { return fApp; }

private:
    std::string fRoot, fApp;
};

// The controller with its windows, as the application loads them.
class LoadedController {
public:
    explicit LoadedController(const TestBundle &bundle) {
        CFStringRef path = CFStringCreateWithCString(nullptr, bundle.path().c_str(), kCFStringEncodingUTF8);
        fBundle = NSAlloc<NSBundle>()->initWithPath(path);
        CFRelease(path);
        // The controller class gets its bundle before the interface is loaded and awakeFromNib
        // runs, because the read-me shown comes from that bundle.
        UninstallerController::SetBundle(fBundle);
        fController = NSAlloc<UninstallerController>();
        CFStringRef ui = CFStringCreateWithCString(nullptr, bundle.Resource("Uninstaller.ui").c_str(), kCFStringEncodingUTF8);
        fWindows = NSLoadInterfaceWindows(ui, fController, &fError);
        CFRelease(ui);
        // Without windows the outlets are not connected, so nothing more is touched; the test
        // finds the reason in error().
        if (fWindows.empty()) return;
        fController->awakeFromNib();
        main()->show();
    }
    ~LoadedController() {
        for (QMessageBox *box : Alerts(false)) delete box;
        // A QPointer turns null when its widget is deleted. Deleting the main window also deletes
        // a completion window attached to it as a child, and the loop then skips that entry
        // instead of deleting it twice.
        std::vector<QPointer<QWidget>> windows(fWindows.begin(), fWindows.end());
        for (auto &window : windows)
            if (window && window->parentWidget() == nullptr) delete window.data();
        fController->release();
        UninstallerController::SetBundle(nullptr);
        if (fBundle) fBundle->release();
    }
    UninstallerController *operator->() const { return fController; }
    UninstallerController *get() const { return fController; }
    QWidget *main() const { return fController->readMe()->window()->widget(); }
    QWidget *complete() const { return fController->completeWindow()->widget(); }
    const std::string &error() const { return fError; }

    // The alert sheets on the main window (the visible ones by default).
    std::vector<QMessageBox *> Alerts(bool visibleOnly = true) const {
        std::vector<QMessageBox *> boxes;
        for (QMessageBox *box : main()->findChildren<QMessageBox *>())
            if (!visibleOnly || box->isVisible()) boxes.push_back(box);
        return boxes;
    }
    // Clicks the visible alert's button with that title, then lets the
    // sheet go (its end action runs).
    bool Answer(const QString &button) {
        std::vector<QMessageBox *> boxes = Alerts();
        // No alert and several alerts both count as failure, so a true answer also proves that
        // exactly one was showing.
        if (boxes.size() != 1) return false;
        for (QAbstractButton *b : boxes[0]->buttons()) {
            if (b->text() == button) {
                b->click();
                QApplication::processEvents();
                return true;
            }
        }
        return false;
    }

private:
    NSBundle *fBundle = nullptr;
    UninstallerController *fController = nullptr;
    std::vector<QWidget *> fWindows;
    std::string fError;
};

}  // namespace ControllerTest
