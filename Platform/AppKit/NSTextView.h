// A read-only rich-text view. Reading a file takes HTML (and plain text);
// a program can add readers for further formats by their first bytes. An
// RTFD document is a folder holding its text as TXT.rtf, read by the reader
// registered for that text's first bytes.
#pragma once
#include <AppKit/NSView.h>
#include <CoreFoundation/CoreFoundation.h>

#include <QTextBrowser>

#include <functional>
#include <string>

class NSTextView : public NSQtView<QTextBrowser, NSView> {
public:
    explicit NSTextView(QWidget *parent = nullptr);
    ~NSTextView() override {
        if (fString) CFRelease(fString);
    }

    // True when the file (or RTFD folder) was read and shown; otherwise the
    // content stays.
    // Links in the text open in the user's browser through NSWorkspace.
    bool readRTFDFromFile(CFStringRef path);
    bool drawsBackground() const { return fDrawsBackground; }
    void setDrawsBackground(bool flag);
    // The shown text, plain (not owned by the caller).
    CFStringRef string() const;

    // A reader for files whose content starts with the prefix: it fills the
    // document from the file's bytes and answers whether it could.
    using Reader = std::function<bool(QTextDocument *document, const std::string &bytes)>;
    static void RegisterReader(const std::string &prefix, Reader reader);

private:
    bool fDrawsBackground = true;
    mutable CFStringRef fString = nullptr;
};
