// The tool's request handling in-process, with command procedures that
// answer in every allowed way.
#include <MoreSecurityInternal.h>

#include "KitTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace KitTest;

namespace {

// The number of the descriptor that EchoesWithADescriptor put into its response, kept so that the
// test can check afterwards whether it was closed.
int sPassed = -1;

// Leaves the response pointer untouched, so only the return value tells the caller what happened.
OSStatus ReturnsSevenAndNoResponse(AuthorizationRef, CFDictionaryRef, CFDictionaryRef *) { return 7; }

// The two answers disagree on purpose, 0 in the dictionary and 5 as the return value, to show
// which one reaches the client. The new dictionary is not released here, because the reference
// passes to the caller.
OSStatus SetsZeroButReturnsFive(AuthorizationRef, CFDictionaryRef, CFDictionaryRef *response) {
    CFMutableDictionaryRef dict = NewDict();
    SetInt(dict, kMoreSecErrorNumberKey, 0);
    *response = dict;
    return 5;
}

OSStatus EchoesWithADescriptor(AuthorizationRef, CFDictionaryRef request, CFDictionaryRef *response) {
    CFMutableDictionaryRef dict = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, request);
    int fds[2];
    if (pipe(fds) != 0) return 99;
    // Only the read end is sent. Closing the write end here leaves one descriptor for the
    // dispatcher to deal with.
    close(fds[1]);
    sPassed = fds[0];
    CFArrayRef list = IntArray({sPassed});
    CFDictionarySetValue(dict, kMoreSecFileDescriptorsKey, list);
    // The dictionary retains the array, so the reference from creating it is given up here.
    CFRelease(list);
    *response = dict;
    return 0;
}

// The cast hides the wrong type from the compiler, so only a check at run time can catch it.
OSStatus ReturnsAnArray(AuthorizationRef, CFDictionaryRef, CFDictionaryRef *response) {
    *response = (CFDictionaryRef)IntArray({1});
    return 0;
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        IgnoreSIGPIPE();
        std::tie(fClient, fTool) = SocketPair();
    }
    void TearDown() override {
        close(fClient);
        if (fTool >= 0) close(fTool);
    }
    // Sends a request, runs the loop's dispatch, reads the response.
    OSStatus Dispatch(MoreSecCommandProc proc, CFDictionaryRef *response) {
        CFHolder<CFMutableDictionaryRef> request(NewDict());
        SetString(request.get(), CFSTR("CommandPath"), "/x");
        EXPECT_EQ(WriteDictionaryToDescriptor(request.get(), fClient), 0);
        shutdown(fClient, SHUT_WR);
        OSStatus status = ReadAndDispatchCommand(fTool, fTool, nullptr, proc);
        close(fTool);
        fTool = -1;
        if (status == 0) {
            EXPECT_EQ(CopyDictionaryTranslatingDescriptors(fClient, response), 0);
        }
        return status;
    }
    int fClient = -1, fTool = -1;
};

TEST_F(DispatchTest, ACommandResultWithoutAResponseBecomesTheResponse) {
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(Dispatch(ReturnsSevenAndNoResponse, &response), 0);
    // The error number is the only entry, so nothing else is added to a response that the
    // dispatcher makes up itself.
    EXPECT_EQ(CFDictionaryGetCount(response), 1);
    EXPECT_EQ(MoreSecGetErrorFromResponse(response), 7);
    CFRelease(response);
}

TEST_F(DispatchTest, AnErrorNumberTheCommandSetsWins) {
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(Dispatch(SetsZeroButReturnsFive, &response), 0);
    EXPECT_EQ(MoreSecGetErrorFromResponse(response), 0);
    CFRelease(response);
}

TEST_F(DispatchTest, ListedDescriptorsAreSentAndThenClosed) {
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(Dispatch(EchoesWithADescriptor, &response), 0);
    EXPECT_EQ(StringFor(response, CFSTR("CommandPath")), "/x");
    EXPECT_EQ(MoreSecGetErrorFromResponse(response), 0);
    std::vector<int> received = IntsOf(CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
    ASSERT_EQ(received.size(), 1u);
    // Both ends live in one process, so the received descriptor may get the number that was just
    // freed. If 7 was sent and closed, it can arrive as 7 again, and being open is then correct.
    // Any other open sPassed was left unclosed.
    EXPECT_FALSE(IsOpen(sPassed) && sPassed != received[0]);
    MoreSecCloseDescriptorArray((CFArrayRef)CFDictionaryGetValue(response, kMoreSecFileDescriptorsKey));
    CFRelease(response);
}

TEST_F(DispatchTest, AnUnreadableRequestIsAnsweredWithNothing) {
    // Four zero bytes are a complete frame header with length 0, which the reader refuses with
    // paramErr.
    ASSERT_EQ(write(fClient, "\0\0\0\0", 4), 4);
    shutdown(fClient, SHUT_WR);
    EXPECT_EQ(ReadAndDispatchCommand(fTool, fTool, nullptr, ReturnsSevenAndNoResponse), paramErr);
    close(fTool);
    fTool = -1;
    char byte;
    // End of data right away shows that no response was written, not even one with an error
    // number.
    EXPECT_EQ(read(fClient, &byte, 1), 0);
}

// Runs in the child process of the death test, without the fixture, so it prepares SIGPIPE and the
// sockets itself. It frees nothing because the process is expected to end in the last call.
void DispatchToArrayCommand() {
    signal(SIGPIPE, SIG_IGN);
    std::pair<int, int> sockets = SocketPair();
    CFMutableDictionaryRef request = NewDict();
    WriteDictionaryToDescriptor(request, sockets.first);
    ReadAndDispatchCommand(sockets.second, sockets.second, nullptr, ReturnsAnArray);
}

TEST(DispatchDeathTest, ACommandThatAnswersANonDictionaryIsAFailedAssertion) {
    // In this style the child runs the test program again from the start instead of going on from
    // a fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DispatchToArrayCommand(),
        "failed assertion `response == nullptr \\|\\| CFGetTypeID\\(response\\) == CFDictionaryGetTypeID\\(\\)'");
}

}  // namespace
