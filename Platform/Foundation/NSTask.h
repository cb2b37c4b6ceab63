// A child process started from a path with arguments, in the caller's
// environment and current folder, with standard input, output and error
// (as set, or the caller's) and no other descriptor.
#pragma once
#include <Foundation/NSObject.h>
#include <Foundation/NSPipe.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFString.h>
#include <sys/types.h>

class NSTask : public NSObject {
public:
    NSTask *init() { return this; }

    void setLaunchPath(CFStringRef path);
    // An array of strings; none means no arguments.
    void setArguments(CFArrayRef arguments);
    // The child's output goes into the pipe's writing end; after the launch
    // this process closes its copy of that end, so reading the pipe ends
    // when the child (and whatever inherited the end) has finished with it.
    void setStandardOutput(NSPipe *pipe);
    void setStandardError(NSPipe *pipe);

    // Starts the child. False when it cannot be started (no such file, not
    // executable, no launch path, launched before); launchError() says why.
    bool launch();
    int launchError() const { return fLaunchError; }

    pid_t processIdentifier() const { return fPid; }
    bool isRunning();
    void waitUntilExit();
    // The exit status, or 128 + the signal's number when a signal ended it.
    int terminationStatus() const { return fTerminationStatus; }

protected:
    void dealloc() override;

private:
    int Spawn();
    void Reap(int status);

    CFStringRef fLaunchPath = nullptr;
    CFArrayRef fArguments = nullptr;
    NSPipe *fStandardOutput = nullptr;
    NSPipe *fStandardError = nullptr;
    pid_t fPid = 0;
    bool fExited = false;
    int fLaunchError = 0;
    int fTerminationStatus = 0;
};
