/*
 * Runs an uninstall in two halves, a script run as root through a helper tool and then a per-user
 * script, and joins their output into one log. UninstallerEngine takes a per-account lock and
 * hands over to UninstallerEngineLocked, which does its preparations first, makes the privileged
 * exchange, and cleans up on success and failure alike. The stop flag and the progress procedure
 * are atomics, so other threads can set them during a run. Meanwhile a detached thread looks for
 * the password dialog's process, waits for its launch if need be, and brings it to the front.
 */
#include "UninstallerEngine.h"
#include "UninstallerEngineUserPart.h"

#include <Foundation/NSPipe.h>
#include <Foundation/NSTask.h>
#include <MoreCFQ.h>
#include <MoreSecurity.h>
#include <MoreUNIX.h>
#include <Security/Authorization.h>

#include <fcntl.h>
#include <limits.h>

#include <atomic>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Every failure goes to standard error in this one form.
#define UninstallerPrintError(status, function)                                                                           \
    fprintf(stderr, "Uninstaller error:%ld (%lX) line:%d file:%s function:%s\n", (long)(status), (unsigned long)(long)(status), \
            __LINE__, __FILE__, function)

// Stands in as the status where a Core Foundation call or a bundle lookup gives back nothing and
// has no error code of its own.
constexpr OSStatus kCoreFoundationUnknownErr = -4960;

// Created on first use by GetHappyProcessEventHandlerUPP and then kept for the life of the
// process.
EventHandlerUPP sHandler = nullptr;

// Takes over the caller's reference and releases it, so pass only a URL from a Copy or Create
// call. The answer is autoreleased. Null passes through as null, which lets a failed bundle lookup
// be nested directly in the call.
CFStringRef PathnameFor(CFURLRef url) {
    if (url == nullptr) return nullptr;
    CFStringRef path = nullptr;
    UInt8 buffer[PATH_MAX];
    if (CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer))
        path = CFStringCreateWithCString(kCFAllocatorDefault, reinterpret_cast<char *>(buffer), kCFStringEncodingUTF8);
    CFRelease(url);
    return path ? static_cast<CFStringRef>(CFAutorelease(path)) : nullptr;
}

// The main bundle's resource of that full name (empty type), or nil.
CFStringRef PathnameForResource(CFStringRef name) {
    return PathnameFor(CFBundleCopyResourceURL(CFBundleGetMainBundle(), name, CFSTR(""), nullptr));
}

// The main bundle's auxiliary executable of that name, or nil.
CFStringRef PathnameForExternalExecutable(CFStringRef name) {
    return PathnameFor(CFBundleCopyAuxiliaryExecutableURL(CFBundleGetMainBundle(), name));
}

// The failure text, then on lines of its own what the scripts had done.
CFStringRef FailureText(OSStatus status, CFStringRef doneSoFar) {
    // A busy lock, status -47, gives "Uninstaller failed with error -47 (0xffffffd1)". The log
    // follows on a new line only if it has text, so no empty line is left at the end.
    CFStringRef text = doneSoFar && CFStringGetLength(doneSoFar) > 0
                           ? CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("Uninstaller failed with error %d (0x%08x)\n%@"),
                                                      (int)status, (unsigned int)status, doneSoFar)
                           : CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("Uninstaller failed with error %d (0x%08x)"),
                                                      (int)status, (unsigned int)status);
    return static_cast<CFStringRef>(CFAutorelease(text));
}

// Runs the per-user script with its output and errors in one pipe; answers
// its decoded output, or nil (no output, not UTF-8, not launched).
CFStringRef RunUserScript(CFStringRef script, CFStringRef pruneMIDI) {
    NSPipe *pipe = NSPipe::pipe();
    if (pipe == nullptr) return nullptr;
    NSRef<NSTask> task(NSAlloc<NSTask>()->init());
    task->setLaunchPath(script);
    // The single argument is passed as an array of one by taking the address of pruneMIDI. Without
    // it the script gets an empty argument list, not an empty string.
    CFArrayRef arguments = pruneMIDI ? CFArrayCreate(kCFAllocatorDefault, reinterpret_cast<const void **>(&pruneMIDI), 1, &kCFTypeArrayCallBacks)
                                     : CFArrayCreate(kCFAllocatorDefault, nullptr, 0, &kCFTypeArrayCallBacks);
    task->setArguments(arguments);
    CFRelease(arguments);
    // One pipe for both streams keeps error messages in the log in the order in which they were
    // written among the normal output.
    task->setStandardOutput(pipe);
    task->setStandardError(pipe);
    if (!task->launch()) {
        fprintf(stderr, "Uninstaller: the per-user script could not be started: %s\n", strerror(task->launchError()));
        return nullptr;
    }
    // The output is read to its end before waiting for the exit. The other way round, a script
    // that filled the pipe would block in its write while this side waited for it to finish. The
    // script's exit status takes no part in the result.
    CFDataRef output = pipe->fileHandleForReading()->readDataToEndOfFile();
    task->waitUntilExit();
    if (output == nullptr || CFDataGetLength(output) == 0) return nullptr;
    CFStringRef text = CFStringCreateWithBytes(kCFAllocatorDefault, CFDataGetBytePtr(output), CFDataGetLength(output), kCFStringEncodingUTF8, false);
    if (text == nullptr) fprintf(stderr, "Uninstaller: the per-user script's output is not UTF-8; it is left out of the log\n");
    return text ? static_cast<CFStringRef>(CFAutorelease(text)) : nullptr;
}

// Deletes the tool copy, then its folder if that is empty now.
void RemoveToolCopy(CFURLRef tool) {
    UInt8 path[PATH_MAX];
    if (!CFURLGetFileSystemRepresentation(tool, true, path, sizeof path)) return;
    FSRef ref;
    if (FSPathMakeRef(path, &ref, nullptr) == noErr) (void)FSDeleteObject(&ref);
    // Cutting at the last slash turns a path ending in /Velto/UninstallerHelper into its folder,
    // ending in /Velto. A path with no slash, or with only the leading one, has no folder to
    // remove here, so the function stops.
    char *slash = strrchr(reinterpret_cast<char *>(path), '/');
    if (slash == nullptr || slash == reinterpret_cast<char *>(path)) return;
    *slash = '\0';
    FSRef folder;
    // FSDeleteObject removes a folder only when it is empty.
    if (FSPathMakeRef(path, &folder, nullptr) == noErr) (void)FSDeleteObject(&folder);
}

// Both are written by whichever thread shows the uninstall and read on the engine's thread, hence
// atomic.
std::atomic<UninstallerProgressProc> sProgress{nullptr};
std::atomic<bool> sStopRequested{false};

// True, with a line in the log, once a stop was asked for.
bool Stopped(CFMutableStringRef log, CFStringRef notDone) {
    // The line goes into the log only when the answer is true, so call this just where the work
    // named by notDone will really be skipped.
    if (!sStopRequested) return false;
    CFStringRef line = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("Uninstaller: stopped at your request; not done: %@\n"), notDone);
    if (line) {
        CFStringAppend(log, line);
        CFRelease(line);
    }
    return true;
}

// One uninstall at a time for this account: a lock in its temporary items.
// Answers the open lock, or -1 with fBsyErr while another run holds it.
int TakeRunLock(OSStatus &err) {
    // The lock is an flock on the open file, not the file's existence. It goes when the descriptor
    // is closed or the process dies, so a file left by a crash blocks nobody and the file need not
    // be deleted.
    FSRef folder;
    UInt8 path[PATH_MAX];
    err = FSFindFolder(kUserDomain, kTemporaryFolderType, kCreateFolder, &folder);
    if (err == noErr) err = FSRefMakePath(&folder, path, sizeof path);
    int fd = -1;
    if (err == noErr) {
        std::string lock = std::string(reinterpret_cast<char *>(path)) + "/Cantor Uninstaller.lock";
        // O_NOFOLLOW refuses a symbolic link in the lock's place. O_CLOEXEC keeps the descriptor
        // out of programs executed during the run, which could otherwise hold the lock after the
        // engine has closed it.
        fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) err = errno;
    }
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is taken before close, which could overwrite it.
        err = errno == EWOULDBLOCK ? fBsyErr : errno;
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

extern "C" {

void UninstallerEngineSetProgress(UninstallerProgressProc progress) { sProgress = progress; }

void UninstallerEngineReportProgress(CFStringRef step) {
    // The pointer is loaded once into a local, so a procedure cleared by another thread between
    // the test and the call cannot lead to a call through null.
    if (UninstallerProgressProc progress = sProgress) progress(step);
}

void UninstallerEngineRequestStop(void) { sStopRequested = true; }

bool UninstallerEngineStopRequested(void) { return sStopRequested; }

// Looks in both places where UninstallerEngineLocked may install the copy, so the folder types and
// the Velto/UninstallerHelper path here must stay in step with the names used there. Folders that
// do not exist are not created just to be searched.
void UninstallerRemoveLeftoverTool(void) {
    for (OSType folderType : {(OSType)kApplicationSupportFolderType, (OSType)kTemporaryFolderType}) {
        FSRef folder;
        UInt8 path[PATH_MAX];
        if (FSFindFolder(kUserDomain, folderType, kDontCreateFolder, &folder) != noErr || FSRefMakePath(&folder, path, sizeof path) != noErr)
            continue;
        char tool[PATH_MAX];
        // A result of PATH_MAX or more means that the path was cut short. Such a path could name
        // something else, so the folder is passed over.
        if (snprintf(tool, sizeof tool, "%s/Velto/UninstallerHelper", reinterpret_cast<char *>(path)) >= (int)sizeof tool) continue;
        struct stat sb;
        // lstat looks at the entry itself, so a symbolic link is found even if its target is gone.
        if (lstat(tool, &sb) != 0) continue;
        fprintf(stderr, "Uninstaller: removing the helper tool copy an earlier run left at %s\n", tool);
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(tool), (CFIndex)strlen(tool), false);
        if (url) {
            RemoveToolCopy(url);
            CFRelease(url);
        }
    }
}

// Expects the run lock to be held. Each preparing step runs only while err is noErr, so the first
// failure skips the rest and falls through to the cleanup at the end. There is no early return,
// because that would leave behind the tool copy, the copied user part and the authorization.
static OSStatus UninstallerEngineLocked(CFStringRef *outLog, int flags) {
    AuthorizationRef auth = nullptr;
    CFURLRef tool = nullptr;
    CFDictionaryRef response = nullptr;
    CFStringRef log = nullptr;
    CFMutableStringRef joined = CFStringCreateMutable(kCFAllocatorDefault, 0);

    UninstallerEngineReportProgress(CFSTR("Preparing the helper tool"));
    // No rights are named, so this only creates an empty reference, which is then handed on with
    // the request to the helper tool.
    OSStatus err = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &auth);
    if (err != noErr) UninstallerPrintError(err, "UninstallerEngine");

    if (err == noErr) {
        err = MoreSecCopyHelperToolURLFromBundle(CFBundleGetMainBundle(), CFSTR("UninstallerHelper"), kApplicationSupportFolderType,
                                                 CFSTR("Velto"), CFSTR("UninstallerHelper"), &tool);
        if (err != noErr) UninstallerPrintError(err, "UninstallerEngine");
        // This lookup only adds an explanation to standard error; err already holds the failure
        // and is not changed by it.
        if (err != noErr && PathnameForExternalExecutable(CFSTR("UninstallerHelper")) == nullptr)
            fprintf(stderr, "Uninstaller: the application bundle holds no helper tool UninstallerHelper\n");
        // The second attempt replaces err, so success in the temporary items clears the first
        // failure. Other errors are not retried.
        if (err == kMoreSecUnsuitableFolderErr) {
            // That volume cannot hold a set-user-ID tool; the temporary items can.
            err = MoreSecCopyHelperToolURLFromBundle(CFBundleGetMainBundle(), CFSTR("UninstallerHelper"), kTemporaryFolderType,
                                                     CFSTR("Velto"), CFSTR("UninstallerHelper"), &tool);
            if (err != noErr) UninstallerPrintError(err, "UninstallerEngine");
        }
    }

    CFStringRef commandPath = nullptr;
    if (err == noErr) {
        commandPath = PathnameForResource(CFSTR("uninstall.ss"));
        if (commandPath == nullptr) {
            err = kCoreFoundationUnknownErr;
            UninstallerPrintError(err, "UninstallerEngine");
            fprintf(stderr, "Uninstaller: the application bundle holds no uninstall script uninstall.ss\n");
        }
    }

    CFStringRef pruneMIDI = nullptr;
    CFMutableDictionaryRef request = nullptr;
    if (err == noErr) {
        // Both prune tools are optional. PruneMIDI is looked up only when the flag asks for it,
        // and a tool that is not found is left out of the request without failing the run.
        if (flags & kUninstallerPruneMIDI) pruneMIDI = PathnameForExternalExecutable(CFSTR("PruneMIDI"));
        CFStringRef pruneLoginItem = PathnameForExternalExecutable(CFSTR("PruneLoginItem"));
        request = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        if (request == nullptr) {
            err = kCoreFoundationUnknownErr;
            UninstallerPrintError(err, "UninstallerEngine");
        } else {
            CFDictionarySetValue(request, CFSTR("CommandPath"), commandPath);
            if (pruneMIDI) CFDictionarySetValue(request, CFSTR("PruneMIDI"), pruneMIDI);
            if (pruneLoginItem) CFDictionarySetValue(request, CFSTR("PruneLoginItem"), pruneLoginItem);
        }
    }

    // The root part may take the bundle away (the package manager removes
    // it with the packages): the per-user part runs from a copy made first.
    UninstallerUserPart userPart;
    // A bundle without a per-user script is no error: userPart then stays as constructed and its
    // script is tested before use. A failed copy does end the run, while nothing has been removed
    // yet.
    if (CFStringRef userScript = err == noErr ? PathnameForResource(CFSTR("usr_uninstall.ss")) : nullptr) {
        err = UninstallerCopyUserPart(PathnameFor(CFBundleCopyBundleURL(CFBundleGetMainBundle())), userScript,
                                      PathnameForExternalExecutable(CFSTR("PruneLoginItem")), pruneMIDI, userPart);
        if (err != noErr) {
            UninstallerPrintError(err, "UninstallerEngine");
            // Positive values are errno codes with a text, so 13 becomes "Permission denied".
            // Negative ones are system statuses that strerror does not know, so -43 becomes "error
            // -43".
            std::string reason = err > 0 ? strerror(err) : "error " + std::to_string(err);
            fprintf(stderr, "Uninstaller: the per-user part could not be copied to the temporary items (%s); nothing was removed\n",
                    reason.c_str());
        }
    }

    // Started just before the exchange, so that it can look for the password dialog while this
    // thread is held up in the request. It is detached because nobody joins it. A thread that
    // cannot be created fails the run here, before the root script.
    if (err == noErr) {
        pthread_t thread;
        err = pthread_create(&thread, nullptr, UninstallerTask, nullptr);
        if (err == noErr) pthread_detach(thread);
    }

    bool exchanged = false;
    // This starts at noErr, which also lies in the range of script exit statuses. That is why the
    // test for scriptRan asks for a response as well: without one, the initial 0 would pass for a
    // successful script.
    OSStatus commandResult = noErr;
    // The last point where a stop leaves everything in place. One asked for during the exchange is
    // noticed only after the root script has ended.
    if (err == noErr && Stopped(joined, CFSTR("anything; nothing was removed"))) err = kUninstallerStopped;
    if (err == noErr) {
        // Set before the call, because the tool may have begun removing files even if the call
        // then fails.
        exchanged = true;
        UninstallerEngineReportProgress(CFSTR("Asking for the administrator password, then removing the installed files as root"));
        err = MoreSecExecuteRequestInHelperTool(tool, auth, request, &response);
        if (err != noErr) UninstallerPrintError(err, "UninstallerEngine");
    }
    if (err == noErr) {
        // err has so far told only whether the exchange worked; this is what came of the command.
        // A result of 3 leaves err at noErr and is returned at the end. A result of 1 becomes err,
        // yet the per-user part still runs, since 1 is a script's exit status. A negative result
        // is a refusal, and the per-user part is skipped.
        commandResult = MoreSecGetErrorFromResponse(response);
        // Items kept are an outcome to tell, not a failure of the uninstall.
        if (commandResult != noErr && commandResult != kUninstallerItemsKept) {
            err = commandResult;
            UninstallerPrintError(err, "UninstallerEngine");
        }
    }

    // Once the root script has run, or may have (the tool ended half-way),
    // the per-user part runs whatever came of it, and the root log tells what
    // was done. A refusal before the script (the person's answer, no agent,
    // files not protected) leaves everything as it was: command results
    // other than the script's own exit statuses, 0 to 255, are refusals.
    const bool scriptRan = exchanged && ((response && commandResult >= 0 && commandResult <= 255) || err == kMoreSecToolFailedErr);
    if (exchanged && response) {
        CFTypeRef rootLog = response ? CFDictionaryGetValue(response, CFSTR("VEUninstallLog")) : nullptr;
        // The value comes from another process, so its type is checked before it is used as a
        // string.
        if (rootLog && CFGetTypeID(rootLog) == CFStringGetTypeID()) {
            CFStringAppend(joined, static_cast<CFStringRef>(rootLog));
        } else if (scriptRan) {
            // A refusal before the script may come without one.
            fprintf(stderr, "Uninstaller: the helper tool's response holds no log\n");
        }
    }
    // Stopped is asked only if the script ran. After a stop before the exchange scriptRan is
    // false, so the log does not get a second line. An error from the root script takes precedence
    // over kUninstallerStopped.
    if (scriptRan && Stopped(joined, CFSTR("removing your own files (the pane, the login item); run the uninstaller again for them"))) {
        if (err == noErr) err = kUninstallerStopped;
    } else if (scriptRan) {
        UninstallerEngineReportProgress(CFSTR("Removing your own files"));
        // Both paths come from the copy made earlier, as the originals in the bundle may be gone
        // by now.
        CFStringRef userLog = userPart.script ? RunUserScript(userPart.script, userPart.pruneMIDI) : nullptr;
        if (userLog) CFStringAppend(joined, userLog);
    }
    // From here the autorelease pool owns the joined log, so it must not be released again. This
    // happens on every path, since *outLog has to be set after a failure too.
    log = static_cast<CFStringRef>(CFAutorelease(joined));
    if (request) CFRelease(request);

    UninstallerEngineReportProgress(CFSTR("Cleaning up"));
    // Only now is the copied user part no longer needed, as its script has either finished or been
    // skipped.
    UninstallerRemoveUserPart(userPart);
    if (tool) {
        RemoveToolCopy(tool);
        CFRelease(tool);
    }
    if (response) {
        // The descriptors listed in the response are open in this process, and releasing the
        // dictionary would not close them. The array is borrowed from the dictionary, so it has to
        // be used before the release.
        MoreSecCloseDescriptorArray(static_cast<CFArrayRef>(CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey)));
        CFRelease(response);
    }
    if (auth) {
        // The flag destroys the rights gained during the run along with the reference. A failure
        // here becomes the result only if nothing failed earlier.
        OSStatus freed = AuthorizationFree(auth, kAuthorizationFlagDestroyRights);
        if (freed != noErr) {
            UninstallerPrintError(freed, "UninstallerEngine");
            if (err == noErr) err = freed;
        }
    }
    // A stop the person asked for is told by the log's own line.
    if (err != noErr && err != kUninstallerStopped) log = FailureText(err, log);
    *outLog = log;
    // With err at noErr, commandResult can only be 0 or kUninstallerItemsKept, since other results
    // were copied into err above.
    return err != noErr ? err : commandResult;
}

OSStatus UninstallerEngine(CFStringRef *outLog, int flags) {
    // Each run starts without a stop request, so one left from an earlier run cannot end this one.
    sStopRequested = false;
    OSStatus err = noErr;
    int lock = TakeRunLock(err);
    if (lock < 0) {
        UninstallerPrintError(err, "UninstallerEngine");
        if (err == fBsyErr) fprintf(stderr, "Uninstaller: another uninstall of this account is running\n");
        *outLog = FailureText(err, nullptr);
        return err;
    }
    // Done only under the lock: without it, these could be the files of another run still in
    // progress. The lock is likewise held until UninstallerEngineLocked has finished its cleanup.
    UninstallerRemoveLeftoverUserParts();
    err = UninstallerEngineLocked(outLog, flags);
    close(lock);
    return err;
}

void *UninstallerTask(void *) {
    fprintf(stderr, "waiting for SecurityAgent to exist\n");
    EventTypeSpec launched = {kEventClassApplication, kEventAppLaunched};
    // The handler is installed before the running processes are searched. In the other order, a
    // dialog process launched between the two steps would be missed by both.
    OSStatus err = InstallApplicationEventHandler(GetHappyProcessEventHandlerUPP(), 1, &launched, nullptr, nullptr);
    if (err != noErr) {
        UninstallerPrintError(err, "UninstallerTask");
        return nullptr;
    }
    // kNoProcess makes GetNextProcess begin at the start of the list; each call then moves psn on
    // to the next process.
    ProcessSerialNumber psn = {0, kNoProcess};
    bool found = false;
    while (!found && (err = GetNextProcess(&psn)) == noErr) {
        err = BringProcessForwardIfItIsSecurityAgent(psn, &found);
        if (err != noErr) break;
    }
    if (found) return nullptr;
    // procNotFound means that the list ended without a match, so the thread waits in the event
    // loop for a launch. Any other error ends the thread, and the uninstall goes on without its
    // help.
    if (err == procNotFound) {
        RunApplicationEventLoop();
    } else {
        UninstallerPrintError(err, "UninstallerTask");
    }
    return nullptr;
}

OSStatus HappyProcessEventHandler(EventHandlerCallRef, EventRef event, void *) {
    ProcessSerialNumber psn;
    OSStatus err = GetEventParameter(event, kEventParamProcessID, typeProcessSerialNumber, nullptr, sizeof psn, nullptr, &psn);
    if (err != noErr) {
        UninstallerPrintError(err, "HappyProcessEventHandler");
    } else {
        bool found = false;
        // The status is not needed here, as the callee prints its own errors. The event loop is
        // left only on a match, so other applications launching do not end the wait.
        BringProcessForwardIfItIsSecurityAgent(psn, &found);
        if (found) QuitApplicationEventLoop();
    }
    return noErr;
}

EventHandlerUPP GetHappyProcessEventHandlerUPP(void) {
    if (sHandler == nullptr) sHandler = NewEventHandlerUPP(HappyProcessEventHandler);
    return sHandler;
}

// Answers two separate things: *found tells whether psn is the dialog's process, and the status
// whether looking it up and bringing it forward worked. *found is set on every path, so callers
// may read it after an error.
OSStatus BringProcessForwardIfItIsSecurityAgent(ProcessSerialNumber psn, bool *found) {
    *found = false;
    FSRef location;
    OSStatus err = GetProcessBundleLocation(&psn, &location);
    if (err != noErr) {
        UninstallerPrintError(err, "BringProcessForwardIfItIsSecurityAgent");
    } else {
        CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &location);
        CFBundleRef bundle = url ? CFBundleCreate(kCFAllocatorDefault, url) : nullptr;
        if (bundle == nullptr) {
            err = kCoreFoundationUnknownErr;
            UninstallerPrintError(err, "BringProcessForwardIfItIsSecurityAgent");
        } else {
            // The identifier belongs to the bundle, so the bundle is released only after the
            // comparison. The type test comes first because an Info.plist may hold a value that is
            // not a string under this key.
            CFTypeRef identifier = CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleIdentifierKey);
            if (identifier && CFGetTypeID(identifier) == CFStringGetTypeID() &&
                CFStringCompare(static_cast<CFStringRef>(identifier), CFSTR("com.apple.securityagent"), 0) == kCFCompareEqualTo) {
                *found = true;
                // *found is already true at this point, so a process that was recognised but could
                // not be brought forward still ends the search.
                err = SetFrontProcess(&psn);
                if (err != noErr) UninstallerPrintError(err, "BringProcessForwardIfItIsSecurityAgent");
            }
        }
        if (bundle) CFRelease(bundle);
        if (url) CFRelease(url);
    }
    fprintf(stderr, "found SecurityAgent:%d error:%ld (0x%X)\n", *found ? 1 : 0, (long)err, (unsigned int)err);
    return err;
}

}  // extern "C"
