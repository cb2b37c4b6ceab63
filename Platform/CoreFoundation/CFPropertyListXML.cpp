// The XML property-list reader (version 1.0).
//
// One pass over the text, building as it goes: every byte is looked at a
// bounded number of times, nothing is expanded (the format has no references;
// only the five predefined entities and character references are known), and
// the recursion follows the containers' nesting, which stops at the writer's
// limit. Comments, processing instructions, a document type declaration and
// CDATA sections are accepted where a reader of this format expects them.
#include "CFPropertyListRead.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cf::plist {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// ASCII only, so a tag name ends at the first other byte. In "<!" or "<?" that leaves the name
// empty, which ReadTag refuses.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':';
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before. For 2001-01-01, y becomes 2000, era 5 and yoe 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down. January
    // of year 0 has y = -1 and must land in era -1 with yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Adding -3 to the unsigned month wraps around to the right result. The factor 153/5 spreads
    // the 30- and 31-day months counted from March: January is month 10, (153 * 10 + 2) / 5 = 306
    // days in.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves the origin to 1970-01-01. For
    // 2001-01-01 this is 5 * 146097 + 306 - 719468 = 11323.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A recursive-descent parser over a borrowed buffer. Read handles the prolog and the optional
// plist wrapper and hands the root's start tag to Value, which turns leaf elements into objects
// through Text and sends containers to Array or Dictionary; those call Value again one level
// deeper. The methods share the position fAt, which moves only forward, so a failed step is not
// retried: null or false travels straight up, and each level releases what it had built. Tag names
// are views into the input, so the bytes must outlive the call to Read.
class Reader {
public:
    Reader(const uint8_t *bytes, size_t length, CFOptionFlags mutability)
        : fAt(reinterpret_cast<const char *>(bytes)), fEnd(fAt + length), fMaker(mutability) {}

    CFPropertyListRef Read() {
        if (Rest().substr(0, 3) == "\xEF\xBB\xBF") fAt += 3;
        if (!SkipMisc(true)) return nullptr;
        Tag tag;
        if (!ReadTag(tag) || tag.closing) return nullptr;
        CFTypeRef root;
        if (tag.name == "plist") {
            // An empty plist element holds no value, so there is nothing to answer.
            if (tag.empty) return nullptr;
            // The wrapper's tag is overwritten by the root's here, which is why its end tag is
            // later compared with the literal name.
            if (!SkipMisc(false) || !ReadTag(tag) || tag.closing) return nullptr;
            root = Value(tag, 0);
            if (root == nullptr) return nullptr;
            Tag end;
            if (!SkipMisc(false) || !ReadTag(end) || !end.closing || end.name != "plist") return Drop(root);
        } else {
            // A document whose root is the value itself, without a plist element around it, is
            // accepted too.
            root = Value(tag, 0);
            if (root == nullptr) return nullptr;
        }
        // Only white space, comments and processing instructions may follow the root. A second
        // value or stray text makes the whole input fail, and the root already built is released.
        if (!SkipMisc(false) || fAt != fEnd) return Drop(root);
        return root;
    }

private:
    struct Tag {
        std::string_view name;
        bool closing = false;  // </name>
        bool empty = false;    // <name/>
    };

    std::string_view Rest() const { return {fAt, static_cast<size_t>(fEnd - fAt)}; }
    // Leaves the position alone when the text does not match, so callers can try one prefix after
    // another. Near the end substr yields a shorter view, which simply compares unequal.
    bool Take(std::string_view s) {
        if (Rest().substr(0, s.size()) != s) return false;
        fAt += s.size();
        return true;
    }
    // Searches to the end of the input when nothing is found, so callers must give up on false;
    // trying again from later positions would make the time quadratic.
    bool SkipPast(std::string_view s) {
        size_t i = Rest().find(s);
        if (i == std::string_view::npos) return false;
        fAt += i + s.size();
        return true;
    }
    void SkipSpace() {
        while (fAt < fEnd && IsSpace(*fAt)) ++fAt;
    }

    // Skips white space, comments and processing instructions (and, before
    // the root, a document type declaration); false on one left open.
    bool SkipMisc(bool prolog) {
        for (;;) {
            SkipSpace();
            if (Take("<!--")) {
                if (!SkipPast("-->")) return false;
            } else if (Take("<?")) {
                if (!SkipPast("?>")) return false;
            } else if (prolog && Take("<!DOCTYPE")) {
                if (!SkipDeclaration()) return false;
            } else {
                return true;
            }
        }
    }

    // To the '>' that ends the declaration, past quoted text and an internal
    // subset, whose declarations are not honoured.
    bool SkipDeclaration() {
        char quote = 0;
        bool subset = false;
        // In <!DOCTYPE plist [<!ENTITY a "x>y">]> the first '>' is quoted, the second lies inside
        // the subset, and only the third, after ']' has cleared the flag, ends the declaration.
        for (; fAt < fEnd; ++fAt) {
            char c = *fAt;
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                subset = true;
            } else if (c == ']') {
                subset = false;
            } else if (c == '>' && !subset) {
                ++fAt;
                return true;
            }
        }
        return false;
    }

    // A start, end or empty-element tag; attributes are passed over.
    bool ReadTag(Tag &tag) {
        // Callers reuse a Tag, so the flags of an earlier one must not survive.
        tag = Tag{};
        if (!Take("<")) return false;
        tag.closing = Take("/");
        const char *name = fAt;
        while (fAt < fEnd && IsNameChar(*fAt)) ++fAt;
        tag.name = std::string_view(name, static_cast<size_t>(fAt - name));
        if (tag.name.empty()) return false;
        char quote = 0;
        // Quotes are tracked so that a '>' or "/>" within an attribute value does not end the tag.
        // An unquoted '<' means the tag was never closed, and an end tag may not carry quoted text
        // at all.
        for (; fAt < fEnd; ++fAt) {
            char c = *fAt;
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                if (tag.closing) return false;
                quote = c;
            } else if (c == '>') {
                ++fAt;
                return true;
            } else if (c == '/' && !tag.closing && fAt + 1 < fEnd && fAt[1] == '>') {
                tag.empty = true;
                fAt += 2;
                return true;
            } else if (c == '<') {
                return false;
            }
        }
        return false;
    }

    // The character data of an element up to its end tag, entities and
    // CDATA sections resolved.
    bool Text(const Tag &tag, std::string &out) {
        out.clear();
        // <string/> reads as an empty string, just like <string></string>. Whether empty text is
        // acceptable is left to the element's own converter: Data takes it, Integer and Real do
        // not.
        if (tag.empty) return true;
        while (fAt < fEnd) {
            const char *lt = static_cast<const char *>(std::memchr(fAt, '<', static_cast<size_t>(fEnd - fAt)));
            const char *stop = lt ? lt : fEnd;
            // Each search for '&' stops at the next '<' and resumes behind the entity just read,
            // so no stretch of text is scanned over and over.
            while (fAt < stop) {
                const char *amp = static_cast<const char *>(std::memchr(fAt, '&', static_cast<size_t>(stop - fAt)));
                const char *plain = amp ? amp : stop;
                out.append(fAt, static_cast<size_t>(plain - fAt));
                fAt = plain;
                if (amp && !Entity(out)) return false;
            }
            if (lt == nullptr) return false;
            if (Take("<![CDATA[")) {
                size_t end = Rest().find("]]>");
                if (end == std::string_view::npos) return false;
                // CDATA content is copied as it stands: "&amp;" inside it stays five characters,
                // and a '<' starts no tag.
                out.append(fAt, end);
                fAt += end + 3;
            } else if (Take("<!--")) {
                // A comment leaves no trace in the text, so "a<!-- x -->b" reads as "ab".
                if (!SkipPast("-->")) return false;
            } else {
                Tag end;
                // Any other tag must be this element's own end tag; a child element inside a leaf
                // therefore fails the read.
                return ReadTag(end) && end.closing && end.name == tag.name;
            }
        }
        return false;
    }

    bool Entity(std::string &out) {
        ++fAt;  // '&'
        // The short window keeps a stray '&' from searching the rest of the input for a semicolon.
        // It may reach past the next '<', but a name containing one matches no entity and no
        // digit, so the caller never resumes beyond its stop.
        size_t semi = Rest().substr(0, 12).find(';');
        if (semi == std::string_view::npos) return false;
        std::string_view name = Rest().substr(0, semi);
        fAt += semi + 1;
        static const struct { std::string_view name; char c; } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto &e : kNamed)
            if (name == e.name) {
                out += e.c;
                return true;
            }
        if (name.size() < 2 || name[0] != '#') return false;
        const bool hex = name[1] == 'x';
        std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        uint32_t cp = 0;
        for (char c : digits) {
            int v = (c >= '0' && c <= '9') ? c - '0' : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10 : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (v < 0) return false;
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            // Checked after each digit, so cp stays far below 32 bits before the next
            // multiplication, however many leading zeros there are.
            if (cp > 0x10FFFF) return false;
        }
        // Surrogates are not characters and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        AppendUTF8(out, cp);
        return true;
    }

    // The value whose start tag has just been read, at the given depth.
    CFTypeRef Value(const Tag &tag, unsigned depth) {
        // The root has depth 0, so depth 512 still passes and 513 fails. This check comes before
        // the recursion, and it is what bounds the stack.
        if (depth > kMaxDepth) return nullptr;
        const std::string_view n = tag.name;
        // Containers are sent off before any call to Text, which would refuse their child
        // elements.
        if (n == "dict" || n == "array") return n == "dict" ? Dictionary(tag, depth) : Array(tag, depth);
        if (n == "true" || n == "false") {
            std::string text;
            // <true></true> is accepted like <true/>, with white space between the tags but
            // nothing else.
            if (!Text(tag, text) || !Blank(text)) return nullptr;
            return n == "true" ? kCFBooleanTrue : kCFBooleanFalse;
        }
        std::string text;
        if (!Text(tag, text)) return nullptr;
        if (n == "string") return fMaker.String(std::move(text), fMaker.mutableLeaves);
        if (n == "integer") return Integer(text);
        if (n == "real") return Real(text);
        if (n == "data") return Data(text);
        if (n == "date") return Date(text);
        return nullptr;  // a type we do not carry, or no value at all
    }

    CFTypeRef Array(const Tag &tag, unsigned depth) {
        CFMutableArrayRef a = fMaker.Array();
        if (!tag.empty) {
            for (;;) {
                Tag item;
                if (!SkipMisc(false) || !ReadTag(item)) return Drop(a);
                if (item.closing) {
                    if (item.name != "array") return Drop(a);
                    break;
                }
                CFTypeRef v = Value(item, depth + 1);
                if (v == nullptr) return Drop(a);
                CFArrayAppendValue(a, v);
                // The array holds its own reference, so the one Value returned is given up here.
                CFRelease(v);
            }
        }
        fMaker.Seal(a);
        return a;
    }

    CFTypeRef Dictionary(const Tag &tag, unsigned depth) {
        CFMutableDictionaryRef d = fMaker.Dictionary();
        if (!tag.empty) {
            for (;;) {
                Tag key;
                if (!SkipMisc(false) || !ReadTag(key)) return Drop(d);
                if (key.closing) {
                    if (key.name != "dict") return Drop(d);
                    break;
                }
                std::string text;
                // The key's text is taken exactly, without trimming, and <key/> gives the empty
                // string as a key.
                if (key.name != "key" || !Text(key, text) || text.find('\0') != std::string::npos) return Drop(d);
                CFStringRef k = fMaker.String(std::move(text), false);
                if (k == nullptr) return Drop(d);
                Tag item;
                // Stays null whichever step fails: a missing value, a closing tag in its place, or
                // a bad value. The key can then be released once for all outcomes before the
                // failure is acted on.
                CFTypeRef v = nullptr;
                if (SkipMisc(false) && ReadTag(item) && !item.closing) v = Value(item, depth + 1);
                // A repeated key replaces the earlier value, so the last one in the file counts.
                if (v != nullptr) CFDictionarySetValue(d, k, v);
                CFRelease(k);
                if (v == nullptr) return Drop(d);
                CFRelease(v);
            }
        }
        fMaker.Seal(d);
        return d;
    }

    static bool Blank(std::string_view s) {
        for (char c : s)
            if (!IsSpace(c)) return false;
        return true;
    }
    static std::string_view Trim(std::string_view s) {
        while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
        while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
        return s;
    }

    // Decimal or 0x-hexadecimal, signed; any value up to 128 bits is kept
    // exactly (it is the reader of the number who decides what fits), a
    // wider one is damage.
    static CFTypeRef Integer(std::string_view text) {
        std::string_view s = Trim(text);
        bool negative = false;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
        }
        unsigned base = 10;
        // More than two characters are required, so a bare "0x" stays decimal and fails on the
        // 'x'.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        }
        if (s.empty()) return nullptr;
        // The negative side reaches one further: 2^127 is allowed after a minus sign, 2^127 - 1
        // otherwise.
        const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 127) - (negative ? 0 : 1);
        unsigned __int128 v = 0;
        for (char c : s) {
            int digit = (c >= '0' && c <= '9') ? c - '0' : base == 16 && (c >= 'a' && c <= 'f') ? c - 'a' + 10 : base == 16 && (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            // Tests v * base + digit <= limit without computing it, since the product itself could
            // overflow. With a limit of 127 and base 10, v = 12 would pass with digit 7, (127 - 7)
            // / 10 = 12, but not with 8, which gives 11.
            if (digit < 0 || v > (limit - static_cast<unsigned>(digit)) / base) return nullptr;
            v = v * base + static_cast<unsigned>(digit);
        }
        // The negation is done unsigned, where it is defined even for 2^127; the cast then yields
        // the lowest 128-bit value.
        return MakeInteger(negative ? static_cast<__int128>(-v) : static_cast<__int128>(v));
    }

    // Independent of the process's locale: a program whose locale writes
    // "1,5" (a GUI takes it from the environment) must still read "1.5".
    static CFTypeRef Real(std::string_view text) {
        std::string_view s = Trim(text);
        if (s.empty() || s.size() > 64) return nullptr;
        bool negative = s[0] == '-';
        if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
        // std::from_chars accepts a minus sign itself, so without this "--1" would read as 1.
        if (s.empty() || s[0] == '+' || s[0] == '-') return nullptr;
        std::chars_format format = std::chars_format::general;
        // std::from_chars knows neither a leading '+' nor the "0x" prefix, so both are taken off
        // by hand.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            s.remove_prefix(2);
            format = std::chars_format::hex;
        }
        double d = 0;
        auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), d, format);
        // A value no double can hold (1e999) is damage, not an infinity.
        if (error != std::errc() || end != s.data() + s.size()) return nullptr;
        if (negative) d = -d;
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
    }

    CFTypeRef Data(std::string_view text) const {
        std::string bytes;
        // Only an estimate: white space makes it too large, an unpadded tail slightly too small,
        // and the string grows if needed.
        bytes.reserve(text.size() / 4 * 3);
        uint32_t bits = 0;
        int have = 0, padding = 0;
        for (char c : text) {
            if (IsSpace(c)) continue;
            int v = (c >= 'A' && c <= 'Z') ? c - 'A' : (c >= 'a' && c <= 'z') ? c - 'a' + 26 : (c >= '0' && c <= '9') ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : c == '=' ? -2 : -1;
            // Once a '=' has been seen only more padding or white space may follow.
            if (v == -1 || (v >= 0 && padding)) return nullptr;
            if (v == -2) {
                if (++padding > 2) return nullptr;
                continue;
            }
            bits = (bits << 6) | static_cast<uint32_t>(v);
            // Four characters of 6 bits make three bytes: "TWFu" gives 19, 22, 5, 46, together
            // 0x4D616E, the bytes of "Man".
            if (++have == 4) {
                bytes += static_cast<char>(bits >> 16);
                bytes += static_cast<char>(bits >> 8);
                bytes += static_cast<char>(bits);
                bits = 0;
                have = 0;
            }
        }
        // A single left-over character carries 6 bits, too few for a byte. Padding may be left
        // out, but if present it must complete the group of four, so "TWE" and "TWE=" both pass
        // and "TWE==" does not.
        if (have == 1 || (padding && have + padding != 4)) return nullptr;
        // Two characters hold 12 bits, of which the low 4 are dropped; three hold 18, of which the
        // low 2 are dropped. "TQ==" gives 1232 >> 4 = 77, the letter 'M'.
        if (have == 2) bytes += static_cast<char>(bits >> 4);
        if (have == 3) {
            bytes += static_cast<char>(bits >> 10);
            bytes += static_cast<char>(bits >> 2);
        }
        return fMaker.Data(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), fMaker.mutableLeaves);
    }

    // YYYY-MM-DDTHH:MM:SSZ, as seconds since 2001-01-01 00:00:00 UTC.
    static CFTypeRef Date(std::string_view text) {
        std::string_view s = Trim(text);
        // The length is tested first, which makes every fixed index here and in field valid.
        if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') return nullptr;
        auto field = [&](size_t at, size_t n, int &out) {
            out = 0;
            for (size_t i = at; i < at + n; ++i) {
                if (s[i] < '0' || s[i] > '9') return false;
                out = out * 10 + (s[i] - '0');
            }
            return true;
        };
        int year, month, day, hour, minute, second;
        if (!field(0, 4, year) || !field(5, 2, month) || !field(8, 2, day) || !field(11, 2, hour) || !field(14, 2, minute) || !field(17, 2, second))
            return nullptr;
        // Second 60 is let through for leap seconds and counts as second 0 of the next minute.
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return nullptr;
        // The subtracted day number is 11323, so 2001-01-02T00:00:01Z comes out as 1 * 86400 + 1 =
        // 86401.
        const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - DaysFromCivil(2001, 1, 1);
        return CFDateCreate(nullptr, static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second));
    }

    // Releases a partly built object with all it holds and answers null, so a failing path can do
    // both in one return statement.
    static CFTypeRef Drop(CFTypeRef partial) {
        CFRelease(partial);
        return nullptr;
    }

    const char *fAt;
    const char *fEnd;
    Maker fMaker;
};

}  // namespace

// The caller owns the object returned. The Reader lives only for this call.
CFPropertyListRef ReadXML(const uint8_t *bytes, size_t length, CFOptionFlags mutability) {
    return Reader(bytes, length, mutability).Read();
}

}  // namespace cf::plist
