// The File Manager calls the tool's installation uses.
#include <Carbon/Carbon.h>
#include <Clock/PlatformClock.h>

#include "../../Shared/Uninstallers/MoreIsBetter/KitTestSupport.h"

#include <gtest/gtest.h>

using namespace KitTest;

namespace {

// The calls take a name as a count and UTF-16 units, without a closing zero; the vector supplies
// both.
std::vector<UniChar> Units(const std::u16string &text) { return std::vector<UniChar>(text.begin(), text.end()); }

// Each test works inside its own temporary folder, with `fParent` referring to it. If that
// reference cannot be made, the fatal failure in SetUp keeps the test body from running.
class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(FSPathMakeRef((const UInt8 *)fDir.path().c_str(), &fParent, nullptr), 0); }
    TempDir fDir;
    FSRef fParent;
};

TEST_F(FileManagerTest, NamesAreLookedUpCreatedAndRefusedWhenInvalid) {
    auto name = Units(u"Velto \u00e9t\u00e9");
    FSRef ref;
    EXPECT_EQ(FSMakeFSRefUnicode(&fParent, name.size(), name.data(), kTextEncodingUnknown, &ref), fnfErr);
    ASSERT_EQ(FSCreateDirectoryUnicode(&fParent, name.size(), name.data(), kFSCatInfoNone, nullptr, &ref, nullptr, nullptr), 0);
    // The name goes to disk as UTF-8: the single unit U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(std::string(ref.path), fDir / "Velto \xc3\xa9t\xc3\xa9");
    FSRef again;
    EXPECT_EQ(FSMakeFSRefUnicode(&fParent, name.size(), name.data(), kTextEncodingUnknown, &again), 0);
    EXPECT_EQ(FSCreateDirectoryUnicode(&fParent, name.size(), name.data(), kFSCatInfoNone, nullptr, &again, nullptr, nullptr), dupFNErr);
    // Each is refused before any lookup, hence bdNamErr and not fnfErr. The slash and the dot
    // names would lead to other folders, 256 characters are one more than a Linux file name may
    // have, and half a surrogate pair has no UTF-8 form.
    for (const std::u16string &bad : {std::u16string(u"a/b"), std::u16string(u".."), std::u16string(u"."), std::u16string(256, u'x'),
                                      std::u16string(1, (char16_t)0xD800)}) {
        auto units = Units(bad);
        EXPECT_EQ(FSMakeFSRefUnicode(&fParent, units.size(), units.data(), kTextEncodingUnknown, &ref), bdNamErr);
    }
}

TEST_F(FileManagerTest, FilesAreCreatedOnceAndDeletedAndFullFoldersStay) {
    auto name = Units(u"probe");
    FSRef file;
    ASSERT_EQ(FSCreateFileUnicode(&fParent, name.size(), name.data(), kFSCatInfoNone, nullptr, &file, nullptr), 0);
    EXPECT_EQ(FSCreateFileUnicode(&fParent, name.size(), name.data(), kFSCatInfoNone, nullptr, &file, nullptr), dupFNErr);
    auto folderName = Units(u"full");
    FSRef folder;
    ASSERT_EQ(FSCreateDirectoryUnicode(&fParent, folderName.size(), folderName.data(), kFSCatInfoNone, nullptr, &folder, nullptr, nullptr), 0);
    FSRef inside;
    ASSERT_EQ(FSCreateFileUnicode(&folder, name.size(), name.data(), kFSCatInfoNone, nullptr, &inside, nullptr), 0);
    // Deletion does not descend: a folder with an entry stays, and the same reference works once
    // the entry is gone.
    EXPECT_EQ(FSDeleteObject(&folder), fBsyErr);
    EXPECT_EQ(FSDeleteObject(&inside), 0);
    EXPECT_EQ(FSDeleteObject(&folder), 0);
    EXPECT_EQ(FSDeleteObject(&file), 0);
    // The reference outlives its file, so a second deletion finds nothing at the path.
    EXPECT_EQ(FSDeleteObject(&file), fnfErr);
}

TEST_F(FileManagerTest, PermissionsAreReadAndWritten) {
    auto name = Units(u"probe");
    FSRef file;
    ASSERT_EQ(FSCreateFileUnicode(&fParent, name.size(), name.data(), kFSCatInfoNone, nullptr, &file, nullptr), 0);
    FSCatalogInfo info;
    ASSERT_EQ(FSGetCatalogInfo(&file, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr), 0);
    // A view into `info`, not a copy: the mode changed through it is what FSSetCatalogInfo reads
    // below, with the owner and group left as they were read.
    FSPermissionInfo *permissions = (FSPermissionInfo *)info.permissions;
    EXPECT_EQ(permissions->userID, getuid());
    EXPECT_EQ(permissions->groupID, getgid());
    EXPECT_TRUE(S_ISREG(permissions->mode));
    permissions->mode = S_IFREG | 0600;
    ASSERT_EQ(FSSetCatalogInfo(&file, kFSCatInfoPermissions, &info), 0);
    struct stat sb;
    // Asks the system directly, so the check does not rest on the File Manager's own reading. The
    // mask drops the file type bits.
    ASSERT_EQ(stat(file.path, &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

TEST(UpTimeTest, ComesFromThePlatformClock) {
    Platform::ManualClock clock;
    Platform::ScopedClock installed(clock);
    // Moves the manual clock on without really waiting. The nanosecond count is split at 32 bits:
    // 0x123456789ABC gives 0x1234 in `hi` and 0x56789ABC in `lo`.
    clock.SleepFor(std::chrono::nanoseconds(0x123456789ABCull));
    AbsoluteTime now = UpTime();
    EXPECT_EQ(now.hi, 0x1234u);
    EXPECT_EQ(now.lo, 0x56789ABCu);
}

}  // namespace
