// Renders the uninstaller's main window, its first warning and its
// completion window (log shown) from the real interface file, texts and
// read-me, to PNG files, the completion window with the log of a real run
// (the round trip test writes one where CANTOR_SCREENSHOT_LOG says):
//   UninstallerScreenshots DIR LOGFILE
#include <UninstallerController.h>

#include <Foundation/NSAutoreleasePool.h>

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char *argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DIR LOGFILE\n", argv[0]);
        return 64;
    }
    std::ifstream logFile(argv[2]);
    std::stringstream logText;
    logText << logFile.rdbuf();
    if (!logFile || logText.str().empty()) {
        fprintf(stderr, "no log of a real run in %s\n", argv[2]);
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    AppKitQt::AttachMainRunLoop();
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    // The bundle as the build lays it out, put where the run had it (the
    // log names that place), so the windows say what they said then.
    const std::string text = logText.str(), stays = "The uninstaller itself stays at ";
    size_t at = text.find(stays);
    std::string app = at == std::string::npos ? std::string() : text.substr(at + stays.size(), text.find(';', at) - at - stays.size());
    std::filesystem::path made;  // the first folder made for it, removed afterwards
    std::error_code ignored;
    if (!app.empty() && !std::filesystem::exists(app)) {
        for (std::filesystem::path p = app; !p.empty() && !std::filesystem::exists(p); p = p.parent_path()) made = p;
        std::filesystem::create_directories(std::filesystem::path(app).parent_path(), ignored);
        std::filesystem::copy(UNINSTALLER_APP, app, std::filesystem::copy_options::recursive, ignored);
    }
    if (app.empty() || !std::filesystem::exists(app)) app = UNINSTALLER_APP;
    CFStringRef appPath = CFStringCreateWithCString(nullptr, app.c_str(), kCFStringEncodingUTF8);
    NSBundle *bundle = NSAlloc<NSBundle>()->initWithPath(appPath);
    CFRelease(appPath);
    if (bundle == nullptr) {
        fprintf(stderr, "no bundle at %s\n", app.c_str());
        return 1;
    }
    UninstallerController::SetBundle(bundle);
    UninstallerController *controller = NSAlloc<UninstallerController>();
    std::string error;
    CFStringRef ui = CFStringCreateWithCString(nullptr, (app + "/Contents/Resources/Uninstaller.ui").c_str(), kCFStringEncodingUTF8);
    std::vector<QWidget *> windows = NSLoadInterfaceWindows(ui, controller, &error);
    CFRelease(ui);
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
        ok = box->grab().save(QString::fromStdString(dir + "/uninstaller-warning.png")) && ok;
        delete box;
    }
    controller->restart();
    CFStringRef log = CFStringCreateWithCString(nullptr, logText.str().c_str(), kCFStringEncodingUTF8);
    NSTextViewInsertText(controller->completeUninstallLog(), log);
    CFRelease(log);
    controller->toggleCompleteMoreInfo(nullptr);
    QWidget *complete = controller->completeWindow()->widget();
    QApplication::processEvents();
    ok = complete->grab().save(QString::fromStdString(dir + "/uninstaller-complete.png")) && ok;
    for (QWidget *window : {complete, main}) delete window;
    controller->release();
    bundle->release();
    pool->release();
    if (!made.empty()) std::filesystem::remove_all(made, ignored);
    return ok ? 0 : 1;
}
