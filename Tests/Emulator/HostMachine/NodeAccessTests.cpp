/*
 * Checks who may read and write a device node, and how the account asking is found from its
 * socket. A temporary file plays the node: the tests give it an owner, a mode and, in one test, an
 * ACL, then ask MayReadAndWrite about made-up peers. A peer is only a uid, a gid and supplementary
 * groups, so these accounts need not exist. Changing the node's owner takes root, so both node
 * tests skip without it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "NodeAccess.h"

using namespace CantorHostMachine;

namespace {

class NodeAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cantor-node-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        fNode = pattern;
    }
    void TearDown() override { unlink(fNode.c_str()); }
    void Own(uid_t uid, gid_t gid, mode_t mode) {
        ASSERT_EQ(chown(fNode.c_str(), uid, gid), 0) << "needs root";
        ASSERT_EQ(chmod(fNode.c_str(), mode), 0);
    }
    // An access ACL as udev's seat rules add one: user UID may read and write.
    bool AddUserAcl(uid_t uid, unsigned mask) {
        // The entries go from the lowest tag to the highest, as the kernel demands. Permission 6
        // is read (4) plus write (2). Only the entry for a named user carries a real id; the
        // others hold ~0u.
        struct Entry {
            std::uint16_t tag, perm;
            std::uint32_t id;
        } entries[] = {{0x01, 6, ~0u}, {0x02, 6, uid}, {0x04, 6, ~0u}, {0x10, static_cast<std::uint16_t>(mask), ~0u}, {0x20, 0, ~0u}};
        // Four bytes of version, then five entries of 8 bytes (2 + 2 + 4) without padding: 44
        // bytes in all.
        std::uint8_t buffer[4 + sizeof entries];
        std::uint32_t version = 2;
        std::memcpy(buffer, &version, 4);
        std::memcpy(buffer + 4, entries, sizeof entries);
        // False when the file system refuses ACLs, which the caller turns into a skip.
        return setxattr(fNode.c_str(), "system.posix_acl_access", buffer, sizeof buffer, 0) == 0;
    }
    static PeerIdentity Peer(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) { return {uid, gid, std::move(groups)}; }

    std::string fNode;
};

}  // namespace

TEST_F(NodeAccessTest, OwnerGroupAndOthersAsTheModeSays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the node away";
    Own(1000, 12345, 0660);
    EXPECT_TRUE(MayReadAndWrite(fNode, Peer(0, 0)));
    EXPECT_TRUE(MayReadAndWrite(fNode, Peer(1000, 1000)));
    EXPECT_TRUE(MayReadAndWrite(fNode, Peer(1001, 1001, {12345})));
    EXPECT_TRUE(MayReadAndWrite(fNode, Peer(1001, 12345)));
    // Neither the uid, the gid nor group 100 matches the node, so the bits for others decide, and
    // in 0660 they are 0.
    EXPECT_FALSE(MayReadAndWrite(fNode, Peer(1001, 1001, {100})));
    Own(1000, 12345, 0640);
    // The group's bits are 4 here: reading alone is not enough.
    EXPECT_FALSE(MayReadAndWrite(fNode, Peer(1001, 12345)));
    Own(1000, 12345, 0666);
    EXPECT_TRUE(MayReadAndWrite(fNode, Peer(65534, 65534)));
    Own(1000, 12345, 0066);  // the owner's own bits count for the owner
    EXPECT_FALSE(MayReadAndWrite(fNode, Peer(1000, 12345)));
    EXPECT_FALSE(MayReadAndWrite(fNode + ".missing", Peer(1000, 1000)));
    // Root is allowed even where there is no node, while any other peer is refused, as the line
    // above shows for uid 1000.
    EXPECT_TRUE(MayReadAndWrite(fNode + ".missing", Peer(0, 0)));
}

TEST_F(NodeAccessTest, TheSeatsAclGrantsItsUserWithinTheMask) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the node away";
    Own(0, 12345, 0660);
    if (!AddUserAcl(1000, 6)) GTEST_SKIP() << "no ACLs on /tmp here: " << std::strerror(errno);
    EXPECT_TRUE(MayReadAndWrite(fNode, Peer(1000, 1000)));
    // No entry names uid 1001 and it is not in group 12345, so the entry for others (0) applies.
    EXPECT_FALSE(MayReadAndWrite(fNode, Peer(1001, 1001)));
    EXPECT_TRUE(MayReadAndWrite(fNode, Peer(1001, 1001, {12345})));
    ASSERT_TRUE(AddUserAcl(1000, 4));  // the mask takes the write away
    EXPECT_FALSE(MayReadAndWrite(fNode, Peer(1000, 1000)));
    // The mask limits the owning group as well: 6 & 4 leaves 4, which is read only.
    EXPECT_FALSE(MayReadAndWrite(fNode, Peer(1001, 1001, {12345})));
}

// Both ends of the pair belong to this process, so the expected peer is the test's own effective
// uid and gid.
TEST(PeerOfSocket, IsTheAccountAtTheOtherEnd) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto peer = PeerOfSocket(pair[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, geteuid());
    EXPECT_EQ(peer->gid, getegid());
    // With size 0, getgroups only returns the count, which sizes the vector for the second call to
    // fill.
    std::vector<gid_t> groups(getgroups(0, nullptr));
    getgroups(static_cast<int>(groups.size()), groups.data());
    // The order of the groups is not part of the contract, so both lists are sorted before they
    // are compared.
    std::sort(groups.begin(), groups.end());
    std::sort(peer->groups.begin(), peer->groups.end());
    EXPECT_EQ(peer->groups, groups);
    close(pair[0]);
    close(pair[1]);
    EXPECT_FALSE(PeerOfSocket(-1));
}
