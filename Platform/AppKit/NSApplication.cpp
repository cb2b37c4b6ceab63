/*
 * Carries an AppKit-style application object, its sheets and window calls on Qt widgets.
 * NSApplicationMain builds the QApplication, finds the owner class in the interface file, loads
 * the windows for that owner, and runs the event loop until terminate. Sheet sessions live in one
 * map from beginSheet to endSheet, and an ended sheet stays visible until something hides it.
 * Alert sheets keep their state in the button handler instead, so attachedSheet does not report
 * them. The window functions take a window whose widget exists, since they use it unchecked.
 */
#include "NSApplication.h"

#include "AppKitQt.h"
#include "NSBundle.h"
#include "NSButton.h"
#include "NSRTFReader.h"
#include "NSTextView.h"

#include <Foundation/NSAutoreleasePool.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSizeGrip>
#include <QScreen>
#include <QTimer>
#include <QXmlStreamReader>

#include <cstdarg>
#include <cstdio>

namespace {

const char *const kResizeIndicatorProperty = "NSShowsResizeIndicator";

// The owner class an interface file names on its top-level widget.
std::string OwnerClassOf(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QXmlStreamReader xml(&file);
    int depth = 0, topLevelDepth = -1;
    while (!xml.atEnd()) {
        auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            depth++;
            // With ui at depth 1 the first widget sits at depth 2, so its own properties are at
            // depth 3. A property of a nested object is deeper and is not mistaken for the owner.
            if (xml.name() == u"widget" && topLevelDepth < 0) topLevelDepth = depth;
            else if (xml.name() == u"widget" && depth > topLevelDepth) return {};  // past the top level's own properties
            if (xml.name() == u"property" && depth == topLevelDepth + 1 && xml.attributes().value("name") == u"owner") {
                while (!xml.atEnd() && !(xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"string")) {
                }
                return xml.readElementText().toStdString();
            }
        } else if (token == QXmlStreamReader::EndElement) {
            depth--;
        }
    }
    return {};
}

}  // namespace

NSApplication *NSApplication::sharedApplication() {
    static NSApplication *shared = NSAlloc<NSApplication>();
    return shared;
}

// Neither window nor delegate is retained here, so both must live until endSheet. Beginning a
// sheet that already has a session replaces that session.
void NSApplication::beginSheet(NSWindow *sheet, NSWindow *docWindow, NSObject *modalDelegate, NSSheetSelector didEndSelector,
                               void *contextInfo) {
    if (sheet == nullptr || docWindow == nullptr || sheet->widget() == nullptr || docWindow->widget() == nullptr) return;
    QWidget *s = sheet->widget();
    QWidget *doc = docWindow->widget();
    // The size is taken first and put back below, so that reparenting the widget cannot change it.
    // setParent also hides the widget, which is why show comes last.
    QSize size = s->size();
    if (s->parentWidget() != doc) s->setParent(doc, Qt::Dialog);
    // Qt applies a change of modality only when a window is shown, so this must precede show.
    s->setWindowModality(Qt::WindowModal);
    s->resize(size);
    QRect frame = doc->geometry();
    // Centred across the document window, with the top edges level: a sheet 400 wide on a window
    // at x 100 and 600 wide goes to x 200.
    s->move(frame.x() + (frame.width() - size.width()) / 2, frame.y());
    fSheets[sheet] = Session{docWindow, modalDelegate, didEndSelector, contextInfo};
    s->show();
}

void NSApplication::endSheet(NSWindow *sheet, int returnCode) {
    auto it = fSheets.find(sheet);
    if (it == fSheets.end()) return;
    // The session is copied and erased before the selector runs, so the selector may begin this
    // sheet again, or another, without its new entry being lost.
    Session session = it->second;
    fSheets.erase(it);
    AppKitQt::AutoreleaseScope pool;
    session.didEnd.perform(session.delegate, sheet, returnCode, session.context);
}

// Both conditions matter: a sheet that was hidden but not ended is passed over, and so is one that
// was ended but is still on screen.
NSWindow *NSApplication::attachedSheet(NSWindow *window) const {
    for (const auto &[sheet, session] : fSheets)
        if (session.docWindow == window && sheet->widget() && sheet->widget()->isVisible()) return sheet;
    return nullptr;
}

void NSApplication::terminate(NSObject *) {
    if (fTerminate) fTerminate();
    else QApplication::quit();
}

NSRect NSWindowFrame(NSWindow *window) {
    QRect g = window->widget()->geometry();
    return NSMakeRect(g.x(), g.y(), g.width(), g.height());
}

// The resize indicator: a size grip in the window's bottom right corner.
QSizeGrip *ResizeIndicator(QWidget *w, bool make) {
    auto *grip = w->findChild<QSizeGrip *>(QStringLiteral("NSResizeIndicator"), Qt::FindDirectChildrenOnly);
    if (grip == nullptr && make) {
        grip = new QSizeGrip(w);
        grip->setObjectName(QStringLiteral("NSResizeIndicator"));
    }
    if (grip) grip->move(w->width() - grip->sizeHint().width(), w->height() - grip->sizeHint().height());
    return grip;
}

void NSWindowSetFrame(NSWindow *window, NSRect frame, bool display, bool) {
    // Set at once: the change is not animated here.
    QWidget *w = window->widget();
    // The casts drop fractions, so a width of 300.9 becomes 300.
    w->setGeometry(static_cast<int>(frame.origin.x), static_cast<int>(frame.origin.y), static_cast<int>(frame.size.width),
                   static_cast<int>(frame.size.height));
    ResizeIndicator(w, false);
    if (display) w->update();
}

void NSWindowSetShowsResizeIndicator(NSWindow *window, bool flag) {
    QWidget *w = window->widget();
    // The flag is kept as a widget property, so the getter answers without looking for a grip.
    // Clearing the flag hides an existing grip and creates none.
    w->setProperty(kResizeIndicatorProperty, flag);
    if (QSizeGrip *grip = ResizeIndicator(w, flag)) grip->setVisible(flag);
}

bool NSWindowShowsResizeIndicator(NSWindow *window) { return window->widget()->property(kResizeIndicatorProperty).toBool(); }

void NSWindowCenter(NSWindow *window) {
    QWidget *w = window->widget();
    QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect area = screen->availableGeometry();
    // A third of the free height goes above the window: 400 high on a 1000 high area leaves 200
    // above and 400 below.
    w->move(area.x() + (area.width() - w->width()) / 2, area.y() + (area.height() - w->height()) / 3);
    w->setProperty("NSWindowCentred", true);
}

void NSWindowOrderOut(NSWindow *window) { window->widget()->hide(); }

void NSWindowMakeKeyAndOrderFront(NSWindow *window) {
    window->widget()->show();
    window->widget()->raise();
    window->widget()->activateWindow();
}

bool NSWindowIsVisible(NSWindow *window) { return window->widget()->isVisible(); }

QWidget *NSWindowContentView(NSWindow *window) { return window->widget(); }

NSWindow *NSWindowForWidget(QWidget *widget) { return NSWindow::windowForWidget(widget); }

void NSTextViewInsertText(NSTextView *view, CFStringRef text) {
    // textCursor returns a copy, so the moved cursor has to be set back for the insertion point to
    // follow the text. Selected text is replaced by the insertion.
    QTextCursor cursor = view->textCursor();
    cursor.insertText(AppKitQt::ToQString(text));
    view->setTextCursor(cursor);
}

// Returns at once; the answer comes later through the selectors. The strings are copied into the
// box here, but the delegate and the context must stay valid until the dismiss selector has run.
void NSBeginAlertSheet(CFStringRef title, CFStringRef defaultButton, CFStringRef alternateButton, CFStringRef otherButton,
                       NSWindow *docWindow, NSObject *modalDelegate, NSSheetSelector didEndSelector,
                       NSSheetSelector didDismissSelector, void *contextInfo, CFStringRef msgFormat, ...) {
    QString message;
    if (msgFormat) {
        va_list arguments;
        va_start(arguments, msgFormat);
        CFStringRef text = CFStringCreateWithFormatAndArguments(nullptr, nullptr, msgFormat, arguments);
        va_end(arguments);
        message = AppKitQt::ToQString(text);
        if (text) CFRelease(text);
    }
    QWidget *doc = docWindow ? docWindow->widget() : nullptr;
    auto *box = new QMessageBox(doc);
    box->setObjectName(QStringLiteral("NSAlertSheet"));
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(AppKitQt::ToQString(title));
    box->setInformativeText(message);
    // The title stands out from the message, as on an alert sheet.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    std::map<QAbstractButton *, int> codes;
    QPushButton *first = box->addButton(defaultButton ? AppKitQt::ToQString(defaultButton) : QStringLiteral("OK"), QMessageBox::AcceptRole);
    codes[first] = NSAlertDefaultReturn;
    box->setDefaultButton(first);
    // Escape gives the default button's code unless there is an alternate button, which takes the
    // role over below.
    box->setEscapeButton(first);
    if (alternateButton) {
        QPushButton *alternate = box->addButton(AppKitQt::ToQString(alternateButton), QMessageBox::RejectRole);
        codes[alternate] = NSAlertAlternateReturn;
        box->setEscapeButton(alternate);
    }
    if (otherButton) codes[box->addButton(AppKitQt::ToQString(otherButton), QMessageBox::ActionRole)] = NSAlertOtherReturn;
    // The handler captures by value because it runs after this function has returned; the code map
    // is copied with it. Using the box as context ends the connection when the box is destroyed.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [=](QAbstractButton *button) {
        auto it = codes.find(button);
        int code = it == codes.end() ? NSAlertAlternateReturn : it->second;
        NSWindow *sheet = NSWindow::windowForWidget(box);
        {
            AppKitQt::AutoreleaseScope pool;
            didEndSelector.perform(modalDelegate, sheet, code, contextInfo);
        }
        box->hide();
        // After the sheet has gone: the end action may begin the next sheet.
        QTimer::singleShot(0, qApp, [=] {
            AppKitQt::AutoreleaseScope pool;
            didDismissSelector.perform(modalDelegate, sheet, code, contextInfo);
            box->deleteLater();
        });
    });
    box->open();
}

// The windows come back without a parent, so the caller has to delete them. The button and RTF
// support is registered before the file is loaded.
std::vector<QWidget *> NSLoadInterfaceWindows(CFStringRef path, NSNibOwner *owner, std::string *error) {
    NSRegisterRTFReader();
    NSRegisterButtonClasses();
    std::vector<QWidget *> windows;
    QWidget *container = NSNib::LoadInterfaceFile(path, owner, owner->nibOutlets(), owner->nibActions(), nullptr, error);
    if (container == nullptr) return windows;
    // Windows are collected first and reparented in a second loop, since reparenting changes the
    // child list being walked here.
    for (QObject *child : container->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        if (widget && widget->property("window").toBool()) windows.push_back(widget);
    }
    for (QWidget *window : windows) {
        QRect geometry = window->geometry();
        window->setParent(nullptr, Qt::Window);
        window->resize(geometry.size());
    }
    // Deletes whatever was not made a window. It must follow the reparenting, or the windows would
    // go with their container.
    delete container;
    if (windows.empty() && error) *error = "the interface file has no windows";
    return windows;
}

int NSApplicationMain(int argc, char *argv[]) {
    QApplication application(argc, argv);
    AppKitQt::AttachMainRunLoop();
    // The pool lasts until the end, so the autoreleased resource path remains valid while the
    // interface is loaded.
    NSAutoreleasePool *pool = NSAlloc<NSAutoreleasePool>()->init();
    int result = 1;
    NSBundle *bundle = NSBundle::mainBundle();
    auto nibName = bundle ? static_cast<CFStringRef>(bundle->objectForInfoDictionaryKey(CFSTR("NSMainNibFile"))) : nullptr;
    CFStringRef path = nibName && CFGetTypeID(nibName) == CFStringGetTypeID() ? bundle->pathForResource(nibName, CFSTR("ui")) : nullptr;
    std::string ownerName = path ? OwnerClassOf(AppKitQt::ToQString(path)) : std::string();
    NSClass ownerClass = ownerName.empty() ? nullptr : NSClassFromName(ownerName.c_str());
    // The cast gives null for a class that is not an NSNibOwner, and that is reported like an
    // unknown class name.
    NSNibOwner *owner = ownerClass ? dynamic_cast<NSNibOwner *>(ownerClass->alloc()) : nullptr;
    if (path == nullptr) {
        fprintf(stderr, "%s: the bundle names no main interface file (NSMainNibFile) that it holds\n", argv[0]);
    } else if (owner == nullptr) {
        fprintf(stderr, "%s: the main interface file names no known owner class\n", argv[0]);
    } else {
        std::string error;
        std::vector<QWidget *> windows = NSLoadInterfaceWindows(path, owner, &error);
        if (windows.empty()) {
            fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        } else {
            // Runs with outlets connected and before any window is shown here, so the owner can
            // fill in its controls unseen.
            owner->awakeFromNib();
            for (QWidget *window : windows)
                if (window->property("visibleAtLaunch").toBool()) window->show();
            result = application.exec();
            // A sheet belongs to its window by now: delete each window once.
            std::vector<QPointer<QWidget>> remaining(windows.begin(), windows.end());
            for (auto &window : remaining)
                if (window && window->parentWidget() == nullptr) delete window.data();
        }
    }
    // The owner goes after its windows, and the QApplication, a local, goes last of all.
    if (owner) owner->release();
    pool->release();
    return result;
}
