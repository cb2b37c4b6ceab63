// cantor-preferences [--no-standard-folders] [--select NAME] [--tab TITLE] [--screenshot FILE.png] [--list] [PATH...]
//   PATH                   a pane bundle (Name.prefPane) or a folder of them, besides the pane folders
//   --no-standard-folders  only the paths given
//   --select NAME          show that pane first (its bundle name)
//   --tab TITLE            bring the shown pane's tab of that title to the front
//   --screenshot FILE      render the window to a PNG file once the pane is shown, then quit
//   --list                 print the loaded panes' names, then quit
// SIGTERM (a session's logout) quits as closing the window does: each pane
// gets its last release, so the Cantor pane saves.
// Exit status: 0; 1 when a screenshot could not be written; 2 for a bad option.
#include "HostMain.h"

#include <Foundation/NSAutoreleasePool.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <AppKit/AppKitQt.h>

#include "PreferencesHost.h"

namespace {
void Usage() {
    std::fprintf(stderr, "usage: cantor-preferences [--no-standard-folders] [--select NAME] [--tab TITLE] [--screenshot FILE.png] "
                         "[--list] [PATH...]\n");
}

// SIGTERM writes a byte here; the event loop reads it and quits.
int sTerminatePipe[2] = {-1, -1};

void OnTerminate(int) {
    int saved = errno;
    char byte = 1;
    ssize_t written = write(sTerminatePipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

// In place before anything else, so a logout at any moment quits cleanly.
void CatchTerminate() {
    if (pipe2(sTerminatePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action = {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}

// Brings the tab of that title (its mnemonic "&" ignored) to the front.
bool ShowTab(QWidget *window, const std::string &title) {
    for (QTabWidget *tabs : window->findChildren<QTabWidget *>()) {
        for (int i = 0; i < tabs->count(); ++i) {
            if (!tabs->isVisibleTo(window) || tabs->tabText(i).remove(QLatin1Char('&')).toStdString() != title) continue;
            tabs->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}
}  // namespace

int PreferencesHostMain(int argc, char **argv) {
    std::vector<std::string> paths;
    bool standardFolders = true, list = false;
    std::string select, screenshot, tab;
    CatchTerminate();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-standard-folders") {
            standardFolders = false;
        } else if (a == "--list") {
            list = true;
        } else if ((a == "--select" || a == "--screenshot" || a == "--tab") && i + 1 < argc) {
            (a == "--select" ? select : a == "--tab" ? tab : screenshot) = argv[++i];
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            Usage();
            return 2;
        } else {
            paths.push_back(a);
        }
    }

    QApplication app(argc, argv);
    AppKitQt::AttachMainRunLoop();
    std::unique_ptr<QSocketNotifier> terminate;
    if (sTerminatePipe[0] >= 0) {
        terminate = std::make_unique<QSocketNotifier>(sTerminatePipe[0], QSocketNotifier::Read);
        QObject::connect(terminate.get(), &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
    }
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    int status = 0;
    {
        PreferencesHost host([](const std::string &line) { std::fprintf(stderr, "cantor-preferences: %s\n", line.c_str()); });
        std::vector<std::string> folders = standardFolders ? PreferencesHost::PaneFolders() : std::vector<std::string>{};
        folders.insert(folders.end(), paths.begin(), paths.end());
        for (const auto &bundle : PreferencesHost::FindPaneBundles(folders)) host.LoadPane(bundle);
        if (!select.empty()) {
            long index = host.IndexOf(select);
            if (index >= 0) host.Select(static_cast<size_t>(index));
            else std::fprintf(stderr, "cantor-preferences: no pane named %s\n", select.c_str());
        }
        if (!tab.empty() && !ShowTab(host.Window(), tab)) std::fprintf(stderr, "cantor-preferences: no tab named %s\n", tab.c_str());
        if (list) {
            for (size_t i = 0; i < host.PaneCount(); ++i) {
                auto name = static_cast<CFStringRef>(host.Pane(i)->bundle()->objectForInfoDictionaryKey(kCFBundleNameKey));
                std::printf("%s\n", name ? AppKitQt::ToUTF8(name).c_str() : "?");
            }
        } else if (!screenshot.empty()) {
            host.Window()->resize(host.Window()->sizeHint().expandedTo(QSize(760, 440)));
            host.Window()->show();
            QApplication::processEvents();
            if (!host.Window()->grab().save(QString::fromStdString(screenshot), "PNG")) {
                std::fprintf(stderr, "cantor-preferences: cannot write %s\n", screenshot.c_str());
                status = 1;
            }
        } else {
            if (host.PaneCount() == 0) std::fprintf(stderr, "cantor-preferences: no pane to show\n");
            host.Window()->resize(760, 460);
            host.Window()->show();
            app.exec();
        }
        host.DestroyPanes();  // each pane's last release, before the window goes
    }
    pool->release();
    return status;
}
