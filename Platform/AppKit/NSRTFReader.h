// An RTF reader for rich-text views: paragraphs and line breaks, bold,
// italic, underline, font sizes, paragraph alignment, Unicode escapes (\u
// with its \uc fallback) and code-page escapes (\'hh, Windows-1252).
// Unknown control words are skipped, and so are the groups that hold no
// text (font and colour tables, style sheets, document information,
// pictures, and every group marked \*). A damaged file shows what can be
// read: unbalanced braces end the text where they end the document, and
// groups nested deeper than a limit are left out.
#pragma once
#include <string>

class QTextDocument;

// Fills the document; false (document untouched) unless the bytes begin
// with "{\rtf".
bool NSReadRTF(QTextDocument *document, const std::string &bytes);

// Makes rich-text views read RTF files (and RTFD folders' TXT.rtf). Call
// once before reading; later calls do nothing.
void NSRegisterRTFReader();
