/*
 * Shows a label's text either as plain text held by the QLabel or as a retained attributed string
 * rendered to HTML. While an attributed string is set, stringValue() reads from it, and Render()
 * rebuilds the label when the string or the colour changes. Both string setters capture the old
 * text first so that TextChangedFrom() can report the difference to assistive technology.
 */
#include "NSTextField.h"

#include <QAccessible>

#include "AppKitQt.h"

// QLabel's default format guesses, so a plain string that looks like markup would be rendered as
// such.
NSTextField::NSTextField(QWidget *parent) : NSQtView(parent) { setTextFormat(Qt::PlainText); }

NSTextField::~NSTextField() {
    if (fAttributed) fAttributed->release();
    if (fTextColor) fTextColor->release();
    if (fString) CFRelease(fString);
}

CFStringRef NSTextField::stringValue() const {
    if (fAttributed) return fAttributed->string();
    // The plain result is cached and replaced here, so a returned pointer lasts only until the
    // next call.
    if (fString) CFRelease(fString);
    fString = AppKitQt::CreateCFString(text());
    return fString;
}

void NSTextField::setStringValue(CFStringRef string) {
    QString before = AppKitQt::ToQString(stringValue());
    if (fAttributed) fAttributed->release();
    fAttributed = nullptr;
    setTextFormat(Qt::PlainText);
    setText(AppKitQt::ToQString(string));
    TextChangedFrom(before);
}

void NSTextField::setAttributedStringValue(NSAttributedString *string) {
    QString before = AppKitQt::ToQString(stringValue());
    // Retaining before the release keeps the object alive when the same string is set again.
    if (string) string->retain();
    if (fAttributed) fAttributed->release();
    fAttributed = string;
    Render();
    TextChangedFrom(before);
}

void NSTextField::TextChangedFrom(const QString &before) {
    if (!QAccessible::isActive()) return;
    QString after = AppKitQt::ToQString(stringValue());
    if (after == before) return;
    QAccessibleTextUpdateEvent event(this, 0, before, after);
    QAccessible::updateAccessibility(&event);
}

void NSTextField::setTextColor(NSColor *color) {
    if (color) color->retain();
    if (fTextColor) fTextColor->release();
    fTextColor = color;
    // A disabled field keeps the toolkit's greyed text; null is the standard colour.
    QPalette p = palette();
    // Read from the parent, because this field's own palette may still hold an earlier colour.
    QPalette standard = QWidget::parentWidget() ? QWidget::parentWidget()->palette() : QPalette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, QPalette::WindowText, color ? color->qColor() : standard.color(group, QPalette::WindowText));
    setPalette(p);
    // Rich text carries its colour in its own span, so the palette alone would not recolour it.
    Render();
}

double NSTextField::doubleValue() const { return text().toDouble(); }
void NSTextField::setDoubleValue(double value) { setText(QString::number(value)); }

void NSTextField::Render() {
    if (fAttributed == nullptr) return;
    // Runs of the attributed string as rich text; links stay attributes (the
    // field itself decides what a click does).
    QString html;
    if (fTextColor) html += QStringLiteral("<span style=\"color:%1\">").arg(fTextColor->qColor().name());
    CFIndex index = 0, length = fAttributed->length();
    QString whole = AppKitQt::ToQString(fAttributed->string());
    while (index < length) {
        CFRange run{};
        CFDictionaryRef attributes = fAttributed->copyAttributesAtIndex(index, &run);
        // An empty run would leave index where it is and loop forever, so the rest is taken as one
        // run. Normally, runs (0,5) and (5,3) of an 8-unit string move index from 0 to 5 to 8.
        if (run.length <= 0) run = CFRangeMake(index, length - index);
        // Escaping comes before the tags are added, so a "<" in the text is shown literally.
        QString piece = whole.mid(run.location, run.length).toHtmlEscaped();
        int underline = 0;
        if (auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(attributes, NSUnderlineStyleAttributeName)))
            CFNumberGetValue(number, kCFNumberIntType, &underline);
        html += underline ? QStringLiteral("<u>%1</u>").arg(piece) : piece;
        CFRelease(attributes);
        index = run.location + run.length;
    }
    if (fTextColor) html += QStringLiteral("</span>");
    setTextFormat(Qt::RichText);
    setText(html);
}
