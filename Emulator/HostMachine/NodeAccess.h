// Who may use a device on the host machine follows its device nodes: an
// account that may open the card's control device for reading and writing
// may use the mixer. The check reads the node's owner, mode and access ACL
// (as udev's seat rules leave them) for the peer the kernel vouches for.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace CantorHostMachine {

struct PeerIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// The peer of a connected UNIX socket (SO_PEERCRED, SO_PEERGROUPS).
std::optional<PeerIdentity> PeerOfSocket(int socket);

// Whether the peer may open `node` for reading and writing; root always may.
// False when the node cannot be examined.
bool MayReadAndWrite(const std::string &node, const PeerIdentity &peer);

}  // namespace CantorHostMachine
