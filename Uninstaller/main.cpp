// The uninstaller's entry: SIGPIPE is ignored from the start, so a helper
// tool or task that goes away early shows up as a status, never a signal.
#include <AppKit/NSApplication.h>
#include <MoreUNIX.h>

int main(int argc, char *argv[]) {
    int err = MoreUNIXIgnoreSIGPIPE();
    if (err != 0) return err;
    return NSApplicationMain(argc, argv);
}
