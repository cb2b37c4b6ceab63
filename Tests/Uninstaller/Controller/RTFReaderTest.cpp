// The RTF reader: what a read-me shows, and damaged files.
#include <AppKit/NSRTFReader.h>

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <random>

namespace {

// Checks how NSReadRTF turns RTF source into the text and character formats of a QTextDocument.
// RunsOf flattens a document into stretches of one format, so that formatting can be checked piece
// by piece, while Plain compares text alone and also expects the read to succeed. The cases go
// from well-formed formatting through escapes and skipped groups to damaged input, where the
// reader keeps what it could read. Input that does not begin as RTF is refused and leaves the
// document as it was.
struct TextRun {
    QString text;
    bool bold, italic;
    double points;
};

std::vector<TextRun> RunsOf(const QTextDocument &document) {
    std::vector<TextRun> runs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QTextCharFormat f = it.fragment().charFormat();
            runs.push_back({it.fragment().text(), f.fontWeight() >= QFont::Bold, f.fontItalic(), f.fontPointSize()});
        }
    }
    return runs;
}

QString Plain(const std::string &rtf) {
    QTextDocument document;
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(NSReadRTF(&document, rtf));
    return document.toPlainText();
}

TEST(RTFReaderTest, TextFollowsTheDocumentsFormatting) {
    QTextDocument document;
    ASSERT_TRUE(NSReadRTF(&document, "{\\rtf1\\ansi{\\fonttbl{\\f0 Helvetica;}}{\\colortbl;\\red0\\green0\\blue0;}"
                                     "\\f0\\fs28 Big {\\b bold} and {\\i\\fs20 small italic}\\par\\qc Second\\par}"));
    std::vector<TextRun> runs = RunsOf(document);
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0].text, "Big ");
    // The size is given in half points: fs28 makes 14 points, and fs20 below makes 10.
    EXPECT_EQ(runs[0].points, 14.0);
    EXPECT_EQ(runs[1].text, "bold");
    EXPECT_TRUE(runs[1].bold);
    EXPECT_FALSE(runs[2].bold);  // the group ended
    EXPECT_EQ(runs[3].text, "small italic");
    EXPECT_TRUE(runs[3].italic);
    EXPECT_EQ(runs[3].points, 10.0);
    EXPECT_EQ(runs[4].text, "Second");
    // The last par ends the second paragraph without opening an empty third.
    EXPECT_EQ(document.blockCount(), 2);
    EXPECT_EQ(document.lastBlock().blockFormat().alignment(), Qt::AlignHCenter);
}

TEST(RTFReaderTest, EscapesAndSkippedGroups) {
    // Numbers above 32767 are written as negative 16-bit values: -10179 + 65536 is 0xD83D and
    // -8704 + 65536 is 0xDE00, the surrogate pair of U+1F600. After uc2 two fallback characters
    // are dropped, so "EU" goes and " left" stays.
    struct Case {
        const char *rtf;
        QString shown;
    } cases[] = {
        {"{\\rtf1 Euro \\u8364? sign}", QString::fromUtf8("Euro € sign")},
        {"{\\rtf1 \\uc2 two \\u8364 EU left}", QString::fromUtf8("two € left")},
        {"{\\rtf1 pair \\u-10179?\\u-8704? end}", QString::fromUtf8("pair \U0001F600 end")},
        {"{\\rtf1 caf\\'e9 \\'80}", QString::fromUtf8("café €")},
        {"{\\rtf1 a\\tab b\\line c}", QString::fromUtf8("a\tb\nc")},  // a line break reads as a newline
        {"{\\rtf1 \\{braces\\} and \\\\}", "{braces} and \\"},
        {"{\\rtf1 {\\*\\unknowndest hidden}shown {\\info{\\title x}}text}", "shown text"},
        {"{\\rtf1 \\madeupword42 still \\another-7 here}", "still here"},
        {"{\\rtf1 \\ldblquote q\\rdblquote \\emdash}", QString::fromUtf8("\u201Cq\u201D\u2014")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rtf);
        EXPECT_EQ(Plain(c.rtf), c.shown);
    }
}

TEST(RTFReaderTest, DamagedFilesShowWhatCanBeRead) {
    struct Case {
        std::string rtf;
        QString shown;
    } cases[] = {
        {"{\\rtf1 cut off {\\b in the mid", "cut off in the mid"},
        {"{\\rtf1 closed early} after", "closed early"},
        {"{\\rtf1 bad hex \\'zz and \\u", "bad hex zz and "},
        {"{\\rtf1 " + std::string(10000, '{') + "deep" + std::string(10000, '}') + " after}", " after"},
        {"{\\rtf1 \\fs99999999999999999999 huge}", "huge"},
        {"{\\rtf1 " + std::string("\\") , ""},
    };
    for (const Case &c : cases) {
        // The deeply nested row is over 20,000 characters long, so the trace shows just its start.
        SCOPED_TRACE(c.rtf.substr(0, 40));
        EXPECT_EQ(Plain(c.rtf), c.shown);
    }
    QTextDocument untouched;
    untouched.setPlainText("kept");
    EXPECT_FALSE(NSReadRTF(&untouched, "not rtf"));
    EXPECT_EQ(untouched.toPlainText(), "kept");
    // Random bytes after the header never crash the reader.
    std::mt19937 random(42);
    for (int i = 0; i < 200; i++) {
        std::string bytes = "{\\rtf1 ";
        // The literal has 16 characters, so index 16 picks its terminating zero and the input
        // holds zero bytes too. The fixed seed gives the same inputs on every run.
        for (int n = 0; n < 300; n++) bytes += static_cast<char>("{}\\'uabc0123 -*\xff"[random() % 17]);
        QTextDocument document;
        EXPECT_TRUE(NSReadRTF(&document, bytes));
    }
}

}  // namespace
