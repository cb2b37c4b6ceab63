/*
 * Shows where the settings file is, loads it through a writable settings object and prints the
 * values, then loads it again through a read-only object and compares the two. The writable load
 * comes first because it may create the file that the second one reads. The result is 0 only when
 * both loads succeed and agree.
 */
#include "SettingsDemo.h"

#include "CFPreferences_SharedAppValuePrivate.h"
#include "VeltoUsbCantorPreferences.h"

#include <sys/stat.h>

#include <string>

namespace {

// An empty result means the path could not be found. The release calls are guarded, since either
// reference may be null after a failure.
std::string SettingsPath() {
    CFStringRef domain = CFStringCreateWithCString(kCFAllocatorDefault, kPrefAppName, kCFStringEncodingMacRoman);
    CFURLRef url = domain ? CFPreferences_CopySharedCFURLRef(domain) : nullptr;
    char path[1024] = "";
    bool found = url && CFURLGetFileSystemRepresentation(url, true, (UInt8 *)path, sizeof(path));
    if (url) CFRelease(url);
    if (domain) CFRelease(domain);
    return found ? path : "";
}

void PrintValues(FILE *out, VeltoUsbCantorPreferences *prefs) {
    const SInt32 gain = prefs->GetVolume(kPrefIndexInputGain);
    const SInt32 volume = prefs->GetVolume(kPrefIndexOutputVolume);
    const SInt32 mix = prefs->GetVolume(kPrefIndexMonitorMix);
    // The pane shows output volume and monitor mix in sixteenths.
    fprintf(out, "    input gain     %6d\n", (int)gain);
    // Dividing by 16.0 keeps the fraction: a stored 40 is shown as 2.5, where integer division
    // would give 2.
    fprintf(out, "    output volume  %6d   (the pane shows %.1f)\n", (int)volume, volume / 16.0);
    fprintf(out, "    monitor mix    %6d   (the pane shows %.1f)\n", (int)mix, mix / 16.0);
}

}  // namespace

int CantorSettingsDemo(FILE *out) {
    const std::string path = SettingsPath();
    if (path.empty()) {
        fprintf(out, "The settings file's folder cannot be found (is the home folder missing?).\n");
        return 1;
    }
    struct stat st;
    // Has to be noted before LoadPreferences, which can create the file; afterwards the messages
    // could no longer tell an old file from a new one.
    const bool existed = stat(path.c_str(), &st) == 0;
    fprintf(out, "Settings file: %s\n", path.c_str());
    fprintf(out, existed ? "The file exists.\n" : "There is no settings file yet.\n");

    NSRef<VeltoUsbCantorPreferences> pane(NSAlloc<VeltoUsbCantorPreferences>()->init());
    // The null test comes first, so an object that failed to initialise counts as a failed load.
    const bool loaded = pane && pane->LoadPreferences();
    if (!loaded) {
        fprintf(out, "A writable settings object (as the preference pane makes) could not load or write the file.\n");
        return 1;
    }
    fprintf(out, existed ? "A writable settings object (as the preference pane makes) loaded these values:\n"
                         : "A writable settings object (as the preference pane makes) found no saved values,\n"
                           "wrote its defaults into a new file and read them back:\n");
    PrintValues(out, pane.get());

    NSRef<VeltoUsbCantorPreferences> service(NSAlloc<VeltoUsbCantorPreferences>()->initWithReadOnlyFlag(true));
    // The chain stops at the first failure, so values are compared only after the read-only object
    // has loaded.
    const bool same = service && service->LoadPreferences() &&
                      service->GetVolume(0) == pane->GetVolume(0) && service->GetVolume(1) == pane->GetVolume(1) &&
                      service->GetVolume(2) == pane->GetVolume(2);
    fprintf(out, same ? "A read-only settings object (as the service makes) loads the same three values.\n"
                      : "A read-only settings object (as the service makes) did NOT load the same values.\n");
    return same ? 0 : 1;
}
