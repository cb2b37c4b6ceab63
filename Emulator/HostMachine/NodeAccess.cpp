/*
 * Decides whether the process at the other end of a socket may open a device node for reading and
 * writing, by weighing the node's permissions against that process's ids instead of opening the
 * node. PeerOfSocket gets the ids from the kernel; MayReadAndWrite examines the node and passes
 * both to ByAcl when an access ACL was read, otherwise to ByMode. Either way, read and write must
 * be granted together.
 */
#include "NodeAccess.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace CantorHostMachine {

namespace {

// The kernel's layout of "system.posix_acl_access".
constexpr std::uint32_t kAclVersion = 2;
enum AclTag : std::uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
// Eight bytes without padding, matching one entry of the attribute, so AccessAcl can copy the
// entries in as a block.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};
constexpr unsigned kReadWrite = 6;

bool InGroup(const PeerIdentity &peer, gid_t gid) {
    return peer.gid == gid || std::find(peer.groups.begin(), peer.groups.end(), gid) != peer.groups.end();
}

bool Grants(unsigned perm) { return (perm & kReadWrite) == kReadWrite; }

// The first class that matches decides alone. With mode 0466 the owner is refused (4 lacks write)
// although group and others hold 6.
bool ByMode(const struct stat &info, const PeerIdentity &peer) {
    if (peer.uid == info.st_uid) return Grants((info.st_mode >> 6) & 7);
    if (InGroup(peer, info.st_gid)) return Grants((info.st_mode >> 3) & 7);
    return Grants(info.st_mode & 7);
}

// The POSIX access check over the ACL's entries.
bool ByAcl(const std::vector<AclEntry> &entries, const struct stat &info, const PeerIdentity &peer) {
    // Without a mask entry, 7 leaves permissions unchanged. A named user with 6 under a mask of 4
    // is left with 4 and refused.
    unsigned mask = 7;
    for (const auto &e : entries)
        if (e.tag == kMask) mask = e.perm;
    for (const auto &e : entries)
        if (e.tag == kUserObj && peer.uid == info.st_uid) return Grants(e.perm);
    for (const auto &e : entries)
        if (e.tag == kUser && e.id == peer.uid) return Grants(e.perm & mask);
    // One granting group is enough, but a match that grants nothing still keeps the peer from
    // falling through to the entry for others.
    bool groupMatched = false;
    for (const auto &e : entries) {
        bool matches = (e.tag == kGroupObj && InGroup(peer, info.st_gid)) || (e.tag == kGroup && InGroup(peer, e.id));
        if (!matches) continue;
        groupMatched = true;
        if (Grants(e.perm & mask)) return true;
    }
    if (groupMatched) return false;
    for (const auto &e : entries)
        if (e.tag == kOther) return Grants(e.perm);
    return false;
}

std::optional<std::vector<AclEntry>> AccessAcl(const std::string &node) {
    std::uint8_t buffer[4 + 64 * sizeof(AclEntry)];
    ssize_t size = getxattr(node.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
    if (size < 4) return std::nullopt;
    std::uint32_t version = 0;
    std::memcpy(&version, buffer, 4);
    if (version != kAclVersion || (size - 4) % sizeof(AclEntry) != 0) return std::nullopt;
    std::vector<AclEntry> entries((size - 4) / sizeof(AclEntry));
    std::memcpy(entries.data(), buffer + 4, entries.size() * sizeof(AclEntry));
    return entries;
}

}  // namespace

std::optional<PeerIdentity> PeerOfSocket(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    PeerIdentity peer{credentials.uid, credentials.gid, {}};
    std::vector<gid_t> groups(64);
    for (;;) {
        length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            break;
        }
        // ERANGE means the list did not fit, and the kernel has then stored the needed size in
        // length: 100 groups give 400 bytes, so the retry has room for 101.
        if (errno != ERANGE || groups.size() > 65536) return std::nullopt;
        groups.resize(length / sizeof(gid_t) + 1);
    }
    peer.groups = std::move(groups);
    return peer;
}

bool MayReadAndWrite(const std::string &node, const PeerIdentity &peer) {
    if (peer.uid == 0) return true;
    struct stat info {};
    if (stat(node.c_str(), &info) != 0) return false;
    if (auto acl = AccessAcl(node)) return ByAcl(*acl, info, peer);
    return ByMode(info, peer);
}

}  // namespace CantorHostMachine
