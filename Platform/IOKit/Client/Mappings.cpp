/*
 * Keeps a process-wide, mutex-guarded table of mapped memory, ordered by start address so that
 * SizeOf can search by range. The shared table is never destroyed, so it stays usable during
 * process exit.
 */
#include "Mappings.h"

namespace IOKitClient {

Mappings &Mappings::Shared() {
    static Mappings *mappings = new Mappings;
    return *mappings;
}

void Mappings::Add(const void *address, Mapping mapping) {
    std::lock_guard<std::mutex> lock(fMutex);
    fByAddress[reinterpret_cast<std::uintptr_t>(address)] = std::move(mapping);
}

bool Mappings::Take(const void *address, io_connect_t connectionName, std::uint32_t memoryType, Mapping &mapping) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto found = fByAddress.find(reinterpret_cast<std::uintptr_t>(address));
    // Address, connection and memory type must all match; otherwise the entry stays in place.
    if (found == fByAddress.end() || found->second.connectionName != connectionName || found->second.memoryType != memoryType)
        return false;
    mapping = std::move(found->second);
    fByAddress.erase(found);
    return true;
}

std::size_t Mappings::SizeOf(const void *address) const {
    auto at = reinterpret_cast<std::uintptr_t>(address);
    std::lock_guard<std::mutex> lock(fMutex);
    // upper_bound finds the first mapping that starts after the address, so the one before it is
    // the only candidate. With a mapping at 0x1000 of size 0x4000, 0x1000 answers 0x4000, while
    // 0x2000 answers 0.
    auto found = fByAddress.upper_bound(at);
    if (found == fByAddress.begin()) return 0;
    --found;
    if (at - found->first >= found->second.size) return 0;
    // Only a queue that starts where the mapping starts has the whole size.
    return at == found->first ? found->second.size : 0;
}

}  // namespace IOKitClient
