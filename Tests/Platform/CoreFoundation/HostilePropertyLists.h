// Property-list files an account could leave where a root reader reads them:
// the tests' table of hostile files, the fuzz seed corpus and the reader
// benchmarks are all made from this list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

// Assembles a binary property list ("bplist00") from encoded objects, which
// refer to each other with references of `refSize` bytes.
struct Binary {
    unsigned refSize = 1;
    std::vector<std::string> objects;

    static std::string BigEndian(uint64_t v, unsigned n) {
        std::string s(n, '\0');
        for (unsigned i = 0; i < n; ++i) s[n - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    }
    // A marker with its count, the count following as an integer from 15 up.
    static std::string Marker(unsigned kind, uint64_t count) {
        if (count < 15) return std::string(1, static_cast<char>((kind << 4) | count));
        std::string s(1, static_cast<char>((kind << 4) | 0x0F));
        if (count <= 0xFF) return s + '\x10' + BigEndian(count, 1);
        if (count <= 0xFFFF) return s + '\x11' + BigEndian(count, 2);
        if (count <= 0xFFFFFFFF) return s + '\x12' + BigEndian(count, 4);
        return s + '\x13' + BigEndian(count, 8);
    }
    std::string Ref(uint64_t index) const { return BigEndian(index, refSize); }
    std::string Array(const std::vector<uint64_t> &items) const {
        std::string s = Marker(0xA, items.size());
        for (auto i : items) s += Ref(i);
        return s;
    }
    std::string Dictionary(const std::vector<uint64_t> &keys, const std::vector<uint64_t> &values) const {
        std::string s = Marker(0xD, keys.size());
        for (auto i : keys) s += Ref(i);
        for (auto i : values) s += Ref(i);
        return s;
    }
    static std::string ASCII(const std::string &text) { return Marker(0x5, text.size()) + text; }
    static std::string UTF16(const std::u16string &text) {
        std::string s = Marker(0x6, text.size());
        for (char16_t c : text) s += BigEndian(c, 2);
        return s;
    }
    // A 16-byte integer: the high and low 64 bits.
    static std::string Integer128(uint64_t high, uint64_t low) { return "\x14" + BigEndian(high, 8) + BigEndian(low, 8); }

    uint64_t Add(std::string encoded) {
        objects.push_back(std::move(encoded));
        return objects.size() - 1;
    }
    std::string File(uint64_t top = 0) const {
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        for (auto &o : objects) {
            offsets.push_back(out.size());
            out += o;
        }
        uint64_t tableAt = out.size();
        unsigned offsetSize = tableAt <= 0xFF ? 1 : tableAt <= 0xFFFF ? 2 : tableAt <= 0xFFFFFFFF ? 4 : 8;
        for (auto at : offsets) out += BigEndian(at, offsetSize);
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize);
        out += BigEndian(objects.size(), 8) + BigEndian(top, 8) + BigEndian(tableAt, 8);
        return out;
    }
};

inline unsigned RefSizeFor(uint64_t objects) { return objects <= 0xFF ? 1 : objects <= 0xFFFF ? 2 : 4; }

// `levels` containers, each holding the next (the innermost one empty): the
// innermost lies at depth levels - 1.
inline std::string XMLNesting(unsigned levels, bool dictionaries = false, bool closed = true) {
    std::string open = dictionaries ? "<dict><key>k</key>" : "<array>", close = dictionaries ? "</dict>" : "</array>";
    std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (unsigned i = 0; i + 1 < levels; ++i) s += open;
    s += dictionaries ? "<dict/>" : "<array/>";
    if (closed)
        for (unsigned i = 0; i + 1 < levels; ++i) s += close;
    return s + (closed ? "</plist>" : "");
}

inline std::string XMLDictionary(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// Keys "K0", "K1", ..., each with the value true.
inline std::string XMLManyKeys(unsigned keys) {
    std::string body;
    for (unsigned i = 0; i < keys; ++i) body += "<key>K" + std::to_string(i) + "</key><true/>\n";
    return XMLDictionary(body);
}

// A chain of arrays, object i holding object i + 1; the innermost one is
// empty, or holds `leaf` one level further down.
inline std::string BinaryChain(unsigned levels, const std::string &leaf = "") {
    Binary b;
    b.refSize = RefSizeFor(levels + 1);
    for (unsigned i = 0; i + 1 < levels; ++i) b.Add(b.Array({i + 1}));
    if (leaf.empty()) {
        b.Add(b.Array({}));
    } else {
        b.Add(b.Array({levels}));
        b.Add(leaf);
    }
    return b.File();
}

// Object i is the array [i + 1, i + 1]: 2^levels nodes once expanded.
inline std::string BinaryDoubling(unsigned levels) {
    Binary b;
    for (unsigned i = 0; i < levels; ++i) b.Add(b.Array({i + 1, i + 1}));
    b.Add(Binary::ASCII("leaf"));
    return b.File();
}

// One array referring `count` times to one object.
inline std::string BinarySharedLeaf(unsigned count, const std::string &leaf) {
    Binary b;
    b.Add(b.Array(std::vector<uint64_t>(count, 1)));
    b.Add(leaf);
    return b.File();
}

inline std::string BinaryManyKeys(unsigned keys) {
    Binary b;
    b.refSize = RefSizeFor(uint64_t{keys} + 2);
    std::vector<uint64_t> k;
    b.Add("");
    uint64_t yes = b.Add("\x09");
    for (unsigned i = 0; i < keys; ++i) k.push_back(b.Add(Binary::ASCII("K" + std::to_string(i))));
    b.objects[0] = b.Dictionary(k, std::vector<uint64_t>(keys, yes));
    return b.File();
}

// A dictionary whose `count` keys all refer to one long key text.
inline std::string BinarySharedLongKey(unsigned count, unsigned keyLength) {
    Binary b;
    b.refSize = 2;
    b.Add(b.Dictionary(std::vector<uint64_t>(count, 1), std::vector<uint64_t>(count, 2)));
    b.Add(Binary::ASCII(std::string(keyLength, 'k')));
    b.Add("\x09");
    return b.File();
}

// The UTF-16 key holding U+0000 that once aborted the process.
inline std::string BinaryZeroInKey() {
    Binary b;
    b.Add(b.Dictionary({1}, {2}));
    b.Add(Binary::UTF16(std::u16string(u"b\0a", 3)));
    b.Add("\x10\x01");
    return b.File();
}

enum class Outcome { Refused, Read };

struct File {
    const char *name;
    std::string bytes;
    Outcome outcome;
};

// Each as read with every mutability option; Read means the same for all.
inline std::vector<File> Files() {
    std::vector<File> files = {
        // Ordinary settings files.
        {"xml-settings", XMLDictionary("<key>Input Gain</key><integer>16</integer>\n<key>Monitor Mix</key><integer>-656</integer>\n"
                                       "<key>Output Volume</key><integer>0</integer>\n"),
         Outcome::Read},
        {"bin-settings", BinaryManyKeys(3), Outcome::Read},
        // Nesting: the writer's limit is depth 512.
        {"xml-depth-512", XMLNesting(513), Outcome::Read},
        {"xml-depth-513", XMLNesting(514), Outcome::Refused},
        {"xml-dict-depth-513", XMLNesting(514, true), Outcome::Refused},
        {"xml-nesting-20000", XMLNesting(20000), Outcome::Refused},
        {"xml-nesting-20000-open", XMLNesting(20000, false, false), Outcome::Refused},
        {"xml-dict-nesting-20000", XMLNesting(20000, true), Outcome::Refused},
        {"xml-leaf-at-depth-513", XMLNesting(513).replace(XMLNesting(513).find("<array/>"), 8, "<array><true/></array>"), Outcome::Refused},
        {"bin-depth-512", BinaryChain(513), Outcome::Read},
        {"bin-leaf-at-depth-513", BinaryChain(513, "\x09"), Outcome::Refused},
        {"bin-depth-513", BinaryChain(514), Outcome::Refused},
        {"bin-chain-70000", BinaryChain(70000), Outcome::Refused},
        // Key text.
        {"bin-zero-in-utf16-key", BinaryZeroInKey(), Outcome::Refused},
        {"bin-zero-in-key-53-bytes",
         std::string("bplist00\xd1\x01\x02\x62\x00\x61\x00\x00\x10\x01\x08\x0b\x10\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00"
                     "\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x12", 53),
         Outcome::Refused},
        {"xml-zero-in-key", XMLDictionary("<key>a&#0;b</key><true/>"), Outcome::Refused},
        // Shared references.
        {"bin-doubling-20", BinaryDoubling(20), Outcome::Refused},
        {"bin-doubling-32", BinaryDoubling(32), Outcome::Refused},
        {"bin-shared-leaf-300000", BinarySharedLeaf(300000, Binary::ASCII("one")), Outcome::Read},
        {"bin-shared-long-key", BinarySharedLongKey(40000, 60000), Outcome::Refused},
        // Large dictionaries (each file below 1 MiB).
        {"xml-keys-40000", XMLManyKeys(40000), Outcome::Read},
        {"bin-keys-60000", BinaryManyKeys(60000), Outcome::Read},
        // Integers beyond 64 bits: read as what they are.
        {"xml-wide-integers", XMLDictionary("<key>Input Gain</key><integer>18446744073709551000</integer>\n"
                                            "<key>Monitor Mix</key><integer>99999999999999999999</integer>\n"),
         Outcome::Read},
        {"xml-integer-beyond-128-bits", XMLDictionary("<key>Input Gain</key><integer>999999999999999999999999999999999999999999</integer>\n"),
         Outcome::Refused},
    };
    Binary wide;
    wide.Add(wide.Dictionary({1, 2}, {3, 4}));
    wide.Add(Binary::ASCII("Input Gain"));
    wide.Add(Binary::ASCII("Monitor Mix"));
    wide.Add(Binary::Integer128(0, 18446744073709551000ULL));
    wide.Add(Binary::Integer128(5, 7766279631452241919ULL));  // 99999999999999999999
    files.push_back({"bin-wide-integers", wide.File(), Outcome::Read});

    // Damaged structure.
    Binary cycle;
    cycle.Add(cycle.Array({1}));
    cycle.Add(cycle.Array({0}));
    files.push_back({"bin-cycle", cycle.File(), Outcome::Refused});
    Binary self;
    self.Add(self.Dictionary({1}, {0}));
    self.Add(Binary::ASCII("k"));
    files.push_back({"bin-self-reference", self.File(), Outcome::Refused});
    Binary outside;
    outside.Add(outside.Array({7}));
    files.push_back({"bin-reference-outside", outside.File(), Outcome::Refused});
    Binary arrayKey;
    arrayKey.Add(arrayKey.Dictionary({1}, {1}));
    arrayKey.Add(arrayKey.Array({}));
    files.push_back({"bin-container-as-key", arrayKey.File(), Outcome::Refused});
    std::string counted = BinarySharedLeaf(2, "\x09");
    counted[counted.size() - 17] = '\x7f';  // an object count past the offset table
    files.push_back({"bin-count-beyond-table", counted, Outcome::Refused});
    Binary longArray;
    longArray.Add(Binary::Marker(0xA, 0xFFFFFFFFFFFFull));  // announces more references than the file holds
    files.push_back({"bin-count-beyond-file", longArray.File(), Outcome::Refused});
    std::string offset = BinarySharedLeaf(2, "\x09");
    offset[offset.size() - 32 - 1] = '\x7f';  // the leaf's offset points into the table
    files.push_back({"bin-offset-into-table", offset, Outcome::Refused});
    std::string table = "bplist00\x09" + std::string(500000, '\x08');  // 500,000 entries, all for one object
    table += std::string(6, '\0') + "\x01\x01" + Binary::BigEndian(500000, 8) + Binary::BigEndian(0, 8) + Binary::BigEndian(9, 8);
    files.push_back({"bin-table-beyond-objects", table, Outcome::Refused});
    files.push_back({"bin-truncated", BinaryManyKeys(3).substr(0, 40), Outcome::Refused});
    files.push_back({"xml-unclosed-comment", XMLDictionary("<!-- <key>a</key><true/>"), Outcome::Refused});
    files.push_back({"xml-unknown-entity", XMLDictionary("<key>a</key><string>&ent;</string>"), Outcome::Refused});
    return files;
}

// Shared text copied for every reference: read with immutable leaves (one
// shared object), refused when leaves must be mutable copies.
inline std::string BinarySharedLongText() { return BinarySharedLeaf(100000, Binary::ASCII(std::string(10000, 't'))); }

}  // namespace hostile
