/*
 * Builds a widget tree from an interface file and ties it to its owner. The loader asks a table of
 * factories for each widget's class and leaves unknown names to Qt. Actions are then bound,
 * outlets filled and awakeFromNib run, in that order, so a view wakes with its connections in
 * place. A failure on the way deletes the tree and leaves no outlet pointing into it.
 */
#include "NSNib.h"

#include <QBuffer>
#include <QFile>
#include <QUiLoader>

#include <map>
#include <memory>
#include <mutex>

#include "AppKitQt.h"
#include "NSScrollView.h"
#include "NSSlider.h"
#include "NSTabView.h"
#include "NSTextField.h"
#include "NSTextView.h"

namespace {

// An interface file larger than this is not one a program ships.
constexpr qint64 kMaxInterfaceBytes = 4 * 1024 * 1024;

// Guards the factory table; hold it for every access to Factories().
std::mutex gFactoriesMutex;
std::map<std::string, NSNib::ViewFactory> &Factories() {
    static std::map<std::string, NSNib::ViewFactory> factories = [] {
        std::map<std::string, NSNib::ViewFactory> f;
        f["NSSlider"] = [](QWidget *p) -> QWidget * { return new NSSlider(p); };
        f["NSTextField"] = [](QWidget *p) -> QWidget * { return new NSTextField(p); };
        f["NSTabView"] = [](QWidget *p) -> QWidget * { return new NSTabView(p); };
        f["NSScrollView"] = [](QWidget *p) -> QWidget * { return new NSScrollView(p); };
        f["NSTextView"] = [](QWidget *p) -> QWidget * { return new NSTextView(p); };
        return f;
    }();
    return factories;
}

class Loader : public QUiLoader {
public:
    QWidget *createWidget(const QString &className, QWidget *parent, const QString &name) override {
        // The factory is copied under the lock and run after it is released, so a factory may
        // itself register a class without locking the same mutex twice.
        NSNib::ViewFactory factory;
        {
            std::lock_guard<std::mutex> lock(gFactoriesMutex);
            auto it = Factories().find(className.toStdString());
            if (it != Factories().end()) factory = it->second;
        }
        if (!factory) return QUiLoader::createWidget(className, parent, name);
        QWidget *widget = factory(parent);
        // Outlets are matched by object name, and a widget made by a factory has not been given
        // one by Qt's own createWidget.
        if (widget) widget->setObjectName(name);
        return widget;
    }
};

}  // namespace

namespace NSNib {

void RegisterViewClass(const std::string &className, ViewFactory factory) {
    std::lock_guard<std::mutex> lock(gFactoriesMutex);
    Factories()[className] = std::move(factory);
}

QWidget *LoadInterfaceFile(CFStringRef path, NSObject *owner, const std::vector<NSOutlet> &outlets,
                           const std::vector<NSActionBinding> &actions, QWidget *parent, std::string *error) {
    std::string dummy;
    if (error == nullptr) error = &dummy;
    QString file = AppKitQt::ToQString(path);
    QString shortName = file.section('/', -1);
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = "the interface file " + shortName.toStdString() + " cannot be read";
        return nullptr;
    }
    // Checked before readAll, so an oversized file never gets into memory.
    if (in.size() > kMaxInterfaceBytes) {
        *error = "the interface file " + shortName.toStdString() + " is too large";
        return nullptr;
    }
    QByteArray bytes = in.readAll();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    Loader loader;
    // Owns the tree until release() at the end: each early return deletes it, which also takes it
    // out of the parent.
    std::unique_ptr<QWidget> view(loader.load(&buffer, parent));
    if (!view) {
        QString why = loader.errorString().simplified();
        *error = "the interface file " + shortName.toStdString() + " cannot be loaded" +
                 (why.isEmpty() ? std::string() : ": " + why.toStdString());
        return nullptr;
    }
    QList<QWidget *> widgets = view->findChildren<QWidget *>();
    // findChildren lists descendants only; the top-level widget can be an outlet or carry an
    // action too.
    widgets.prepend(view.get());
    for (QWidget *widget : widgets) {
        auto *control = dynamic_cast<NSControl *>(widget);
        QVariant actionName = widget->property("action");
        // An "action" property on a widget that is not an NSControl is passed over without an
        // error.
        if (control == nullptr || !actionName.isValid()) continue;
        std::string name = actionName.toString().toStdString();
        const NSActionBinding *binding = nullptr;
        // The search runs to the end, so the last binding wins when two share a name.
        for (const auto &a : actions)
            if (a.name == name) binding = &a;
        if (binding == nullptr) {
            *error = "the interface file " + shortName.toStdString() + " names the action " + name + " of " +
                     widget->objectName().toStdString() + ", which its owner does not have";
            // No outlet has been filled yet, so there is none to clear here.
            return nullptr;
        }
        control->setTarget(owner);
        control->setAction(binding->selector);
    }
    // The tree is about to be deleted, so outlets filled so far would dangle. With a null widget,
    // the connect made by NSOutletTo stores null in the field; its false result is of no interest
    // here.
    auto clearOutlets = [&] {
        for (const auto &o : outlets) o.connect(nullptr);
    };
    for (const auto &outlet : outlets) {
        QWidget *widget = nullptr;
        // As with actions, the last widget wins when several have the outlet's name.
        for (QWidget *w : widgets)
            if (w->objectName().toStdString() == outlet.name) widget = w;
        if (widget == nullptr) {
            *error = "the interface file " + shortName.toStdString() + " lacks the outlet " + outlet.name;
            clearOutlets();
            return nullptr;
        }
        if (!outlet.connect(widget)) {
            *error = "the outlet " + outlet.name + " of the interface file " + shortName.toStdString() + " is not of class " +
                     outlet.className;
            clearOutlets();
            return nullptr;
        }
    }
    AppKitQt::AutoreleaseScope pool;
    // Plain Qt widgets are not NSViews and are passed over. The top-level view wakes first, as it
    // heads the list.
    for (QWidget *widget : widgets)
        if (auto *v = dynamic_cast<NSView *>(widget)) v->awakeFromNib();
    return view.release();
}

}  // namespace NSNib
