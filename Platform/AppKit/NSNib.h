// Interface files: Qt Designer .ui files whose widgets may be of the AppKit
// classes here (declared as custom widgets: NSSlider, NSTextField, NSTabView,
// NSScrollView, NSTextView) or of classes a program or bundle registers.
//
// Loading connects the owner: each outlet the owner lists is found by object
// name and must be of the outlet's class; each control whose "action"
// property (stdset="0") names a selector gets the owner as target and that
// selector as action. Then every view's awakeFromNib runs.
//
//     std::string error;
//     QWidget *view = NSNib::LoadInterfaceFile(path, pane,
//         {NSOutletTo("mInputGainSlider", mInputGainSlider), ...},
//         {{"onInputGainSlider:", SEL(&Pane::onInputGainSlider)}}, nullptr, &error);
#pragma once
#include <AppKit/NSObjCRuntime.h>
#include <CoreFoundation/CoreFoundation.h>

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

struct NSOutlet {
    std::string name;
    std::string className;
    std::function<bool(QWidget *)> connect;  // false when the widget is of another class
};

template <class T>
NSOutlet NSOutletTo(const char *name, T *&field, const char *className = nullptr) {
    return NSOutlet{name, className ? className : "the outlet's class", [&field](QWidget *widget) {
                        field = dynamic_cast<T *>(widget);
                        return field != nullptr;
                    }};
}
#define NS_OUTLET(field, Class) NSOutletTo<Class>(#field, field, #Class)

struct NSActionBinding {
    std::string name;  // as the interface file names it: "onInputGainSlider:"
    SEL selector;
};

namespace NSNib {

using ViewFactory = std::function<QWidget *(QWidget *parent)>;
// Makes the class available to interface files (a later registration of the
// same name replaces the earlier one).
void RegisterViewClass(const std::string &className, ViewFactory factory);
template <class T>
void RegisterViewClass(const std::string &className) {
    RegisterViewClass(className, [](QWidget *parent) -> QWidget * { return new T(parent); });
}

// The file's top-level widget, or null with a one-line reason in *error
// (the file cannot be read or parsed, an outlet is missing or of another
// class, an action is unknown to the owner). Nothing is kept on failure.
QWidget *LoadInterfaceFile(CFStringRef path, NSObject *owner, const std::vector<NSOutlet> &outlets,
                           const std::vector<NSActionBinding> &actions, QWidget *parent, std::string *error);

}  // namespace NSNib
