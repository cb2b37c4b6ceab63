// Selectors and classes by name, as the platform's runtime offers them to
// target/action, timers and bundles.
//
// A selector names a member of the target to run: one taking the sender
// (actions, `onInputGainSlider:`) or one taking nothing (a timer's
// `MaintainConnectionToDevice`):
//     slider->setAction(SEL(&MyPane::onSlider));
// Classes are registered by name so that a loaded bundle's principal class
// can be made from the name in its Info.plist:
//     NS_REGISTER_CLASS(MyPane);        // at namespace scope, in the bundle
//     NSClass cls = NSClassFromString(CFSTR("MyPane"));
//     NSObject *object = cls->alloc();  // then the class's own init...
#pragma once
#include <CoreFoundation/CFString.h>
#include <Foundation/NSObject.h>

#include <type_traits>

class SEL {
public:
    using WithSender = void (NSObject::*)(NSObject *sender);
    using Plain = void (NSObject::*)();

    SEL() = default;
    template <class C, class = std::enable_if_t<std::is_base_of_v<NSObject, C>>>
    SEL(void (C::*member)(NSObject *)) : fWithSender(static_cast<WithSender>(member)) {}
    template <class C, class = std::enable_if_t<std::is_base_of_v<NSObject, C>>>
    SEL(void (C::*member)()) : fPlain(static_cast<Plain>(member)) {}

    // Runs the member on the target (which must be of the member's class).
    void perform(NSObject *target, NSObject *sender) const;
    explicit operator bool() const { return fWithSender != nullptr || fPlain != nullptr; }
    bool operator==(const SEL &other) const { return fWithSender == other.fWithSender && fPlain == other.fPlain; }

private:
    WithSender fWithSender = nullptr;
    Plain fPlain = nullptr;
};

struct NSClassRecord {
    const char *name;
    NSObject *(*alloc)();
};
typedef const NSClassRecord *NSClass;

// Registers a class under its name; a later registration of the same name
// replaces the earlier one (a bundle loaded again).
void NSRegisterClass(const char *name, NSObject *(*alloc)());
// Null when no class of that name is registered.
NSClass NSClassFromString(CFStringRef name);
NSClass NSClassFromName(const char *name);

#define NS_REGISTER_CLASS(T) \
    static const bool ns_registered_##T = (NSRegisterClass(#T, []() -> NSObject * { return NSAlloc<T>(); }), true)
