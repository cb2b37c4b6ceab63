// The frame reader and writer against a test peer that writes and reads raw bytes.
#include <MoreSecurityInternal.h>
#include <MoreUNIX.h>

#include "KitTestSupport.h"

#include <gtest/gtest.h>

#include "RawDescriptorMessage.h"

#include <errno.h>

#include <thread>

using namespace KitTest;

namespace {

std::string XMLOf(CFDictionaryRef dict) {
    CFHolder<CFDataRef> data(CFPropertyListCreateXMLData(kCFAllocatorDefault, dict));
    return std::string((const char *)CFDataGetBytePtr(data.get()), (size_t)CFDataGetLength(data.get()));
}

// A dictionary whose XML is exactly `length` bytes.
std::string DictionaryXMLOfLength(size_t length) {
    CFHolder<CFMutableDictionaryRef> dict(NewDict());
    SetString(dict.get(), CFSTR("k"), "");
    size_t base = XMLOf(dict.get()).size();
    SetString(dict.get(), CFSTR("k"), std::string(length - base, 'x'));
    return XMLOf(dict.get());
}

// The length is separate from the body so that a test can announce something untrue, such as -5
// with no body at all. Its four bytes are copied as they lie in memory, which is the host's byte
// order.
std::string Frame(const std::string &body, int32_t length) {
    std::string out((const char *)&length, sizeof length);
    return out + body;
}
std::string Frame(const std::string &body) { return Frame(body, (int32_t)body.size()); }


// Holds a connected socket pair. The code under test normally reads from fReader, while fPeer
// plays the other program, either directly or through the fWriter thread. A descriptor of -1 means
// that it is not open and must not be closed.
class FramingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // MoreUNIXWrite asserts that SIGPIPE is ignored, and without this a write to a closed
        // reader would kill the test process.
        IgnoreSIGPIPE();
        std::tie(fReader, fPeer) = SocketPair();
        ASSERT_GE(fReader, 0);
    }
    void TearDown() override {
        // Some tests call TearDown and SetUp themselves to get a new pair for each case. The
        // descriptor fields keep their old numbers until SetUp assigns new ones, so the two calls
        // belong together.
        if (fReader >= 0) close(fReader);
        if (fPeer >= 0) close(fPeer);
    }
    // The peer writes these bytes (in a thread, in small pieces) and ends its side.
    void PeerWrites(const std::string &bytes, size_t piece = 4096) {
        // The bytes are captured by value because callers pass temporaries that are gone before
        // the thread finishes. The thread also uses fPeer, so JoinPeer must run before that
        // descriptor is closed or replaced; a std::thread that is still joinable when it is
        // destroyed or assigned to ends the process.
        fWriter = std::thread([this, bytes, piece] {
            for (size_t offset = 0; offset < bytes.size(); offset += piece) {
                // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
                size_t n = std::min(piece, bytes.size() - offset);
                // A reader that refuses a frame may close its end early, so a failed write just
                // ends the loop and is not a test failure.
                if (MoreUNIXWrite(fPeer, bytes.data() + offset, n, nullptr) != 0) break;
            }
            // Only the sending direction ends, which gives the reader its end of data. The
            // descriptor itself stays open for TearDown to close.
            shutdown(fPeer, SHUT_WR);
        });
    }
    void JoinPeer() {
        if (fWriter.joinable()) fWriter.join();
    }
    int fReader = -1, fPeer = -1;
    std::thread fWriter;
};

TEST_F(FramingTest, FrameLengthsAtAndAroundTheLimits) {
    struct Case {
        const char *name;
        std::string bytes;
        OSStatus expected;
    };
    // The frame at the limit must hold a valid dictionary, so that its acceptance shows both that
    // the length is allowed and that the whole body was read and parsed.
    const std::string atLimit = DictionaryXMLOfLength(kMoreSecMaxFrameLength);
    ASSERT_EQ(atLimit.size(), (size_t)kMoreSecMaxFrameLength);
    // The limit is inclusive: 1,048,576 passes and one more is refused. The oversized frame really
    // carries the extra byte, a space, so the refusal comes from the length and not from missing
    // data. A negative length gets the same error as one that is too large, while zero has an
    // error of its own.
    const Case cases[] = {
        {"length 0", Frame("", 0), paramErr},
        {"length 1 (not a property list)", Frame("x"), coreFoundationUnknownErr},
        {"length 1,048,576", Frame(atLimit), 0},
        {"length 1,048,577", Frame(atLimit + " ", kMoreSecMaxFrameLength + 1), memFullErr},
        {"negative length", Frame("", -5), memFullErr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A refused frame can leave unread bytes in the socket, and the peer has shut down its
        // sending side, so each case needs a new pair.
        TearDown();
        SetUp();
        PeerWrites(c.bytes, 65536);
        CFDictionaryRef dict = nullptr;
        EXPECT_EQ(CopyDictionaryFromDescriptor(fReader, &dict), c.expected);
        // The result is set exactly when the call succeeds; on an error the caller has nothing to
        // release.
        EXPECT_EQ(dict != nullptr, c.expected == 0);
        if (dict) CFRelease(dict);
        // This has to come before the join. A body of a megabyte can fill the socket buffer and
        // block the peer, and closing the reader makes that write fail, so the thread can end.
        close(fReader);  // the peer may still be writing what was refused
        // Keeps TearDown from closing the same number a second time.
        fReader = -1;
        JoinPeer();
    }
}

TEST_F(FramingTest, ShortReadsAreContinuedUntilTheFrameIsComplete) {
    CFHolder<CFMutableDictionaryRef> dict(NewDict());
    SetString(dict.get(), CFSTR("CommandPath"), "/x/uninstall.ss");
    PeerWrites(Frame(XMLOf(dict.get())), 3);
    CFDictionaryRef read = nullptr;
    ASSERT_EQ(CopyDictionaryFromDescriptor(fReader, &read), 0);
    JoinPeer();
    EXPECT_EQ(StringFor(read, CFSTR("CommandPath")), "/x/uninstall.ss");
    CFRelease(read);
}

TEST_F(FramingTest, EndOfDataMidFrameIsEPIPE) {
    std::string frame = Frame(DictionaryXMLOfLength(400));
    // The cuts fall at different stages: after 2 bytes the length is incomplete, after 4 the
    // length is there but no body follows, and after 200 the reader has 196 of the 400 body bytes.
    for (size_t cut : {size_t(2), size_t(4), size_t(200)}) {
        SCOPED_TRACE(cut);
        TearDown();
        SetUp();
        PeerWrites(frame.substr(0, cut));
        CFDictionaryRef dict = nullptr;
        EXPECT_EQ(CopyDictionaryFromDescriptor(fReader, &dict), EPIPE);
        EXPECT_EQ(dict, nullptr);
        JoinPeer();
    }
}

TEST_F(FramingTest, APropertyListThatIsNotADictionaryIsRefused) {
    CFHolder<CFArrayRef> array(IntArray({1, 2}));
    CFHolder<CFDataRef> data(CFPropertyListCreateXMLData(kCFAllocatorDefault, array.get()));
    PeerWrites(Frame(std::string((const char *)CFDataGetBytePtr(data.get()), (size_t)CFDataGetLength(data.get()))));
    CFDictionaryRef dict = nullptr;
    EXPECT_EQ(CopyDictionaryFromDescriptor(fReader, &dict), paramErr);
    EXPECT_EQ(dict, nullptr);
    JoinPeer();
}

TEST_F(FramingTest, AFrameWithANulCharacterIsRefusedBeforeParsing) {
    // Frames carry XML, which holds no NUL characters.
    std::string xml = DictionaryXMLOfLength(300);
    // The search finds the padding of the value, so the NUL lands inside text and the markup stays
    // intact. One character replaces another, which keeps the announced length of 300 correct.
    xml[xml.find("xxx") + 1] = '\0';
    PeerWrites(Frame(xml));
    CFDictionaryRef dict = nullptr;
    EXPECT_EQ(CopyDictionaryFromDescriptor(fReader, &dict), coreFoundationUnknownErr);
    EXPECT_EQ(dict, nullptr);
    JoinPeer();
}

TEST_F(FramingTest, WrittenFrameIsHostOrderLengthThenXML) {
    CFHolder<CFMutableDictionaryRef> dict(NewDict());
    SetInt(dict.get(), CFSTR("n"), -656);
    ASSERT_EQ(WriteDictionaryToDescriptor(dict.get(), fPeer), 0);
    shutdown(fPeer, SHUT_WR);
    std::string xml = XMLOf(dict.get());
    std::string got(xml.size() + 4, '\0');
    ASSERT_EQ(MoreUNIXRead(fReader, got.data(), got.size(), nullptr), 0);
    EXPECT_EQ(got, Frame(xml));
    char extra;
    EXPECT_EQ(read(fReader, &extra, 1), 0);
}

TEST_F(FramingTest, ResponseWithoutDescriptorsIsHandedBackAsParsed) {
    CFHolder<CFMutableDictionaryRef> dict(NewDict());
    SetInt(dict.get(), kMoreSecErrorNumberKey, 0);
    PeerWrites(Frame(XMLOf(dict.get())));
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(fReader, &response), 0);
    JoinPeer();
    EXPECT_TRUE(CFEqual(response, dict.get()));
    EXPECT_FALSE(CFDictionaryContainsKey(response, kMoreSecFileDescriptorsKey));
    CFRelease(response);
}

TEST_F(FramingTest, EmptyDescriptorListComesBackAsANewEmptyArray) {
    CFHolder<CFMutableDictionaryRef> dict(NewDict());
    CFHolder<CFArrayRef> none(IntArray({}));
    CFDictionarySetValue(dict.get(), kMoreSecFileDescriptorsKey, none.get());
    PeerWrites(Frame(XMLOf(dict.get())));
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(fReader, &response), 0);
    JoinPeer();
    CFTypeRef array = CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(CFArrayGetCount((CFArrayRef)array), 0);
    CFRelease(response);
}

TEST_F(FramingTest, DescriptorsArriveRenumberedInOrder) {
    int pipeA[2], pipeB[2];
    ASSERT_EQ(pipe(pipeA), 0);
    ASSERT_EQ(pipe(pipeB), 0);
    CFHolder<CFMutableDictionaryRef> dict(NewDict());
    CFHolder<CFArrayRef> fds(IntArray({pipeA[1], pipeB[1]}));
    CFDictionarySetValue(dict.get(), kMoreSecFileDescriptorsKey, fds.get());
    ASSERT_EQ(WriteDictionaryAndDescriptors(dict.get(), fPeer), 0);
    close(pipeA[1]);
    close(pipeB[1]);
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(CopyDictionaryTranslatingDescriptors(fReader, &response), 0);
    std::vector<int> received = IntsOf(CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(write(received[0], "A", 1), 1);
    ASSERT_EQ(write(received[1], "B", 1), 1);
    char c;
    ASSERT_EQ(read(pipeA[0], &c, 1), 1);
    EXPECT_EQ(c, 'A');
    ASSERT_EQ(read(pipeB[0], &c, 1), 1);
    EXPECT_EQ(c, 'B');
    MoreSecCloseDescriptorArray((CFArrayRef)CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
    EXPECT_FALSE(IsOpen(received[0]));
    EXPECT_FALSE(IsOpen(received[1]));
    CFRelease(response);
    close(pipeA[0]);
    close(pipeB[0]);
}

TEST_F(FramingTest, BadDescriptorMessageClosesTheOnesReceivedBefore) {
    int before = OpenDescriptorCount();
    int file = open("/proc/self/exe", O_RDONLY);
    CFHolder<CFMutableDictionaryRef> dict(NewDict());
    CFHolder<CFArrayRef> fds(IntArray({file, file, file}));
    CFDictionarySetValue(dict.get(), kMoreSecFileDescriptorsKey, fds.get());
    std::string frame = Frame(XMLOf(dict.get()));
    ASSERT_EQ(MoreUNIXWrite(fPeer, frame.data(), frame.size(), nullptr), 0);
    ASSERT_EQ(MoreUNIXWriteDescriptor(fPeer, file), 0);
    ASSERT_EQ(MoreUNIXWriteDescriptor(fPeer, file), 0);
    ASSERT_EQ(SendRawDescriptorMessage(fPeer, 'E', file), 1);
    close(file);
    CFDictionaryRef response = nullptr;
    EXPECT_EQ(CopyDictionaryTranslatingDescriptors(fReader, &response), EINVAL);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(FramingTest, DescriptorListsThatAreNotArraysOfDescriptorsAre5401) {
    struct Case {
        const char *name;
        CFTypeRef value;
    };
    CFHolder<CFStringRef> string(Str("3"));
    CFHolder<CFArrayRef> negative(IntArray({-1}));
    CFTypeRef strings[] = {string.get()};
    CFHolder<CFArrayRef> ofStrings(CFArrayCreate(kCFAllocatorDefault, strings, 1, &kCFTypeArrayCallBacks));
    long long big = 1LL << 40;
    CFHolder<CFNumberRef> bigNumber(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongLongType, &big));
    CFTypeRef bigs[] = {bigNumber.get()};
    CFHolder<CFArrayRef> ofBig(CFArrayCreate(kCFAllocatorDefault, bigs, 1, &kCFTypeArrayCallBacks));
    const Case cases[] = {
        {"a string", string.get()},
        {"a negative descriptor", negative.get()},
        {"strings", ofStrings.get()},
        {"beyond int", ofBig.get()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CFHolder<CFMutableDictionaryRef> dict(NewDict());
        CFDictionarySetValue(dict.get(), kMoreSecFileDescriptorsKey, c.value);
        PeerWrites(Frame(XMLOf(dict.get())));
        CFDictionaryRef response = nullptr;
        EXPECT_EQ(CopyDictionaryTranslatingDescriptors(fReader, &response), kMoreSecValueTypeErr);
        EXPECT_EQ(response, nullptr);
        JoinPeer();
        // The writer refuses the same lists.
        EXPECT_EQ(WriteDictionaryAndDescriptors(dict.get(), fReader), EINVAL);
    }
}

TEST(ResultConversionTest, ErrorsToToolResultsAndBack) {
    // 5361 to 5364 become 1 to 4, and the two authorization errors share 2 and 3 with them.
    // Everything else that is not zero becomes 4, including 5360 and 5365 on either side of the
    // range.
    const std::pair<OSStatus, int> toResult[] = {
        {0, 0}, {5361, 1}, {5362, 2}, {5363, 3}, {5364, 4}, {-60005, 2}, {-60006, 3}, {12, 4}, {5360, 4}, {5365, 4}, {-50, 4},
    };
    for (auto [error, result] : toResult) EXPECT_EQ(MoreSecErrorToHelperToolResult(error), result) << error;
    // The way back is not an exact inverse: -60005 becomes 2, and 2 becomes 5362. Results outside
    // 0 to 4, negative ones included, are answered with 5364.
    const std::pair<int, OSStatus> toError[] = {{0, 0}, {1, 5361}, {2, 5362}, {3, 5363}, {4, 5364}, {5, 5364}, {9, 5364}, {-1, 5364}};
    for (auto [result, error] : toError) EXPECT_EQ(MoreSecHelperToolResultToError(result), error) << result;
}

TEST(ResponseErrorTest, ReadsASigned32BitErrorNumberOrAnswers4960) {
    CFHolder<CFMutableDictionaryRef> dict(NewDict());
    EXPECT_EQ(MoreSecGetErrorFromResponse(dict.get()), coreFoundationUnknownErr);
    SetInt(dict.get(), kMoreSecErrorNumberKey, -60005);
    EXPECT_EQ(MoreSecGetErrorFromResponse(dict.get()), -60005);
    SetInt(dict.get(), kMoreSecErrorNumberKey, 1LL << 33);
    EXPECT_EQ(MoreSecGetErrorFromResponse(dict.get()), coreFoundationUnknownErr);
    SetString(dict.get(), kMoreSecErrorNumberKey, "0");
    EXPECT_EQ(MoreSecGetErrorFromResponse(dict.get()), coreFoundationUnknownErr);
}

}  // namespace
