// Rich-text views reading documents: RTFD folders, RTF, HTML and text.
#include <AppKit/AppKit.h>
#include <AppKit/NSRTFReader.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

// Each case starts from a view already holding text, so a refused document must both return false
// and leave that text alone.
TEST(AppKitTextView, ReadsRTFDFoldersThroughTheirTextAndFilesByTheirFirstBytes) {
    NSRegisterRTFReader();
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/appkit-text-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    auto write = [&](const std::string &name, const std::string &text) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name, std::ios::binary) << text;
    };
    write("readme.rtfd/TXT.rtf", "{\\rtf1 From the {\\i folder}.}");
    write("html.rtfd/TXT.rtf", "<p>no RTF</p>");  // a folder's text is RTF or nothing
    fs::create_directories(root / "empty.rtfd");
    // The name TXT.rtf exists here but is a folder, a different failure from a missing text.
    fs::create_directories(root / "nested.rtfd/TXT.rtf");
    write("readme.rtf", "{\\rtf1\\ansi Read me {\\b first}.\\par}");
    write("about.html", "<p>About <b>us</b></p>");
    // The length 3 keeps the NUL byte; built from the bare literal, the string would end after "a"
    // and pass as text.
    write("binary", std::string("a\0b", 3));
    struct Case {
        const char *name;
        bool read;
        const char *shown;
    } cases[] = {
        {"readme.rtfd", true, "From the folder."},
        {"readme.rtf", true, "Read me first."},
        {"about.html", true, "About us"},
        {"html.rtfd", false, ""},
        {"empty.rtfd", false, ""},
        {"nested.rtfd", false, ""},
        {"binary", false, ""},
        {"missing.rtfd", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NSTextView view;
        view.setPlainText(QStringLiteral("before"));
        CFStringRef path = AppKitQt::CreateCFString((root / c.name).string());
        EXPECT_EQ(view.readRTFDFromFile(path), c.read);
        CFRelease(path);
        // The shown field counts only where read is true; otherwise "before" must still stand.
        EXPECT_EQ(view.toPlainText().toStdString(), c.read ? c.shown : "before");
    }
    fs::remove_all(root);
}
