// The emulated IOService plane: entries with class chains, properties,
// parents and children. Not thread-safe: the Machine guards it.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "PropertyValue.h"

namespace CantorEmulator {

struct RegistryEntry {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::uint64_t device = 0;  // control-command device id; 0 for the root
    std::vector<std::uint64_t> children;
    std::vector<std::string> classChain;  // most derived first, ends in IORegistryEntry
    PropertyValue properties = PropertyValue::Dict();
    bool alive = true;

    const std::string &ClassName() const { return classChain.front(); }
    bool ConformsTo(const std::string &className) const;
};

class Registry {
public:
    Registry();

    // Adds a live entry below `parent`; "IOClass" is set to the class name.
    // The chain gets "IOService" and "IORegistryEntry" appended.
    RegistryEntry &Add(std::uint64_t parent, std::uint64_t device, std::vector<std::string> classChain);

    // Marks an entry and everything below it gone and detaches it from its
    // parent; answers the removed ids, pre-order. A gone entry keeps its
    // class chain, parent and device (a client may still ask what it was)
    // but not its properties or children, and only the newest
    // kMaxGoneEntries are kept at all: devices come and go for as long as
    // the machine runs.
    std::vector<std::uint64_t> Remove(std::uint64_t id);
    static constexpr std::size_t kMaxGoneEntries = 4096;

    const RegistryEntry *Find(std::uint64_t id) const;  // live or gone (and still kept)
    // Whether the entry existed and is gone, kept or not.
    bool Removed(std::uint64_t id) const;
    RegistryEntry *FindLive(std::uint64_t id);
    const RegistryEntry *FindLive(std::uint64_t id) const;

    std::vector<std::uint64_t> Descendants(std::uint64_t id) const;  // pre-order, live only
    std::vector<std::uint64_t> Matching(const std::string &className) const;

    // The tree below the root, as `cantor-emulator tree` prints it.
    std::string Describe() const;
    // The root and the live entries below it (all Describe needs).
    Registry LiveCopy() const;

private:
    void Walk(std::uint64_t id, std::vector<std::uint64_t> &out) const;
    void DescribeEntry(std::uint64_t id, int depth, std::string &out) const;
    std::map<std::uint64_t, RegistryEntry> fEntries;
    std::deque<std::uint64_t> fGone;  // the kept gone entries, oldest first
    std::uint64_t fNextId = 2;
};

}  // namespace CantorEmulator
