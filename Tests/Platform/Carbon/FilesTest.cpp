/*
 * Checks that an installed function, not the disk, decides which bundles directly in
 * /System/Library/Extensions exist. The function notes each name it is asked about, which lets the
 * test see when it was not consulted.
 */
#include <Carbon/Carbon.h>
#include <Carbon/FilesKernelExtensions.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string gAsked;
Boolean OnlyTheCantorDriver(const char *bundleName) {
    gAsked = bundleName;
    return std::string(bundleName) == "VeltoCantorUSB.kext";
}

OSStatus MakeRef(const char *path, Boolean *isDirectory = nullptr) {
    FSRef ref;
    return FSPathMakeRef(reinterpret_cast<const UInt8 *>(path), &ref, isDirectory);
}

}  // namespace

TEST(FilesKernelExtensions, TheInstalledCheckDecidesAboutBundlesOfTheExtensionsFolder) {
    EXPECT_EQ(MakeRef("/System/Library/Extensions/VeltoCantorUSB.kext"), fnfErr) << "no check: no bundle";

    _FSSetKernelExtensionCheck(OnlyTheCantorDriver);
    Boolean isDirectory = false;
    EXPECT_EQ(MakeRef("/System/Library/Extensions/VeltoCantorUSB.kext", &isDirectory), noErr);
    EXPECT_EQ(gAsked, "VeltoCantorUSB.kext");
    EXPECT_TRUE(isDirectory);
    EXPECT_EQ(MakeRef("/System/Library/Extensions/Other.kext"), fnfErr);
    // Emptied first, so that a name left from the lookup above cannot pass for a new call.
    gAsked.clear();
    EXPECT_EQ(MakeRef("/System/Library/Extensions/VeltoCantorUSB.kext/Contents"), fnfErr) << "only the bundles themselves";
    EXPECT_EQ(gAsked, "");
    EXPECT_EQ(MakeRef("/tmp"), noErr) << "other paths are the file system's";
    EXPECT_EQ(gAsked, "");
    // The check is shared by the whole process and would otherwise affect later tests.
    _FSSetKernelExtensionCheck(nullptr);
}
