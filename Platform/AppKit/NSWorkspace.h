// The shared workspace: opens addresses in the user's applications. The
// opener is replaceable (tests record instead of starting a browser); the
// default one hands the address to the desktop's opener.
#pragma once
#include <AppKit/NSURL.h>
#include <Foundation/NSObject.h>

#include <functional>
#include <string>

class NSWorkspace : public NSObject {
public:
    static NSWorkspace *sharedWorkspace();
    // True when the address was handed to an application.
    bool openURL(NSURL *url);

    using Opener = std::function<bool(const std::string &address)>;
    // Replaces the opener; an empty one restores the default.
    static void SetURLOpener(Opener opener);
};
