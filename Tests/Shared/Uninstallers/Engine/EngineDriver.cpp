// Runs the uninstall engine once, from whatever bundle holds this program:
//   EngineDriver FLAGS
// prints "status=N" and then "log=" followed by the log, on standard output,
// and each step the engine reports as "progress=STEP" on standard error.
// With ENGINE_STOP_AT=STEP set, a stop is asked for when that step begins.
//   EngineDriver --yes ...
// runs the uninstaller's command line instead, as its entry point does.
#include <UninstallerCommandLine.h>
#include <UninstallerEngine.h>

#include <Foundation/NSAutoreleasePool.h>
#include <MoreUNIX.h>

#include <stdio.h>
#include <string>
#include <stdlib.h>
#include <unistd.h>

static void Progress(CFStringRef step) {
    std::string text = CFStringToStdString(step);
    fprintf(stderr, "progress=%s\n", text.c_str());
    const char *stopAt = getenv("ENGINE_STOP_AT");
    if (stopAt && text == stopAt) UninstallerEngineRequestStop();
}

int main(int argc, char *argv[]) {
    int err = MoreUNIXIgnoreSIGPIPE();
    if (err != 0) return err;
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    CFStringRef log = nullptr;
    if (UninstallerWantsCommandLine(argc, argv)) {
        UninstallerRemoveLeftoverTool();
        int exitStatus = UninstallerCommandLine(argc, argv, UninstallerEngine, stdout, stderr);
        fflush(stdout);
        pool->release();
        _exit(exitStatus);
    }
    UninstallerEngineSetProgress(Progress);
    OSStatus status = UninstallerEngine(&log, argc > 1 ? atoi(argv[1]) : 0);
    printf("status=%d\nlog=%s", (int)status, log ? CFStringToStdString(log).c_str() : "(none)");
    fflush(stdout);
    pool->release();
    // The forwarding thread may still wait for an agent; it is not joined.
    _exit(0);
}
