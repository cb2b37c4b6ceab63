// cantor-preferences [--no-standard-folders] [--select NAME] [--screenshot FILE.png] [--list] [PATH...]
//   PATH                   a pane bundle (Name.prefPane) or a folder of them, besides the pane folders
//   --no-standard-folders  only the paths given
//   --select NAME          show that pane first (its bundle name)
//   --screenshot FILE      render the window to a PNG file once the pane is shown, then quit
//   --list                 print the loaded panes' names, then quit
// Exit status: 0; 1 when a screenshot could not be written; 2 for a bad option.
#include "HostMain.h"

#include <Foundation/NSAutoreleasePool.h>

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <AppKit/AppKitQt.h>

#include "PreferencesHost.h"

namespace {
void Usage() {
    std::fprintf(stderr,
                 "usage: cantor-preferences [--no-standard-folders] [--select NAME] [--screenshot FILE.png] [--list] [PATH...]\n");
}
}  // namespace

int PreferencesHostMain(int argc, char **argv) {
    std::vector<std::string> paths;
    bool standardFolders = true, list = false;
    std::string select, screenshot;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-standard-folders") {
            standardFolders = false;
        } else if (a == "--list") {
            list = true;
        } else if ((a == "--select" || a == "--screenshot") && i + 1 < argc) {
            (a == "--select" ? select : screenshot) = argv[++i];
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
