// The registry's requests: matching, entries, children, properties, and
// configuration messages set on the user-client service.
#include "MachineState.h"

namespace CantorEmulator {

// Answers clients' questions about the registry and takes their configuration messages. Replies
// that list entries are built by Listed, which pairs ids with class chains. Entry info and
// configuration messages also look up gone entries that are still kept, while children and
// properties are read from live ones only.
EntryListReply Machine::Listed(std::vector<std::uint64_t> entries) const {
    EntryListReply reply;
    reply.classes.reserve(entries.size());
    for (auto id : entries) {
        const auto *entry = fRegistry.Find(id);
        // An id the registry no longer knows gets an empty chain and is not skipped, so that
        // classes[i] always belongs to entries[i].
        reply.classes.push_back(EntryClasses{entry ? entry->classChain : std::vector<std::string>{}});
    }
    reply.entries = std::move(entries);
    return reply;
}

CANTOR_SERVE(MatchServicesRequest) { return Listed(fRegistry.Matching(request.className)); }

CANTOR_SERVE(GetEntryInfoRequest) {
    EntryInfoReply reply;
    // A gone entry still answers its class, parent and device with alive false; an unknown id
    // leaves the reply at its defaults.
    if (const auto *entry = fRegistry.Find(request.entry)) {
        reply.alive = entry->alive;
        reply.className = entry->ClassName();
        reply.classChain = entry->classChain;
        reply.name = entry->ClassName();
        reply.parent = entry->parent;
        reply.device = entry->device;
    }
    return reply;
}

CANTOR_SERVE(GetChildrenRequest) {
    const auto *entry = fRegistry.FindLive(request.entry);
    return Listed(entry ? entry->children : std::vector<std::uint64_t>{});
}

CANTOR_SERVE(GetDescendantsRequest) { return Listed(fRegistry.Descendants(request.entry)); }

CANTOR_SERVE(GetPropertyRequest) {
    PropertyReply reply;
    // A missing entry and a missing key look the same to the client: found stays at its default.
    if (const auto *entry = fRegistry.FindLive(request.entry))
        if (const auto *value = entry->properties.Find(request.key)) {
            reply.found = true;
            reply.value = *value;
        }
    return reply;
}

CANTOR_SERVE(GetPropertiesRequest) {
    PropertyReply reply;
    if (const auto *entry = fRegistry.FindLive(request.entry)) {
        reply.found = true;
        reply.value = entry->properties;
    }
    return reply;
}

CANTOR_SERVE(SetPropertiesRequest) {
    const auto *entry = fRegistry.Find(request.entry);
    // An entry that existed but is no longer kept answers kNoDevice, an id that was never given
    // out kBadArgument. Neither is logged, as there is no entry to take the device id from.
    if (!entry) return ResultReply{fRegistry.Removed(request.entry) ? R::kNoDevice : R::kBadArgument};
    // The first check that fails decides the result: a non-dictionary sent to an entry of another
    // class answers kUnsupported, not kBadArgument.
    std::int32_t result = R::kSuccess;
    if (!entry->alive)
        result = R::kNoDevice;
    else if (entry->ClassName() != kUserClientClass)
        result = R::kUnsupported;
    else if (!MayUseMixer(session, entry->device))
        result = R::kNotPrivileged;
    else if (request.properties.kind != PropertyValue::Kind::Dictionary)
        result = R::kBadArgument;
    // Refused messages are logged as well as accepted ones. The log line is all an accepted
    // message leaves here; the entry's own properties do not change.
    Log(entry->device, "set-properties entry=" + std::to_string(request.entry) +
                           " properties=" + request.properties.Describe(kMaxLoggedTextBytes) +
                           " result=" + ResultText(result) +
                           " pid=" + std::to_string(session.pid));
    return ResultReply{result};
}

// Takes fMutex itself, so it must not be called by code that already holds it: the mutex is not
// recursive.
std::string Machine::Tree() const {
    // As with the log: only a copy is taken under the lock, and the text is
    // made outside it, so a large registry holds up no other client.
    Registry live;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        live = fRegistry.LiveCopy();
    }
    return live.Describe();
}

}  // namespace CantorEmulator
