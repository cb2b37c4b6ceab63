/*
 * Checks that a bounded file read accepts regular files, directly or through a symbolic link, up
 * to and including the size limit, and refuses a larger file, a missing one, a FIFO or a folder.
 */
#include "CFTestSupport.h"

#include <CoreFoundation/CFFileRead.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

TEST(CFFileRead, ReadsOnlyRegularFilesWithinTheLimit) {
    TempDir dir;
    std::ofstream(dir.path + "/ten") << "0123456789";
    std::ofstream(dir.path + "/empty");
    ASSERT_EQ(mkfifo((dir.path + "/fifo").c_str(), 0600), 0);  // nobody writes: reading it would block
    ASSERT_EQ(symlink("ten", (dir.path + "/link").c_str()), 0);
    struct Case {
        const char *name;
        size_t limit;
        bool read;
        const char *content;
    } cases[] = {
        {"ten", 10, true, "0123456789"},  // exactly at the limit
        {"ten", 9, false, ""},
        {"link", 10, true, "0123456789"},
        {"empty", 0, true, ""},
        {"missing", 10, false, ""},
        {"fifo", 10, false, ""},
        {".", 1u << 20, false, ""},  // a folder
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
        std::string out = "untouched";
        EXPECT_EQ(cf::ReadRegularFile(dir.path + "/" + c.name, out, c.limit), c.read);
        // A refusal must leave out as it was; an empty file, by contrast, has to clear it.
        EXPECT_EQ(out, c.read ? c.content : "untouched");
    }
}
