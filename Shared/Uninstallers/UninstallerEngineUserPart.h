// The per-user part of an uninstall, copied out of the bundle before the
// root part starts: a root part that hands over to the package manager
// takes the bundle, and with it the per-user script, away.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#include <string>

struct UninstallerUserPart {
    std::string folder;               // the copy's private folder; empty when none was made
    CFStringRef script = nullptr;     // the copy of usr_uninstall.ss (autoreleased)
    CFStringRef pruneMIDI = nullptr;  // the copy of PruneMIDI, when one was given (autoreleased)
};

// Copies the per-user script and the programs it runs (PruneLoginItem and
// PruneMIDI, those given) into a new folder of the account's temporary
// items that only the account can enter, laid out as in the bundle, with
// the bundle's own path beside the script ("bundle-path.txt"). Answers noErr,
// or the reason with nothing left behind.
OSStatus UninstallerCopyUserPart(CFStringRef bundle, CFStringRef script, CFStringRef pruneLoginItem, CFStringRef pruneMIDI,
                                 UninstallerUserPart &copy);

// Removes the copy's folder with everything in it (links are not followed).
void UninstallerRemoveUserPart(UninstallerUserPart &copy);

// Removes the copies that runs which were killed left in the temporary
// items; called while this account's run lock is held, so none is in use.
void UninstallerRemoveLeftoverUserParts(void);
