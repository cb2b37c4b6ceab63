// The strings-table format of localized resources:
//     /* comment */  // comment
//     "key" = "value";
//     key = value;         (unquoted: letters, digits and _ . $ : / -)
// Escapes in quoted text: \n \t \r \" \' \\ \a \b \f \v, \ooo (octal), \Uhhhh
// and \uhhhh (UTF-16 units; surrogate pairs join). The file is UTF-8, or
// UTF-16 when it starts with a byte-order mark.
#include "NSBundle.h"

#include <cstdint>

namespace {

// Appends one code point as one to four bytes, the lead byte carrying the top bits and each later
// byte six more. For example, 0x20AC becomes E2 82 AC. Surrogates are not checked here, so callers
// join pairs first.
void AppendUTF8(std::string &out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 with a byte-order mark to UTF-8; false on a broken surrogate.
bool FromUTF16(const std::string &bytes, bool bigEndian, std::string &out) {
    // Holds a high surrogate until the next unit arrives; zero means none is waiting, which is
    // unambiguous because a high surrogate is at least 0xD800.
    std::uint32_t pendingHigh = 0;
    // Starts after the two bytes of the byte-order mark and stops before a lone last byte, which
    // the size test at the end then rejects.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        std::uint32_t unit = bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (pendingHigh) return false;
            pendingHigh = unit;
            continue;
        }
        if (unit >= 0xDC00 && unit < 0xE000) {
            if (!pendingHigh) return false;
            // Each half gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            AppendUTF8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
            pendingHigh = 0;
            continue;
        }
        if (pendingHigh) return false;
        AppendUTF8(out, unit);
    }
    return pendingHigh == 0 && bytes.size() % 2 == 0;
}

// A recursive-descent reader over one string, with fPos as the cursor shared by its methods. It
// keeps a reference to the text, so the string must outlive the parser.
class Parser {
public:
    explicit Parser(const std::string &text) : fText(text) {}

    // Reads entries until the text runs out between two of them, which is the only successful end;
    // empty text or comments alone therefore give an empty table. A repeated key keeps its last
    // value. On failure the entries read so far stay in the map, so the caller passes a temporary
    // one.
    bool Parse(std::map<std::string, std::string> &entries) {
        for (;;) {
            if (!SkipSpace()) return false;
            if (fPos >= fText.size()) return true;
            std::string key, value;
            if (!Token(key)) return false;
            if (!SkipSpace()) return false;
            if (Peek() == ';') {  // "key"; means the key is its own value
                ++fPos;
                entries[key] = key;
                continue;
            }
            if (Peek() != '=') return false;
            ++fPos;
            if (!SkipSpace() || !Token(value) || !SkipSpace() || Peek() != ';') return false;
            ++fPos;
            entries[key] = value;
        }
    }

private:
    // Zero stands for the end of the text. It cannot be mistaken for content because
    // NSParseStringsTable refuses text holding a zero byte before it starts the parser.
    char Peek() const { return fPos < fText.size() ? fText[fPos] : '\0'; }

    // Skips any mix of blanks and comments, and fails only on a block comment that is never
    // closed. A line comment may end with the text.
    bool SkipSpace() {
        while (fPos < fText.size()) {
            char c = fText[fPos];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++fPos;
            } else if (fText.compare(fPos, 2, "/*") == 0) {
                size_t end = fText.find("*/", fPos + 2);
                if (end == std::string::npos) return false;
                fPos = end + 2;
            } else if (fText.compare(fPos, 2, "//") == 0) {
                size_t end = fText.find('\n', fPos);
                fPos = end == std::string::npos ? fText.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    static bool IsUnquoted(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '$' ||
               c == ':' || c == '/' || c == '-';
    }

    bool Token(std::string &out) {
        if (Peek() == '"') return Quoted(out);
        size_t start = fPos;
        while (fPos < fText.size() && IsUnquoted(fText[fPos])) ++fPos;
        out = fText.substr(start, fPos - start);
        return !out.empty();
    }

    // Takes up to the given number of digits and stops at the first character that is not one,
    // leaving it unread. One digit is enough: \U41 before a closing quote gives 0x41, but no digit
    // at all is a failure.
    bool Hex(size_t digits, std::uint32_t &value) {
        value = 0;
        for (size_t i = 0; i < digits; ++i) {
            char c = Peek();
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return i > 0;
            value = value * 16 + static_cast<std::uint32_t>(d);
            ++fPos;
        }
        return true;
    }

    // Decodes up to the closing quote and leaves fPos just after it. Plain bytes are copied as
    // they are, so UTF-8 sequences pass through unchanged; only numeric escapes reach the
    // surrogate handling below the switch.
    bool Quoted(std::string &out) {
        ++fPos;  // opening quote
        std::uint32_t pendingHigh = 0;
        while (fPos < fText.size()) {
            char c = fText[fPos++];
            // A high surrogate still waiting for its other half makes the string invalid.
            if (c == '"') return pendingHigh == 0;
            if (c != '\\') {
                if (pendingHigh) return false;
                out += c;
                continue;
            }
            if (fPos >= fText.size()) return false;
            char e = fText[fPos++];
            std::uint32_t unit = 0;
            switch (e) {
                case 'n': out += '\n'; continue;
                case 't': out += '\t'; continue;
                case 'r': out += '\r'; continue;
                case 'a': out += '\a'; continue;
                case 'b': out += '\b'; continue;
                case 'f': out += '\f'; continue;
                case 'v': out += '\v'; continue;
                case 'U':
                case 'u':
                    if (!Hex(4, unit)) return false;
                    break;
                default:
                    if (e >= '0' && e <= '7') {
                        unit = static_cast<std::uint32_t>(e - '0');
                        // At most two more digits follow the first, so \101 is (1 * 8 + 0) * 8 + 1
                        // = 65, the letter A. The result is a code point rather than a raw byte:
                        // \351 is written as the two UTF-8 bytes of U+00E9.
                        for (int i = 0; i < 2 && Peek() >= '0' && Peek() <= '7'; ++i) unit = unit * 8 + static_cast<std::uint32_t>(fText[fPos++] - '0');
                        break;
                    }
                    out += e;  // \" \' \\ and any other character stand for themselves
                    continue;
            }
            if (unit >= 0xD800 && unit < 0xDC00) {
                if (pendingHigh) return false;
                pendingHigh = unit;
            } else if (unit >= 0xDC00 && unit < 0xE000) {
                if (!pendingHigh) return false;
                AppendUTF8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
                pendingHigh = 0;
            } else {
                if (pendingHigh || unit == 0) return false;  // a zero would cut the text
                AppendUTF8(out, unit);
            }
        }
        return false;  // no closing quote
    }

    const std::string &fText;
    size_t fPos = 0;
};

}  // namespace

// Converts the bytes to UTF-8 without a byte-order mark, then parses them. The caller's map is
// cleared first and filled only after the whole text has parsed, so a failure leaves it empty
// rather than half filled.
bool NSParseStringsTable(const std::string &bytes, std::map<std::string, std::string> *entries) {
    if (entries == nullptr) return false;
    entries->clear();
    std::string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (!FromUTF16(bytes, false, text)) return false;
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
        if (!FromUTF16(bytes, true, text)) return false;
    } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = bytes.substr(3);
    } else {
        text = bytes;
    }
    // Covers zero bytes in a UTF-8 file as well as zero units decoded from UTF-16.
    if (text.find('\0') != std::string::npos) return false;
    std::map<std::string, std::string> parsed;
    if (!Parser(text).Parse(parsed)) return false;
    *entries = std::move(parsed);
    return true;
}
