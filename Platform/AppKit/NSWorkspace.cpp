/*
 * Wraps a CFURL in an object and opens it through a replaceable opener. openURL turns the URL into
 * UTF-8 text and gives it to the installed opener, or to Qt's desktop services when none is set.
 * gOpenerMutex guards the opener.
 */
#include "NSWorkspace.h"

#include <QDesktopServices>
#include <QUrl>

#include <mutex>

#include "AppKitQt.h"

namespace {
std::mutex gOpenerMutex;
NSWorkspace::Opener gOpener;
}  // namespace

NSURL *NSURL::initWithString(CFStringRef string) {
    fURL = string ? CFURLCreateWithString(nullptr, string, nullptr) : nullptr;
    if (fURL == nullptr) {
        // Drops the allocation on failure, so callers must use the returned pointer and not the
        // one they called init on.
        release();
        return nullptr;
    }
    return this;
}

NSURL *NSURL::URLWithString(CFStringRef string) {
    NSURL *url = NSAlloc<NSURL>()->initWithString(string);
    return url ? static_cast<NSURL *>(url->autorelease()) : nullptr;
}

CFStringRef NSURL::absoluteString() const { return CFURLGetString(fURL); }

void NSURL::dealloc() {
    if (fURL) CFRelease(fURL);
    NSObject::dealloc();
}

NSWorkspace *NSWorkspace::sharedWorkspace() {
    static NSWorkspace *shared = NSAlloc<NSWorkspace>();
    return shared;
}

void NSWorkspace::SetURLOpener(Opener opener) {
    std::lock_guard<std::mutex> lock(gOpenerMutex);
    gOpener = std::move(opener);
}

bool NSWorkspace::openURL(NSURL *url) {
    if (url == nullptr) return false;
    std::string address = AppKitQt::ToUTF8(url->absoluteString());
    Opener opener;
    {
        std::lock_guard<std::mutex> lock(gOpenerMutex);
        // Copied so that the opener runs without the lock; an opener that calls SetURLOpener would
        // otherwise deadlock.
        opener = gOpener;
    }
    if (opener) return opener(address);
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
}
