/*
 * Checks bundle lookup in two forms: a plain executable with its information list embedded in the
 * binary, and a folder bundle laid out on disk. The first test depends on the array placed in the
 * __info_plist section, so the strings expected there must change together with it. The second
 * builds its own folder tree, and CFHolder releases what the Create and Copy calls return.
 */
#include "CFTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

// This test program carries an information list the way the service does.
__attribute__((used, section("__info_plist"))) static const char kInfo[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.velto.test.CoreFoundationTests</string>"
    "<key>CFBundleVersion</key><string>7</string>"
    "</dict></plist>\n";

TEST(CFBundle, MainBundleOfAPlainExecutableReadsTheEmbeddedInformationList) {
    CFBundleRef main = CFBundleGetMainBundle();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main, CFBundleGetMainBundle());
    EXPECT_EQ(Text(CFBundleGetIdentifier(main)), "com.velto.test.CoreFoundationTests");
    EXPECT_TRUE(CFEqual(CFBundleGetValueForInfoDictionaryKey(main, kCFBundleVersionKey), CFSTR("7")));
    CFHolder<CFURLRef> exe(CFBundleCopyExecutableURL(main));
    // The URL names a plain executable, not a folder, so the list has to come out of the file
    // itself.
    CFHolder<CFDictionaryRef> info(CFBundleCopyInfoDictionaryForURL(exe));
    ASSERT_NE(info.get(), nullptr);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(info, kCFBundleIdentifierKey), CFSTR("com.velto.test.CoreFoundationTests")));
}

TEST(CFBundle, FolderBundlesFindInfoResourcesAndAuxiliaryExecutables) {
    TempDir dir;
    std::string b = dir.path + "/Uninstaller.app";
    // mkdir makes one level at a time, so the parents come before their children.
    for (const char *sub : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources", "/Contents/Resources/English.lproj"}) mkdir((b + sub).c_str(), 0755);
    std::ofstream(b + "/Contents/Info.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                                 "<key>CFBundleIdentifier</key><string>com.velto.Uninstaller</string>"
                                                 "<key>CFBundleExecutable</key><string>Uninstaller</string></dict></plist>";
    std::ofstream(b + "/Contents/MacOS/UninstallerHelper") << "#!/bin/sh\n";
    // Only the file's presence matters, so it stays empty.
    std::ofstream(b + "/Contents/Resources/English.lproj/Localizable.strings") << "";
    std::string p = b;
    CFHolder<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(p.data()), static_cast<CFIndex>(p.size()), true));
    CFHolder<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
    ASSERT_NE(bundle.get(), nullptr);
    EXPECT_EQ(Text(CFBundleGetIdentifier(bundle)), "com.velto.Uninstaller");
    CFHolder<CFURLRef> helper(CFBundleCopyAuxiliaryExecutableURL(bundle, CFSTR("UninstallerHelper")));
    EXPECT_NE(helper.get(), nullptr);
    // Contents/Info.plist exists, seen from Contents/MacOS as ../Info.plist, so null here means
    // that a name may not leave the folder of executables.
    EXPECT_EQ(CFBundleCopyAuxiliaryExecutableURL(bundle, CFSTR("../Info.plist")), nullptr);
    EXPECT_EQ(CFBundleCopyAuxiliaryExecutableURL(bundle, CFSTR("Missing")), nullptr);
    CFHolder<CFURLRef> strings(CFBundleCopyResourceURL(bundle, CFSTR("Localizable"), CFSTR("strings"), nullptr));
    EXPECT_NE(strings.get(), nullptr);
}
