/*
 * Runs selectors on their targets and keeps the table of classes by name. Records are never
 * removed, so an NSClass stays valid once handed out, and one mutex guards both maps.
 */
#include <AppKit/NSObjCRuntime.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "AppKitQt.h"

void SEL::perform(NSObject *target, NSObject *sender) const {
    if (target == nullptr) return;
    if (fWithSender) (target->*fWithSender)(sender);
    else if (fPlain) (target->*fPlain)();
}

namespace {
std::mutex gClassesMutex;
std::map<std::string, std::unique_ptr<NSClassRecord>> &Classes() {
    // Created on first use, because NS_REGISTER_CLASS registers from static initialisers, whose
    // order across source files is not fixed.
    static std::map<std::string, std::unique_ptr<NSClassRecord>> classes;
    return classes;
}
std::map<std::string, std::string> &Names() {
    static std::map<std::string, std::string> names;
    return names;
}
}  // namespace

void NSRegisterClass(const char *name, NSObject *(*alloc)()) {
    std::lock_guard<std::mutex> lock(gClassesMutex);
    auto &slot = Classes()[name];
    if (!slot) {
        // Keep the name alive with the record (a bundle's own text may go away).
        auto &stored = Names()[name];
        stored = name;
        slot = std::make_unique<NSClassRecord>(NSClassRecord{stored.c_str(), alloc});
    } else {
        // Changed in place, so an NSClass someone already holds makes objects with the new
        // function from now on.
        slot->alloc = alloc;
    }
}

NSClass NSClassFromName(const char *name) {
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(gClassesMutex);
    auto it = Classes().find(name);
    return it == Classes().end() ? nullptr : it->second.get();
}

NSClass NSClassFromString(CFStringRef name) {
    if (name == nullptr) return nullptr;
    return NSClassFromName(AppKitQt::ToUTF8(name).c_str());
}
