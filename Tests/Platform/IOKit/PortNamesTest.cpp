// The per-process name table: same identity, same name; user references add
// up and the name goes with the last one; names are never reused.
#include <gtest/gtest.h>

#include "Client/PortNames.h"

using IOKitClient::PortNames;
using IOKitClient::PortObject;

namespace {

// Checks the table that maps port objects to names and counts their user references. Thing is a
// minimal object whose identity key the test chooses and which bumps a counter when its last
// reference goes. The tests insert Things into a local table, change the counts with ModRefs or
// Destroy, and compare names, counts and that counter.
class Thing : public PortObject {
public:
    Thing(std::string key, int *gone) : PortObject(Kind::RegistryEntry), fKey(std::move(key)), fGone(gone) {}
    std::string IdentityKey() const override { return fKey; }
    void LastReferenceGone() override { ++*fGone; }

private:
    std::string fKey;
    // Points at the test's own counter, which several Things share; it counts ended names, not
    // destroyed objects.
    int *fGone;
};

TEST(IOKitPortNames, SameIdentityGetsSameNameAndReferencesAddUp) {
    PortNames names;
    int gone = 0;
    mach_port_name_t first = names.Insert(std::make_shared<Thing>("entry:1", &gone));
    // A distinct object with an equal key: the table must go by the key, not the pointer, and add
    // a reference to the existing name.
    mach_port_name_t second = names.Insert(std::make_shared<Thing>("entry:1", &gone));
    mach_port_name_t other = names.Insert(std::make_shared<Thing>("entry:2", &gone));
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    mach_port_urefs_t refs = 0;
    ASSERT_EQ(names.GetRefs(first, &refs), KERN_SUCCESS);
    EXPECT_EQ(refs, 2u);

    // Traced: two inserts give 2, this leaves 1 with the object alive, and the next leaves 0 and
    // ends it.
    EXPECT_EQ(names.ModRefs(first, -1), KERN_SUCCESS);
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(names.ModRefs(first, -1), KERN_SUCCESS);
    EXPECT_EQ(gone, 1) << "the last reference ends the object once";
    EXPECT_EQ(names.GetRefs(first, &refs), KERN_INVALID_NAME);
    EXPECT_EQ(names.ModRefs(first, -1), KERN_INVALID_NAME);
}

TEST(IOKitPortNames, NamesAreNotReusedAndObjectsWithoutIdentityAreAlwaysNew) {
    PortNames names;
    int gone = 0;
    mach_port_name_t a = names.Insert(std::make_shared<Thing>("", &gone));
    mach_port_name_t b = names.Insert(std::make_shared<Thing>("", &gone));
    EXPECT_NE(a, b);
    // Drops the single reference, so this name is free when the next insert picks one.
    names.ModRefs(a, -1);
    mach_port_name_t c = names.Insert(std::make_shared<Thing>("entry:9", &gone));
    EXPECT_NE(c, a);
    // An identity that came back after its name went gets a fresh name.
    names.ModRefs(c, -1);
    EXPECT_NE(names.Insert(std::make_shared<Thing>("entry:9", &gone)), c);
}

TEST(IOKitPortNames, RejectsCountsBelowZeroAndDestroyDropsEveryReference) {
    PortNames names;
    int gone = 0;
    mach_port_name_t name = names.Insert(std::make_shared<Thing>("x", &gone));
    // One reference is held, so -2 would leave -1 and is refused.
    EXPECT_EQ(names.ModRefs(name, -2), KERN_INVALID_VALUE);
    names.ModRefs(name, +3);
    // The count is 1 + 3 = 4 here, yet the object is told once, not four times.
    EXPECT_EQ(names.Destroy(name), KERN_SUCCESS);
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(names.Count(), 0u);
}

}  // namespace
