// A tab view: the interface file gives its pages; no code needs more.
#pragma once
#include <AppKit/NSView.h>

#include <QTabWidget>

class NSTabView : public NSQtView<QTabWidget, NSView> {
public:
    using NSQtView::NSQtView;
    int numberOfTabViewItems() const { return count(); }
    void selectTabViewItemAtIndex(int index) { setCurrentIndex(index); }
    int indexOfSelectedTabViewItem() const { return currentIndex(); }
};
