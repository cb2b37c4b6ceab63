// The base class of a preference pane: made by the host from a bundle's
// principal class, it loads its main view from the bundle's interface file
// and is told when it is shown.
//
// A subclass lists its outlets and actions (nibOutlets, nibActions); the
// interface file is the bundle resource named by "NSMainNibFile" in its
// Info.plist, with the extension ".ui".
#pragma once
#include <AppKit/NSBundle.h>
#include <AppKit/NSNib.h>
#include <Foundation/NSObject.h>

#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

class NSPreferencePane : public NSObject {
public:
    // Holds the bundle. Subclasses override it and run the base version first.
    virtual NSPreferencePane *initWithBundle(NSBundle *bundle);
    NSBundle *bundle() const { return fBundle; }

    // Loads the main view (once) and then runs mainViewDidLoad. Null with a
    // one-line reason in loadError() when the interface file is missing or
    // does not fit the pane's outlets and actions.
    QWidget *loadMainView();
    QWidget *mainView() const { return fMainView; }
    const std::string &loadError() const { return fLoadError; }

    virtual void mainViewDidLoad() {}
    virtual void willSelect() {}
    virtual void didSelect() {}
    virtual void willUnselect() {}
    virtual void didUnselect() {}

protected:
    virtual std::vector<NSOutlet> nibOutlets() { return {}; }
    virtual std::vector<NSActionBinding> nibActions() { return {}; }
    // Destroys the main view, then releases the bundle.
    void dealloc() override;

private:
    NSBundle *fBundle = nullptr;
    QPointer<QWidget> fMainView;
    std::string fLoadError;
};
