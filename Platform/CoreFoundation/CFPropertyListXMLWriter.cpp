// The XML property-list writer: one pass from the objects into one buffer.
//
// Its layout is the one settings files have always had (tabs, the forms of
// empty containers, base64 lines that narrow with depth), so that a file
// rewritten by a newer build differs only where a value changed.
#include "CFPropertyListRead.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace cf::plist {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kTail = "</plist>\n";

// Base64 lines hold 76 characters at the root and 8 fewer per level, down to
// 12 from level 8 on, where their indentation stops growing too.
constexpr unsigned kDataIndentLimit = 8;
constexpr size_t DataLineWidth(unsigned depth) { return 76 - 8 * std::min(depth, kDataIndentLimit); }

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t &year, unsigned &month, unsigned &day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

// The bytes a text cannot hold as they are: the three escaped and the zero byte.
constexpr auto kMarked = [] {
    std::array<bool, 256> marked{};
    marked['&'] = marked['<'] = marked['>'] = marked[0] = true;
    return marked;
}();

// The bytes written, kept where the data object made of them takes them over.
// Room is made ahead (zeroed once as the buffer grows) and filled by copies.
class Output {
public:
    void reserve(size_t size) {
        if (fBytes.size() < size) fBytes.resize(size);
    }
    void append(std::string_view text) {
        if (!text.empty()) std::memcpy(Room(text.size()), text.data(), text.size());
    }
    void append(size_t count, char c) {
        if (count != 0) std::memset(Room(count), c, count);
    }
    Output &operator+=(char c) {
        *Room(1) = static_cast<UInt8>(c);
        return *this;
    }
    Output &operator+=(std::string_view text) {
        append(text);
        return *this;
    }
    std::vector<UInt8> Take() {
        fBytes.resize(fUsed);
        fUsed = 0;
        return std::move(fBytes);
    }

private:
    UInt8 *Room(size_t count) {
        if (fBytes.size() - fUsed < count) fBytes.resize(std::max(fBytes.size() * 2, fUsed + count));
        UInt8 *at = fBytes.data() + fUsed;
        fUsed += count;
        return at;
    }
    std::vector<UInt8> fBytes;
    size_t fUsed = 0;
};

class Writer {
public:
    // False, with the output unusable, when the object is not a property
    // list the reader would take back as it is.
    bool Write(CFTypeRef obj) {
        fOut.reserve(1024);
        fOut.append(kHead);
        if (!Value(obj, 0)) return false;
        fOut.append(kTail);
        return true;
    }
    std::vector<UInt8> Take() { return fOut.Take(); }

private:
    bool Value(CFTypeRef obj, unsigned depth) {
        if (obj == nullptr || depth > kMaxDepth) return false;
        const CFTypeID type = CFGetTypeID(obj);
        switch (type) {
        case kTypeString: return Text("string", static_cast<CFStringRef>(obj), depth);
        case kTypeBoolean:
            Line(depth, CFBooleanGetValue(static_cast<CFBooleanRef>(obj)) ? "<true/>" : "<false/>");
            return true;
        case kTypeNumber: return Number(static_cast<CFNumberRef>(obj), depth);
        case kTypeDate: return Date(static_cast<CFDateRef>(obj), depth);
        case kTypeData: Data(static_cast<CFDataRef>(obj), depth); return true;
        case kTypeArray: return Array(static_cast<CFArrayRef>(obj), depth);
        case kTypeDictionary: return Dictionary(static_cast<CFDictionaryRef>(obj), depth);
        default: return false;
        }
    }

    void Indent(unsigned depth) { fOut.append(depth, '\t'); }
    void Line(unsigned depth, std::string_view text) {
        Indent(depth);
        fOut.append(text);
        fOut += '\n';
    }

    // A zero byte cannot be written (readers stop the text there), so such a
    // string is refused rather than written cut.
    bool Text(std::string_view element, CFStringRef s, unsigned depth) {
        const std::string_view text = StringText(s);
        Indent(depth);
        fOut += '<';
        fOut.append(element);
        fOut += '>';
        size_t plain = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (!kMarked[static_cast<unsigned char>(c)]) continue;
            if (c == '\0') return false;
            fOut.append(text.substr(plain, i - plain));
            fOut.append(c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;");
            plain = i + 1;
        }
        fOut.append(text.substr(plain));
        fOut += "</";
        fOut.append(element);
        fOut += ">\n";
        return true;
    }

    bool Number(CFNumberRef n, unsigned depth) {
        __int128 integer = 0;
        Indent(depth);
        if (IntegerValue(n, integer)) {
            fOut.append("<integer>");
            std::string digits;  // held in place for all but the widest integers
            AppendIntegerText(digits, integer);
            fOut.append(digits);
            fOut.append("</integer>\n");
            return true;
        }
        double d = 0;
        CFNumberGetValue(n, kCFNumberFloat64Type, &d);
        fOut.append("<real>");
        if (std::isnan(d)) fOut.append("nan");
        else if (std::isinf(d)) fOut.append(d > 0 ? "+infinity" : "-infinity");
        else if (d == 0) fOut.append("0.0");
        else {
            // Shortest form that reads back as the same value, in any locale.
            char digits[32];
            const auto r = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::general, 17);
            fOut.append(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
        }
        fOut.append("</real>\n");
        return true;
    }

    // Whole seconds (a fraction is dropped, toward 2001), as the reader takes
    // them: a four-digit year.
    bool Date(CFDateRef date, unsigned depth) {
        const double seconds = std::trunc(CFDateGetAbsoluteTime(date));
        if (!(std::fabs(seconds) < 1e12)) return false;
        const auto since2001 = static_cast<int64_t>(seconds);
        constexpr int64_t k1970To2001 = 978307200;
        const int64_t since1970 = since2001 + k1970To2001;
        int64_t days = since1970 / 86400, rest = since1970 % 86400;
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        int64_t year = 0;
        unsigned month = 0, day = 0;
        CivilFromDays(days, year, month, day);
        if (year < 0 || year > 9999) return false;
        char text[64];
        std::snprintf(text, sizeof text, "<date>%04d-%02u-%02uT%02d:%02d:%02dZ</date>", static_cast<int>(year), month, day,
                      static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
        Line(depth, text);
        return true;
    }

    void Data(CFDataRef data, unsigned depth) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const UInt8 *bytes = CFDataGetBytePtr(data);
        const size_t length = static_cast<size_t>(CFDataGetLength(data));
        const unsigned lineIndent = std::min(depth, kDataIndentLimit);
        const size_t width = DataLineWidth(depth);
        Line(depth, "<data>");
        size_t column = 0;
        auto put = [&](char c) {
            if (column == 0) Indent(lineIndent);
            fOut += c;
            if (++column == width) {
                fOut += '\n';
                column = 0;
            }
        };
        for (size_t i = 0; i < length; i += 3) {
            const size_t n = std::min<size_t>(3, length - i);
            const uint32_t bits = (uint32_t{bytes[i]} << 16) | (n > 1 ? uint32_t{bytes[i + 1]} << 8 : 0) | (n > 2 ? uint32_t{bytes[i + 2]} : 0);
            put(kAlphabet[bits >> 18]);
            put(kAlphabet[(bits >> 12) & 63]);
            put(n > 1 ? kAlphabet[(bits >> 6) & 63] : '=');
            put(n > 2 ? kAlphabet[bits & 63] : '=');
        }
        if (column != 0) fOut += '\n';
        Line(depth, "</data>");
    }

    bool Array(CFArrayRef array, unsigned depth) {
        const CFIndex count = CFArrayGetCount(array);
        if (count == 0) {
            Line(depth, "<array/>");
            return true;
        }
        Line(depth, "<array>");
        for (CFIndex i = 0; i < count; ++i)
            if (!Value(CFArrayGetValueAtIndex(array, i), depth + 1)) return false;
        Line(depth, "</array>");
        return true;
    }

    // Keys in the dictionary's own order (the order they were added in).
    bool Dictionary(CFDictionaryRef dict, unsigned depth) {
        const auto count = static_cast<size_t>(CFDictionaryGetCount(dict));
        if (count == 0) {
            Line(depth, "<dict/>");
            return true;
        }
        // Keys and values go on one stack shared by every level (indices, as
        // the levels below may move it), taken off again on the way out.
        const size_t at = fEntries.size();
        fEntries.resize(at + 2 * count);
        CFDictionaryGetKeysAndValues(dict, fEntries.data() + at, fEntries.data() + at + count);
        Line(depth, "<dict>");
        bool written = true;
        for (size_t i = 0; written && i < count; ++i) {
            const void *key = fEntries[at + i];
            written = key != nullptr && CFGetTypeID(key) == kTypeString && Text("key", static_cast<CFStringRef>(key), depth + 1) &&
                      Value(fEntries[at + count + i], depth + 1);
        }
        fEntries.resize(at);
        if (written) Line(depth, "</dict>");
        return written;
    }

    Output fOut;
    std::vector<const void *> fEntries;
};

}  // namespace

CFDataRef WriteXML(CFPropertyListRef propertyList) {
    Writer w;
    if (!w.Write(propertyList)) return nullptr;
    return MakeData(w.Take());
}

bool CanWriteXML(CFPropertyListRef propertyList) { return Writer().Write(propertyList); }

}  // namespace cf::plist
