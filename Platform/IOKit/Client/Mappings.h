// Queue memory this process mapped from connections, by address. A mapping
// stays valid after its connection is closed, until IOConnectUnmapMemory.
#pragma once
#include <IOKit/IOKitLib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace IOKitClient {

class Link;

struct Mapping {
    io_connect_t connectionName = 0;
    std::uint64_t connectionId = 0;
    std::uint32_t memoryType = 0;
    std::size_t size = 0;
    std::shared_ptr<Link> link;
};

class Mappings {
public:
    static Mappings &Shared();
    void Add(const void *address, Mapping mapping);
    // Removes and answers the mapping made by that connection at the address.
    bool Take(const void *address, io_connect_t connectionName, std::uint32_t memoryType, Mapping &mapping);
    // The size of the mapping that contains the address, 0 when none does.
    std::size_t SizeOf(const void *address) const;

private:
    mutable std::mutex fMutex;
    std::map<std::uintptr_t, Mapping> fByAddress;
};

}  // namespace IOKitClient
