/*
 * Reads RTF into a text document in one pass over the bytes. Run splits the text into braces,
 * control sequences and characters; characters gather in fPending and go into the document when
 * Flush gives them the current format. Any change of format must therefore flush first, or earlier
 * text would take the new look. Opening a group saves the state and closing it brings the state
 * back, which also ends the skipping of groups that hold no text.
 */
#include <AppKit/NSRTFReader.h>

#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Groups nested deeper are passed over whole, which bounds the stack of saved states.
constexpr int kMaximumDepth = 256;
// A longer word is read to its end but stored cut short; the words known here are all shorter, so
// it matches none.
constexpr size_t kMaximumWordLength = 32;

// Groups whose content is not text.
const char *const kSkippedDestinations[] = {
    "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "headerl", "headerr", "headerf", "footer",
    "footerl", "footerr", "footerf", "footnote", "fldinst", "listtable", "listoverridetable", "rsidtbl", "generator",
    "xmlnstbl", "themedata", "colorschememapping", "latentstyles", "datastore", "filetbl", "revtbl", "pgdsctbl",
    "bkmkstart", "bkmkend", "annotation", "atnid", "atnauthor", "private", "txe", "xe", "tc",
};

// Windows-1252 characters 0x80 to 0x9F (0 where the code page has none).
const char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Outside 0x80 to 0x9F the byte is already the Unicode value. 0x93 gives U+201C, a left double
// quote, while 0x81 has no character and gives U+FFFD.
char16_t FromCp1252(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) return kCp1252High[byte - 0x80] ? kCp1252High[byte - 0x80] : u'\uFFFD';
    return byte;
}

// What a group saves and restores. Nested groups start from a copy, so they inherit skipping from
// the group around them.
struct State {
    bool bold = false, italic = false, underline = false;
    int halfPoints = 24;  // 12 pt
    int unicodeSkip = 1;
    bool skipping = false;
};

class Reader {
public:
    // Keeps a reference to the bytes, which must outlive the reader.
    Reader(QTextDocument *document, const std::string &bytes) : fBytes(bytes), fCursor(document) {}

    void Run() {
        fCursor.movePosition(QTextCursor::End);
        size_t i = 0;
        int depth = 0;
        while (i < fBytes.size()) {
            unsigned char c = static_cast<unsigned char>(fBytes[i]);
            if (c == '{') {
                i++;
                if (depth >= kMaximumDepth) {
                    // Nothing was pushed for this group, so its closing brace must be consumed
                    // here too, or depth and the stack would run out of step.
                    i = SkipGroup(i);
                    continue;
                }
                Flush();
                fStack.push_back(fState);
                depth++;
            } else if (c == '}') {
                i++;
                Flush();
                if (fStack.empty()) break;  // the document's own group ended
                fState = fStack.back();
                fStack.pop_back();
                depth--;
                // Back at the outermost level: whatever follows the document's closing brace is
                // ignored.
                if (depth == 0) break;
            } else if (c == '\\') {
                i = ControlSequence(i + 1);
            } else if (c == '\r' || c == '\n') {
                // Bare line breaks only wrap the source; paragraphs come from \par or an escaped
                // line break.
                i++;
            } else {
                i++;
                Text(FromCp1252(c));
            }
        }
        Flush();
        // The last paragraph may have no \par to set its alignment.
        ApplyAlignment();
        // A closing \par leaves no empty paragraph behind.
        if (fCursor.block().length() <= 1 && fCursor.document()->blockCount() > 1) fCursor.deletePreviousChar();
    }

private:
    // Skips a whole group (its opening brace already read); answers where
    // it ends.
    size_t SkipGroup(size_t i) {
        int level = 1;
        while (i < fBytes.size() && level > 0) {
            char c = fBytes[i++];
            // An escaped brace must not count as a level. After a final backslash i ends one past
            // the size, which still stops Run's loop.
            if (c == '\\') i++;
            else if (c == '{') level++;
            else if (c == '}') level--;
        }
        return i;
    }

    size_t ControlSequence(size_t i) {
        if (i >= fBytes.size()) return i;
        char c = fBytes[i];
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            i++;
            switch (c) {
            case '\\': case '{': case '}': Text(static_cast<char16_t>(c)); break;
            case '~': Text(u'\u00A0'); break;
            case '_': Text(u'\u2011'); break;
            case '-': break;  // optional hyphen
            // Marks a destination that readers may ignore; the group is dropped whatever word
            // comes next.
            case '*': fState.skipping = true; break;
            case '\r': case '\n': Paragraph(); break;
            case '\'': {
                // Needs two hex digits: \'e9 gives 0xE9, é. Without them only the \' is dropped
                // and the rest is read as text.
                if (i + 2 <= fBytes.size() && std::isxdigit(static_cast<unsigned char>(fBytes[i])) &&
                    std::isxdigit(static_cast<unsigned char>(fBytes[i + 1]))) {
                    Text(FromCp1252(static_cast<unsigned char>(std::strtol(fBytes.substr(i, 2).c_str(), nullptr, 16))));
                    i += 2;
                }
                break;
            }
            default: break;
            }
            return i;
        }
        std::string word;
        while (i < fBytes.size() && std::isalpha(static_cast<unsigned char>(fBytes[i]))) {
            if (word.size() < kMaximumWordLength) word += fBytes[i];
            i++;
        }
        bool hasParameter = false;
        long parameter = 0;
        // A minus counts as a sign only before a digit; otherwise i stays on it and it becomes
        // text.
        bool negative = i < fBytes.size() && fBytes[i] == '-';
        size_t digitsAt = negative ? i + 1 : i;
        if (digitsAt < fBytes.size() && std::isdigit(static_cast<unsigned char>(fBytes[digitsAt]))) {
            hasParameter = true;
            i = digitsAt;
            int digits = 0;
            while (i < fBytes.size() && std::isdigit(static_cast<unsigned char>(fBytes[i]))) {
                // Ten digits at most are counted, which a 64-bit long holds; the others are read
                // and dropped.
                if (digits++ < 10) parameter = parameter * 10 + (fBytes[i] - '0');
                i++;
            }
            if (negative) parameter = -parameter;
        }
        // One space ends the word and belongs to it; a second one is text.
        if (i < fBytes.size() && fBytes[i] == ' ') i++;
        return Word(word, hasParameter, parameter, i);
    }

    size_t Word(const std::string &word, bool hasParameter, long parameter, size_t i) {
        for (const char *destination : kSkippedDestinations) {
            if (word == destination) {
                fState.skipping = true;
                return i;
            }
        }
        // \b and \b1 turn bold on, \b0 turns it off.
        bool on = !hasParameter || parameter != 0;
        if (word == "b") Format(fState.bold, on);
        else if (word == "i") Format(fState.italic, on);
        else if (word == "ul") Format(fState.underline, on);
        else if (word == "ulnone") Format(fState.underline, false);
        else if (word == "fs") {
            Flush();
            // The size is in half points, so \fs25 means 12.5 pt. A size out of range leaves the
            // old one standing.
            if (hasParameter && parameter > 0 && parameter <= 3200) fState.halfPoints = static_cast<int>(parameter);
        } else if (word == "plain") {
            Flush();
            // These two are not character formatting. Resetting skipping would let the rest of a
            // hidden group show up as text.
            int skip = fState.unicodeSkip;
            bool skipping = fState.skipping;
            fState = State();
            fState.unicodeSkip = skip;
            fState.skipping = skipping;
        } else if (word == "par") Paragraph();
        else if (word == "line") Text(u'\u2028');
        else if (word == "tab") Text(u'\t');
        else if (word == "emdash") Text(u'\u2014');
        else if (word == "endash") Text(u'\u2013');
        else if (word == "bullet") Text(u'\u2022');
        else if (word == "lquote") Text(u'\u2018');
        else if (word == "rquote") Text(u'\u2019');
        else if (word == "ldblquote") Text(u'\u201C');
        else if (word == "rdblquote") Text(u'\u201D');
        else if (word == "pard") fAlignment = Qt::AlignLeft;
        else if (word == "ql") fAlignment = Qt::AlignLeft;
        else if (word == "qr") fAlignment = Qt::AlignRight;
        else if (word == "qc") fAlignment = Qt::AlignHCenter;
        else if (word == "qj") fAlignment = Qt::AlignJustify;
        else if (word == "uc") {
            if (hasParameter && parameter >= 0 && parameter <= 16) fState.unicodeSkip = static_cast<int>(parameter);
        } else if (word == "u" && hasParameter) {
            long unit = parameter < 0 ? parameter + 65536 : parameter;
            if (unit >= 0 && unit <= 0xFFFF) Text(static_cast<char16_t>(unit));
            return SkipFallback(i);
        }
        return i;
    }

    // After \uN: the N characters that stand for it in older readers.
    size_t SkipFallback(size_t i) {
        for (int n = 0; n < fState.unicodeSkip && i < fBytes.size(); n++) {
            char c = fBytes[i];
            if (c == '{' || c == '}') break;
            if (c == '\\') {
                if (i + 1 < fBytes.size() && fBytes[i + 1] == '\'') {
                    // \'xx is four bytes but counts as one character.
                    i += std::min<size_t>(4, fBytes.size() - i);
                } else if (i + 1 < fBytes.size() && std::isalpha(static_cast<unsigned char>(fBytes[i + 1]))) {
                    break;  // a control word ends the fallback
                } else {
                    i += 2;
                }
            } else {
                i++;
            }
        }
        return i;
    }

    // The field is a reference into fState, so pending text must go out before it is assigned.
    void Format(bool &field, bool value) {
        Flush();
        field = value;
    }
    void Text(char16_t c) {
        // Control words are still followed inside a skipped group; only their text is dropped.
        if (!fState.skipping) fPending += QChar(c);
    }
    void Paragraph() {
        if (fState.skipping) return;
        Flush();
        // Must precede insertBlock, since it acts on the block the cursor is in. The alignment in
        // force at the \par thus governs the whole paragraph, even when set midway.
        ApplyAlignment();
        fCursor.insertBlock();
    }
    void ApplyAlignment() {
        QTextBlockFormat block = fCursor.blockFormat();
        block.setAlignment(fAlignment);
        fCursor.setBlockFormat(block);
    }
    void Flush() {
        if (fPending.isEmpty()) return;
        QTextCharFormat format;
        format.setFontWeight(fState.bold ? QFont::Bold : QFont::Normal);
        format.setFontItalic(fState.italic);
        format.setFontUnderline(fState.underline);
        format.setFontPointSize(fState.halfPoints / 2.0);
        fCursor.insertText(fPending, format);
        fPending.clear();
    }

    const std::string &fBytes;
    QTextCursor fCursor;
    State fState;
    std::vector<State> fStack;
    QString fPending;
    // Kept outside State, so a closing brace does not undo an alignment; it lasts until the next
    // alignment word or \pard.
    Qt::Alignment fAlignment = Qt::AlignLeft;
};

}  // namespace

bool NSReadRTF(QTextDocument *document, const std::string &bytes) {
    // Tested before clear(), so text that is not RTF leaves the document as it was. Text shorter
    // than five bytes simply fails the comparison.
    if (document == nullptr || bytes.compare(0, 5, "{\\rtf") != 0) return false;
    document->clear();
    Reader(document, bytes).Run();
    return true;
}

#include <AppKit/NSTextView.h>

#include <mutex>

void NSRegisterRTFReader() {
    static std::once_flag once;
    // The prefix matches the one NSReadRTF tests for.
    std::call_once(once, [] { NSTextView::RegisterReader("{\\rtf", NSReadRTF); });
}
