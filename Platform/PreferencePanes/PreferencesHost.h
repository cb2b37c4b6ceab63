// The host of preference panes: finds pane bundles (Name.prefPane) in the
// pane folders and in paths it is given, loads each bundle's executable,
// makes its principal class, runs initWithBundle:, loads the main view
// (mainViewDidLoad), shows one pane at a time (willSelect each time it is
// about to be shown) and destroys the panes when it quits.
//
// Pane folders, in this order:
//   <prefix>/lib/cantor/PreferencePanes        (system-wide: beside the host's own bin/)
//   $XDG_DATA_HOME/cantor/PreferencePanes      (the user's; XDG_DATA_HOME defaults to ~/.local/share)
// The window's title names the pane shown ("Cantor - Preferences").
// A bundle that cannot be loaded is reported in one line ("Name.prefPane:
// what is wrong") and the host goes on with the others.
#pragma once
#include <PreferencePanes/NSPreferencePane.h>

#include <QListWidget>
#include <QStackedWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class PreferencesHost {
public:
    using Reporter = std::function<void(const std::string &line)>;
    explicit PreferencesHost(Reporter report);
    ~PreferencesHost();  // destroys the panes, then the window
    PreferencesHost(const PreferencesHost &) = delete;
    PreferencesHost &operator=(const PreferencesHost &) = delete;

    static std::vector<std::string> PaneFolders();
    // The pane bundles in the folders, sorted by name (a path that is itself
    // a bundle is taken as it is).
    static std::vector<std::string> FindPaneBundles(const std::vector<std::string> &folders);

    // Loads and shows one bundle; false (and one reported line) when it cannot.
    bool LoadPane(const std::string &bundlePath);
    // Shows the pane (running willSelect first); false for an unknown index.
    bool Select(size_t index);
    // The index of the pane whose bundle is named so (file name or bundle
    // name, without ".prefPane"), or -1.
    long IndexOf(const std::string &name) const;

    size_t PaneCount() const { return fPanes.size(); }
    NSPreferencePane *Pane(size_t index) const { return fPanes.at(index).pane; }
    QWidget *Window() const { return fWindow.get(); }
    // Destroys every pane (each gets its last release), as at quit.
    void DestroyPanes();

private:
    struct Loaded {
        std::string name;
        NSPreferencePane *pane;
        QWidget *view;
    };
    std::string Load(const std::string &bundlePath, Loaded &loaded);

    Reporter fReport;
    std::unique_ptr<QWidget> fWindow;
    QListWidget *fList;
    QStackedWidget *fStack;
    std::vector<Loaded> fPanes;
    long fSelected = -1;
};
