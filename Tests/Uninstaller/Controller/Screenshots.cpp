// Renders the uninstaller's main window, its first warning and its
// completion window (log shown) from the real interface file, texts and
// read-me, to PNG files:
//   UninstallerScreenshots DIR
#include <UninstallerController.h>

#include <Foundation/NSAutoreleasePool.h>

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>
#include <string>

// Loads the built bundle's interface with a real controller, drives it through its states and
// grabs each window into a PNG in the given folder. The order matters: the bundle is set before
// the controller is allocated, the interface is loaded before awakeFromNib, and events are
// processed before each grab so that the window has been laid out. The exit status is 64 for wrong
// usage and 1 when the bundle, the interface or a picture fails.
int main(int argc, char *argv[]) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 64;
    }
    // The zero keeps a platform the caller has already chosen. QApplication picks its platform
    // plugin while it is constructed, so this must come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    AppKitQt::AttachMainRunLoop();
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    // The bundle as the build lays it out.
    NSBundle *bundle = NSAlloc<NSBundle>()->initWithPath(CFSTR(UNINSTALLER_APP));
    if (bundle == nullptr) {
        fprintf(stderr, "no bundle at %s\n", UNINSTALLER_APP);
        return 1;
    }
    UninstallerController::SetBundle(bundle);
    UninstallerController *controller = NSAlloc<UninstallerController>();
    std::string error;
    std::vector<QWidget *> windows = NSLoadInterfaceWindows(CFSTR(UNINSTALLER_APP "/Contents/Resources/Uninstaller.ui"), controller, &error);
    if (windows.empty()) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    controller->awakeFromNib();
    QWidget *main = controller->readMe()->window()->widget();
    main->show();
    QApplication::processEvents();
    std::string dir = argv[1];
    bool ok = main->grab().save(QString::fromStdString(dir + "/uninstaller-main.png"));
    // The first warning, as a sheet on the main window.
    controller->uninstallWithWarning(nullptr);
    QApplication::processEvents();
    for (QMessageBox *box : main->findChildren<QMessageBox *>()) {
        // The save stands left of the && so that the picture is still written after an earlier one
        // failed, while ok stays false.
        ok = box->grab().save(QString::fromStdString(dir + "/uninstaller-warning.png")) && ok;
        delete box;
    }
    controller->restart();
    CFStringRef log = CFSTR("uninstall.ss: running as uid 0\nstopped and disabled CantorCS.service\n"
                            "removed CFBundleShortVersionString from /var/lib/cantor/Shared/.config/com.velto.CantorUSB.plist\n"
                            "removed /usr/bin/CantorCS\nremoved /usr/lib/systemd/system/CantorCS.service\n"
                            "removed /usr/bin/cantor-defaults\nuninstall.ss: done\nusr_uninstall.ss: running as alex\n"
                            "PruneLoginItem: removed /home/alex/.config/autostart/cantor.desktop\n"
                            "The uninstaller itself stays at /usr/lib/cantor/Uninstaller.app; remove it like any application you ran.\n");
    NSTextViewInsertText(controller->completeUninstallLog(), log);
    controller->toggleCompleteMoreInfo(nullptr);
    QWidget *complete = controller->completeWindow()->widget();
    QApplication::processEvents();
    ok = complete->grab().save(QString::fromStdString(dir + "/uninstaller-complete.png")) && ok;
    // The completion window goes first: Qt deletes children with their parent, so if it hangs on
    // the main window the other order would delete it twice.
    for (QWidget *window : {complete, main}) delete window;
    controller->release();
    bundle->release();
    pool->release();
    return ok ? 0 : 1;
}
