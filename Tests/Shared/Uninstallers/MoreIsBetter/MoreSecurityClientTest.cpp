// The client's exchange against a stand-in tool that misbehaves on request.
#include <MoreSecurityInternal.h>

#include "KitTestSupport.h"

#include <gtest/gtest.h>

#include "HexText.h"
#include "ProgramRun.h"

#include <errno.h>

using namespace KitTest;

namespace {

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        IgnoreSIGPIPE();
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &fAuth), 0);
        fTool.reset(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8 *)FAKE_HELPER_TOOL,
                                                            (CFIndex)strlen(FAKE_HELPER_TOOL), false));
        fRequest.reset(NewDict());
        SetString(fRequest.get(), CFSTR("CommandPath"), "/nowhere/uninstall.ss");
        fDescriptorsBefore = OpenDescriptorCount();
    }
    void TearDown() override {
        AuthorizationFree(fAuth, kAuthorizationFlagDestroyRights);
        unsetenv("FAKE_TOOL_MODE");
    }
    OSStatus Run(const char *mode, CFDictionaryRef *response) {
        setenv("FAKE_TOOL_MODE", mode, 1);
        return MoreSecExecuteRequestInHelperTool(fTool.get(), fAuth, fRequest.get(), response);
    }
    AuthorizationRef fAuth = nullptr;
    CFHolder<CFURLRef> fTool;
    CFHolder<CFMutableDictionaryRef> fRequest;
    int fDescriptorsBefore = 0;
};

TEST_F(ClientTest, RequestGoesOutAndTheResponseWithItsDescriptorComesBack) {
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(Run("echo", &response), 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(StringFor(response, CFSTR("CommandPath")), "/nowhere/uninstall.ss");
    EXPECT_EQ(MoreSecGetErrorFromResponse(response), 0);
    AuthorizationExternalForm block;
    ASSERT_EQ(AuthorizationMakeExternalForm(fAuth, &block), 0);
    const std::string hex = TestSupport::HexText(block.bytes);
    EXPECT_EQ(StringFor(response, CFSTR("Block")), hex);
    std::vector<int> fds = IntsOf(CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
    ASSERT_EQ(fds.size(), 1u);
    char text[5];
    ASSERT_EQ(read(fds[0], text, 5), 5);
    EXPECT_EQ(std::string(text, 5), "hello");
    MoreSecCloseDescriptorArray((CFArrayRef)CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
    CFRelease(response);
    EXPECT_EQ(OpenDescriptorCount(), fDescriptorsBefore);
}

TEST_F(ClientTest, ExitStatusOfAToolThatNeverAnswersDecidesTheResult) {
    struct Case {
        const char *mode;
        OSStatus expected;
    };
    const Case cases[] = {
        {"exit-before-reading:0", kMoreSecToolFailedErr},  // success needs a response
        {"exit-before-reading:1", kMoreSecBadInvocationErr},
        {"exit-before-reading:2", kMoreSecAuthDeniedErr},
        {"exit-before-reading:3", kMoreSecUserCancelledErr},
        {"exit-before-reading:4", kMoreSecToolFailedErr},
        {"exit-before-reading:9", kMoreSecToolFailedErr},
        {"read-then-exit:3", kMoreSecUserCancelledErr},
        {"read-then-exit:2", kMoreSecAuthDeniedErr},
        {"signal", kMoreSecToolFailedErr},
    };
    // The statuses 1, 2 and 3 have errors of their own, while 0, 4, 9 and death by signal all come
    // out as a failed tool. Reading the request first makes no difference to the mapping.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        CFDictionaryRef response = nullptr;
        EXPECT_EQ(Run(c.mode, &response), c.expected);
        EXPECT_EQ(response, nullptr);
        EXPECT_EQ(OpenDescriptorCount(), fDescriptorsBefore);
    }
}

TEST_F(ClientTest, AToolThatExits3WhileTheRequestIsStillBeingWrittenGives5363) {
    // Far more than a socket buffer holds, so the write itself meets the broken pipe.
    SetString(fRequest.get(), CFSTR("Padding"), std::string(4 * 1024 * 1024, 'p'));
    CFDictionaryRef response = nullptr;
    // The capture spans just the exchange, because the trace goes to standard error.
    testing::internal::CaptureStderr();
    OSStatus status = Run("exit-before-reading:3", &response);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kMoreSecUserCancelledErr);
    EXPECT_EQ(response, nullptr);
    // The broken pipe is traced, then what the exit status made of it.
    EXPECT_NE(trace.find(": error 32 (20)"), std::string::npos) << trace;
    // Each value is traced in decimal and hex: EPIPE is 32, or 0x20, and the cancelled result is
    // 5363, or 0x14F3.
    EXPECT_NE(trace.find(": error 5363 (14F3)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("MoreSecurityClient.cpp:"), std::string::npos) << trace;
}

TEST_F(ClientTest, AnAnswerFollowedByExit4IsDiscardedWithItsDescriptors) {
    CFDictionaryRef response = nullptr;
    // The response arrives complete, yet a failing exit status overrides it. The caller gets null
    // and so has nothing to close, which leaves the client to close the descriptor it received.
    EXPECT_EQ(Run("answer-then-exit:4", &response), kMoreSecToolFailedErr);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), fDescriptorsBefore);
}

TEST_F(ClientTest, AMalformedDescriptorMessageIsEINVALAndClosesWhatArrived) {
    CFDictionaryRef response = nullptr;
    // The response lists two descriptors but the second message carries a wrong data byte. One
    // descriptor has arrived by then, and the count below shows whether it was closed.
    EXPECT_EQ(Run("bad-descriptor", &response), EINVAL);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), fDescriptorsBefore);
}

// Whatever standard descriptors the caller has closed, the socket pair may
// land on them; the tool must still get its end as standard input and output.
TEST_F(ClientTest, AnyLayoutOfTheCallersStandardDescriptorsWorks) {
    // All seven non-empty choices from descriptors 0, 1 and 2. New descriptors take the lowest
    // free numbers, so with 0 and 1 closed a socket pair lands exactly on those two.
    const std::vector<int> layouts[] = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const std::vector<int> &closed : layouts) {
        std::string name = "closed:";
        for (int fd : closed) name += " " + std::to_string(fd);
        SCOPED_TRACE(name);
        // The exchange runs in a child, so closing standard descriptors doesn't disturb the test
        // process. Its findings come back as one line of text.
        std::string text = TestSupport::ReportFromChild(
            [&] {
                CFDictionaryRef response = nullptr;
                std::string text = "status " + std::to_string(Run("echo", &response));
                if (response) {
                    std::vector<int> fds = IntsOf(CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
                    char hello[5] = {};
                    text += " " + StringFor(response, CFSTR("CommandPath"));
                    // The size is tested first, so an empty list never has its first element read.
                    text += fds.size() == 1 && read(fds[0], hello, 5) == 5 ? " " + std::string(hello, 5) : " no descriptor";
                }
                return text;
            },
            closed);
        EXPECT_EQ(text, "status 0 /nowhere/uninstall.ss hello");
    }
}

TEST_F(ClientTest, AToolThatCannotBeExecutedGives5364) {
    // The path is well formed, 17 bytes long, and names nothing, so the failure comes from
    // starting the tool.
    fTool.reset(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8 *)"/nonexistent/tool", 17, false));
    CFDictionaryRef response = nullptr;
    EXPECT_EQ(Run("echo", &response), kMoreSecToolFailedErr);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), fDescriptorsBefore);
}

TEST_F(ClientTest, AToolPathBeyond1024BytesIs4960) {
    // The slash and 1100 letters make 1101 bytes, past the 1024 limit.
    std::string longPath = "/" + std::string(1100, 'a');
    fTool.reset(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, (const UInt8 *)longPath.c_str(),
                                                        (CFIndex)longPath.size(), false));
    CFDictionaryRef response = nullptr;
    EXPECT_EQ(Run("echo", &response), coreFoundationUnknownErr);
}

}  // namespace
