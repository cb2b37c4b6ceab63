/*
 * Loads documents into a read-only text browser and places such a browser inside a scroll view. A
 * read turns a folder path into the path of its TXT.rtf, loads the bytes and picks a reader by
 * prefix from a table shared by all text views; a plain file that no reader matches is shown
 * through setHtml. Readers must therefore be registered before the first read that needs them.
 */
#include "NSScrollView.h"
#include "NSTextView.h"

#include <CoreFoundation/CFFileRead.h>

#include <sys/stat.h>

#include <QVBoxLayout>

#include <map>
#include <mutex>

#include "AppKitQt.h"
#include "NSURL.h"
#include "NSWorkspace.h"

namespace {
// Anything larger is not a document a person reads in a pane.
constexpr size_t kMaxDocumentBytes = 8 * 1024 * 1024;

std::mutex gReadersMutex;
// Built on first use, so registration does not depend on the order in which static objects are
// initialised. Callers hold gReadersMutex while they use the map.
std::map<std::string, NSTextView::Reader> &Readers() {
    static std::map<std::string, NSTextView::Reader> readers;
    return readers;
}
}  // namespace

NSTextView::NSTextView(QWidget *parent) : NSQtView(parent) {
    setReadOnly(true);
    // Keeps QTextBrowser from loading a clicked link into the view itself; anchorClicked is still
    // emitted.
    setOpenLinks(false);
    setFrameShape(QFrame::NoFrame);
    connect(this, &QTextBrowser::anchorClicked, [](const QUrl &url) {
        CFStringRef address = AppKitQt::CreateCFString(url.toString());
        if (NSURL *u = NSURL::URLWithString(address)) NSWorkspace::sharedWorkspace()->openURL(u);
        CFRelease(address);
    });
}

// Registering a prefix again replaces its reader.
void NSTextView::RegisterReader(const std::string &prefix, Reader reader) {
    std::lock_guard<std::mutex> lock(gReadersMutex);
    Readers()[prefix] = std::move(reader);
}

bool NSTextView::readRTFDFromFile(CFStringRef path) {
    if (path == nullptr) return false;
    std::string file = AppKitQt::ToUTF8(path);
    // An RTFD document is a folder holding its text as TXT.rtf.
    struct stat st;
    bool rtfd = stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (rtfd) file += "/TXT.rtf";
    std::string content;
    if (!cf::ReadRegularFile(file, content, kMaxDocumentBytes)) return false;
    Reader reader;
    {
        // The map is sorted, so among matching prefixes a longer one comes later and wins: "{\rtf"
        // overrides "{". The reader is copied and then called without the lock, so it may itself
        // register readers.
        std::lock_guard<std::mutex> lock(gReadersMutex);
        for (const auto &[prefix, r] : Readers())
            if (content.compare(0, prefix.size(), prefix) == 0) reader = r;
    }
    AppKitQt::AutoreleaseScope pool;
    if (reader) return reader(document(), content);
    if (rtfd) return false;  // the folder's text is in a format no reader knows
    if (content.find('\0') != std::string::npos) return false;  // neither HTML nor text
    setHtml(QString::fromStdString(content));
    return true;
}

void NSTextView::setDrawsBackground(bool flag) {
    fDrawsBackground = flag;
    viewport()->setAutoFillBackground(flag);
    setAutoFillBackground(flag);
    QPalette p = palette();
    p.setColor(QPalette::Base, flag ? QWidget::palette().color(QPalette::Base) : QColor(Qt::transparent));
    setPalette(p);
    setStyleSheet(flag ? QString() : QStringLiteral("QTextBrowser { background: transparent; }"));
}

CFStringRef NSTextView::string() const {
    // The returned string lasts until the next call, which releases it, or until the view is
    // destroyed.
    if (fString) CFRelease(fString);
    fString = AppKitQt::CreateCFString(toPlainText());
    return fString;
}

NSScrollView::NSScrollView(QWidget *parent) : NSQtView(parent), fDocumentView(new NSTextView(this)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(fDocumentView);
    fDocumentView->setObjectName(QStringLiteral("documentView"));
}

// Changes only the outer frame and its fill; the text view inside keeps its own background
// setting.
void NSScrollView::setDrawsBackground(bool flag) {
    fDrawsBackground = flag;
    setAutoFillBackground(flag);
    setFrameShape(flag ? QFrame::StyledPanel : QFrame::NoFrame);
}
