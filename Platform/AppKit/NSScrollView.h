// A scroll view with one document view, a text view made with it (as an
// interface file's scroll view comes with its text view). The text view
// scrolls its own content.
#pragma once
#include <AppKit/NSTextView.h>
#include <AppKit/NSView.h>

#include <QFrame>

class NSScrollView : public NSQtView<QFrame, NSView> {
public:
    explicit NSScrollView(QWidget *parent = nullptr);
    NSTextView *documentView() const { return fDocumentView; }
    bool drawsBackground() const { return fDrawsBackground; }
    void setDrawsBackground(bool flag);

private:
    NSTextView *fDocumentView;
    bool fDrawsBackground = true;
};
