/*
 * Turns a property list into readable text by looking at each value's Core Foundation type and
 * calling itself for the members of arrays and dictionaries. The indent passed down is the nesting
 * level, so members sit one level deeper than the bracket that closes them. Values are only
 * borrowed; the one object created here, a fallback description, is released again.
 */
#include "CantorDefaultsFormat.h"

#include <stdio.h>

#include <vector>

namespace {

// Escapes what would end or break up the quoted text, so a"b becomes "a\"b". Other bytes pass
// unchanged, which keeps UTF-8 sequences whole.
std::string Quoted(const std::string &text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\t': quoted += "\\t"; break;
            default: quoted += c;
        }
    }
    return quoted + "\"";
}

std::string Indent(int level) {
    return std::string(4 * level, ' ');
}

// Integers are printed exactly; floating-point values, and integers that do not fit long long, go
// through double. Seventeen significant digits are enough to get the same double back, at the
// price of 0.1 showing as 0.10000000000000001.
std::string Number(CFNumberRef number) {
    char text[64];
    long long integer = 0;
    double real = 0;
    if (!CFNumberIsFloatType(number) && CFNumberGetValue(number, kCFNumberLongLongType, &integer)) {
        snprintf(text, sizeof(text), "%lld", integer);
    } else {
        CFNumberGetValue(number, kCFNumberDoubleType, &real);
        snprintf(text, sizeof(text), "%.17g", real);
    }
    return text;
}

std::string Data(CFDataRef data) {
    std::string text = "<";
    const UInt8 *bytes = CFDataGetBytePtr(data);
    for (CFIndex i = 0; i < CFDataGetLength(data); i++) {
        char pair[3];
        snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        // A space goes before every fourth byte except the first, so the five bytes 1 to 5 print
        // as <01020304 05>.
        if (i > 0 && i % 4 == 0) text += ' ';
        text += pair;
    }
    return text + ">";
}

}  // namespace

std::string CantorDefaultsFormat(CFTypeRef value, int indent) {
    if (value == nullptr) return "(none)";
    CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) return Quoted(CFStringToStdString((CFStringRef)value));
    if (type == CFNumberGetTypeID()) return Number((CFNumberRef)value);
    if (type == CFBooleanGetTypeID()) return CFBooleanGetValue((CFBooleanRef)value) ? "1" : "0";
    if (type == CFDataGetTypeID()) return Data((CFDataRef)value);
    if (type == CFArrayGetTypeID()) {
        CFArrayRef array = (CFArrayRef)value;
        CFIndex count = CFArrayGetCount(array);
        if (count == 0) return "(\n" + Indent(indent) + ")";
        std::string text = "(\n";
        for (CFIndex i = 0; i < count; i++) {
            text += Indent(indent + 1) + CantorDefaultsFormat(CFArrayGetValueAtIndex(array, i), indent + 1);
            // The last element gets no comma, whereas dictionary entries each end in a semicolon.
            text += i + 1 < count ? ",\n" : "\n";
        }
        return text + Indent(indent) + ")";
    }
    if (type == CFDictionaryGetTypeID()) {
        CFDictionaryRef dictionary = (CFDictionaryRef)value;
        CFIndex count = CFDictionaryGetCount(dictionary);
        std::vector<const void *> keys(count), values(count);
        // Fills both vectors in matching order, so keys[i] belongs to values[i]. The order is the
        // dictionary's own and is not sorted.
        CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
        std::string text = "{\n";
        for (CFIndex i = 0; i < count; i++) {
            text += Indent(indent + 1) + CantorDefaultsFormat(keys[i], indent + 1) + " = " +
                    CantorDefaultsFormat(values[i], indent + 1) + ";\n";
        }
        return text + Indent(indent) + "}";
    }
    // Reached by types not handled above, such as dates. The Copy in the name means the caller
    // owns the description and must release it.
    CFStringRef description = CFCopyDescription(value);
    std::string text = description ? CFStringToStdString(description) : "(unknown)";
    if (description) CFRelease(description);
    return text;
}

std::string CantorDefaultsFormatValue(CFTypeRef value) {
    // Only a string at the top loses its quotes and escapes; strings inside an array or dictionary
    // keep them.
    if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) return CFStringToStdString((CFStringRef)value);
    return CantorDefaultsFormat(value);
}
