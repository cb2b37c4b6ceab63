/*
 * Checks how file URLs translate between paths and percent-encoded text, then reads and writes
 * real files through them. The path tests go in both directions, so that an encoded name must
 * decode to the same bytes. The access tests work in a temporary folder and compare the results
 * with what the file system itself reports.
 */
#include "CFTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {
CFURLRef FileURL(const std::string &p, bool dir = false) {
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(p.data()), static_cast<CFIndex>(p.size()), dir);
}
std::string PathOf(CFURLRef u) {
    UInt8 buf[1024];
    return CFURLGetFileSystemRepresentation(u, true, buf, sizeof buf) ? std::string(reinterpret_cast<char *>(buf)) : "<none>";
}
}  // namespace

TEST(CFURL, FileURLsKeepTheirPathAndEncodeTheirText) {
    CFHolder<CFURLRef> u(FileURL("/var/lib/cantor/Shared/My Prefs.plist"));
    EXPECT_EQ(Text(CFURLGetString(u)), "file:///var/lib/cantor/Shared/My%20Prefs.plist");
    EXPECT_EQ(PathOf(u), "/var/lib/cantor/Shared/My Prefs.plist");
    EXPECT_FALSE(CFURLHasDirectoryPath(u));
    CFHolder<CFURLRef> parent(CFURLCreateCopyDeletingLastPathComponent(nullptr, u));
    EXPECT_EQ(PathOf(parent), "/var/lib/cantor/Shared");
    CFHolder<CFURLRef> child(CFURLCreateCopyAppendingPathComponent(nullptr, parent, CFSTR("x.plist"), false));
    EXPECT_EQ(PathOf(child), "/var/lib/cantor/Shared/x.plist");
    // Parsing the encoded text must undo the encoding, turning %20 back into a space.
    CFHolder<CFURLRef> parsed(CFURLCreateWithString(nullptr, CFURLGetString(u), nullptr));
    EXPECT_EQ(PathOf(parsed), "/var/lib/cantor/Shared/My Prefs.plist");
    // The path has 37 characters and needs 38 bytes with its zero, so the call must fail rather
    // than cut it short.
    UInt8 small[8];
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(u, true, small, sizeof small));
    CFHolder<CFURLRef> web(CFURLCreateWithString(nullptr, CFSTR("https://velto.example/cantor"), nullptr));
    EXPECT_EQ(PathOf(web), "<none>");
    // A raw space is not allowed in URL text, and the parser does not encode it on the caller's
    // behalf.
    EXPECT_EQ(CFURLCreateWithString(nullptr, CFSTR("has space"), nullptr), nullptr);
    // Only ASCII letters, digits and the path's own marks stay as they are.
    CFHolder<CFURLRef> accented(FileURL("/tmp/Caf\xC3\xA9 50%/a-b_c.d~e"));
    // Encoding works on UTF-8 bytes, so the accented letter becomes two escapes, and the percent
    // sign itself becomes %25.
    EXPECT_EQ(Text(CFURLGetString(accented)), "file:///tmp/Caf%C3%A9%2050%25/a-b_c.d~e");
    EXPECT_EQ(PathOf(accented), "/tmp/Caf\xC3\xA9 50%/a-b_c.d~e");
}

TEST(CFURLAccess, WritesInPlaceAndReadsBack) {
    TempDir dir;
    std::string path = dir.path + "/file";
    CFHolder<CFURLRef> u(FileURL(path));
    // Starts as a nonzero value, so that a zero seen later must have been stored by a call.
    SInt32 err = 1;
    CFDataRef data = nullptr;
    EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(nullptr, u, &data, nullptr, nullptr, &err));
    EXPECT_EQ(err, kCFURLResourceNotFoundError);

    std::string longText(5000, 'a'), shortText = "short";
    // The order matters: writing 5 bytes over 5000 shows whether the old tail is removed.
    for (const std::string &content : {longText, shortText}) {
        CFHolder<CFDataRef> d(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(content.data()), static_cast<CFIndex>(content.size())));
        ASSERT_TRUE(CFURLWriteDataAndPropertiesToResource(u, d, nullptr, &err));
        EXPECT_EQ(err, 0);
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(before.st_size, 5);  // the longer old content was cut off
    ASSERT_TRUE(CFURLCreateDataAndPropertiesFromResource(nullptr, u, &data, nullptr, nullptr, &err));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data)), 5), "short");
    // The read hands over an owned object through its out parameter, and the pointer is not in a
    // holder.
    CFRelease(data);
    // In place: the same file, not a new one renamed over it.
    CFHolder<CFDataRef> again(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>("x"), 1));
    ASSERT_TRUE(CFURLWriteDataAndPropertiesToResource(u, again, nullptr, &err));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // An unchanged inode number proves that the existing file was rewritten; a rename would have
    // brought in another inode.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(CFURLAccess, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempDir dir;
    std::string fifo = dir.path + "/fifo", target = dir.path + "/target", link = dir.path + "/link";
    // Opening a FIFO normally waits for the other end, and nobody opens it here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    CFHolder<CFURLRef> fifoURL(FileURL(fifo));
    CFDataRef data = nullptr;
    SInt32 err = 0;
    EXPECT_FALSE(CFURLCreateDataAndPropertiesFromResource(nullptr, fifoURL, &data, nullptr, nullptr, &err));  // must not hang
    CFHolder<CFDataRef> d(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>("x"), 1));
    EXPECT_FALSE(CFURLWriteDataAndPropertiesToResource(fifoURL, d, nullptr, &err));

    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the link is tried.
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    CFHolder<CFURLRef> linkURL(FileURL(link));
    // The link leads to a regular file, yet writing through it is refused.
    EXPECT_FALSE(CFURLWriteDataAndPropertiesToResource(linkURL, d, nullptr, &err));
    std::ifstream in(target);
    std::string content;
    in >> content;
    // Also shows that the target was not emptied before the refusal.
    EXPECT_EQ(content, "keep");
}
