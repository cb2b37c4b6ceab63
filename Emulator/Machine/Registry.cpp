/*
 * Keeps a tree of entries in one map keyed by id; parents and children refer to each other by id.
 * Removing a subtree leaves its entries behind as markers without properties or children, which
 * Find still answers while FindLive treats them as absent. Walks go through FindLive, so matching,
 * copying and printing see live entries only. The oldest markers are erased as new ones come in.
 */
#include "Registry.h"

#include <algorithm>

#include "EmulatorProtocol.h"

namespace CantorEmulator {

bool RegistryEntry::ConformsTo(const std::string &className) const {
    return std::find(classChain.begin(), classChain.end(), className) != classChain.end();
}

Registry::Registry() {
    RegistryEntry root;
    root.id = kRootEntry;
    root.classChain = {"IORegistryEntry"};
    root.properties.Set("IOClass", PropertyValue::String("IORegistryEntry"));
    fEntries.emplace(kRootEntry, std::move(root));
}

// Map nodes do not move, so the returned reference holds while other entries are added. Under a
// parent that is not live the entry is stored but linked nowhere, so no walk from the root reaches
// it.
RegistryEntry &Registry::Add(std::uint64_t parent, std::uint64_t device, std::vector<std::string> classChain) {
    classChain.push_back("IOService");
    classChain.push_back("IORegistryEntry");
    RegistryEntry entry;
    entry.id = fNextId++;
    entry.parent = parent;
    entry.device = device;
    entry.classChain = std::move(classChain);
    entry.properties.Set("IOClass", PropertyValue::String(entry.ClassName()));
    auto id = entry.id;
    if (auto *p = FindLive(parent)) p->children.push_back(id);
    return fEntries.emplace(id, std::move(entry)).first->second;
}

std::vector<std::uint64_t> Registry::Remove(std::uint64_t id) {
    std::vector<std::uint64_t> removed;
    if (!FindLive(id) || id == kRootEntry) return removed;
    removed.push_back(id);
    // The subtree must be gathered before anything is marked gone, because Walk stops at an entry
    // that is not live.
    Walk(id, removed);
    if (auto *p = FindLive(fEntries[id].parent)) std::erase(p->children, id);
    // Makes room first: with 4090 kept and 10 arriving, 4100 is over 4096, so the 4 oldest go.
    while (!fGone.empty() && fGone.size() + removed.size() > kMaxGoneEntries) {
        fEntries.erase(fGone.front());
        fGone.pop_front();
    }
    for (auto gone : removed) {
        auto &entry = fEntries[gone];
        entry.alive = false;
        entry.properties = PropertyValue::Dict();
        entry.children = {};
        fGone.push_back(gone);
    }
    return removed;
}

const RegistryEntry *Registry::Find(std::uint64_t id) const {
    auto it = fEntries.find(id);
    return it == fEntries.end() ? nullptr : &it->second;
}

bool Registry::Removed(std::uint64_t id) const {
    // Ids are never reused: one below the next id that is not live was removed.
    return id > kRootEntry && id < fNextId && !FindLive(id);
}

RegistryEntry *Registry::FindLive(std::uint64_t id) {
    auto it = fEntries.find(id);
    return (it == fEntries.end() || !it->second.alive) ? nullptr : &it->second;
}

const RegistryEntry *Registry::FindLive(std::uint64_t id) const {
    auto it = fEntries.find(id);
    return (it == fEntries.end() || !it->second.alive) ? nullptr : &it->second;
}

// Leaves out the starting entry itself; callers that want it put it in the list first.
void Registry::Walk(std::uint64_t id, std::vector<std::uint64_t> &out) const {
    const auto *entry = FindLive(id);
    if (!entry) return;
    for (auto child : entry->children) {
        out.push_back(child);
        Walk(child, out);
    }
}

std::vector<std::uint64_t> Registry::Descendants(std::uint64_t id) const {
    std::vector<std::uint64_t> out;
    Walk(id, out);
    return out;
}

Registry Registry::LiveCopy() const {
    Registry copy;
    copy.fNextId = fNextId;
    std::vector<std::uint64_t> ids{kRootEntry};
    Walk(kRootEntry, ids);
    // The copy's constructor has already made a bare root, which a plain emplace would leave in
    // place without children.
    for (auto id : ids) copy.fEntries.insert_or_assign(id, fEntries.at(id));
    return copy;
}

std::vector<std::uint64_t> Registry::Matching(const std::string &className) const {
    std::vector<std::uint64_t> out;
    if (className.empty()) return out;
    // The root's chain holds IORegistryEntry alone, so it matches that name but not IOService.
    std::vector<std::uint64_t> all{kRootEntry};
    Walk(kRootEntry, all);
    for (auto id : all)
        if (FindLive(id)->ConformsTo(className)) out.push_back(id);
    return out;
}

// The id must be live, as the lookup is not checked for null; ids taken from a live entry's
// children are, since Remove unlinks what it takes out.
void Registry::DescribeEntry(std::uint64_t id, int depth, std::string &out) const {
    const auto *entry = FindLive(id);
    std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    out += indent + entry->ClassName() + " id=" + std::to_string(id) + " device=" + std::to_string(entry->device);
    if (entry->classChain.size() > 1) {
        out += " conforms=";
        for (std::size_t i = 1; i < entry->classChain.size(); ++i) out += (i > 1 ? "," : "") + entry->classChain[i];
    }
    out += "\n";
    for (const auto &property : entry->properties.entries)
        out += indent + "    \"" + property.first + "\" = " + property.second.Describe() + "\n";
    for (auto child : entry->children) DescribeEntry(child, depth + 1, out);
}

std::string Registry::Describe() const {
    std::string out;
    for (auto child : FindLive(kRootEntry)->children) DescribeEntry(child, 0, out);
    return out;
}

}  // namespace CantorEmulator
