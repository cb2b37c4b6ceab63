/*
 * Ties a pane to its bundle and builds its view from the interface file named in Info.plist.
 * initWithBundle must succeed before loadMainView, which reads fBundle. The view is kept for later
 * calls until dealloc deletes it, ahead of releasing the bundle.
 */
#include "NSPreferencePane.h"

#include <AppKit/AppKitQt.h>

NSPreferencePane *NSPreferencePane::initWithBundle(NSBundle *bundle) {
    if (bundle == nullptr) {
        // A failed init releases the object itself, so callers must go on with the returned
        // pointer.
        release();
        return nullptr;
    }
    fBundle = static_cast<NSBundle *>(bundle->retain());
    return this;
}

QWidget *NSPreferencePane::loadMainView() {
    if (fMainView) return fMainView;
    AppKitQt::AutoreleaseScope pool;
    auto nibName = static_cast<CFStringRef>(fBundle->objectForInfoDictionaryKey(CFSTR("NSMainNibFile")));
    if (nibName == nullptr || CFGetTypeID(nibName) != CFStringGetTypeID()) {
        fLoadError = "its Info.plist names no interface file (NSMainNibFile)";
        return nullptr;
    }
    CFStringRef path = fBundle->pathForResource(nibName, CFSTR("ui"));
    if (path == nullptr) {
        fLoadError = "the interface file " + AppKitQt::ToUTF8(nibName) + ".ui is missing";
        return nullptr;
    }
    QWidget *view = NSNib::LoadInterfaceFile(path, this, nibOutlets(), nibActions(), nullptr, &fLoadError);
    if (view == nullptr) return nullptr;
    // Stored before mainViewDidLoad, so the hook can already use it.
    fMainView = view;
    mainViewDidLoad();
    return fMainView;
}

void NSPreferencePane::dealloc() {
    delete fMainView.data();
    if (fBundle) fBundle->release();
    NSObject::dealloc();
}
