/*
 * Checks the emulator's wire format from single values up to whole messages: what is encoded must
 * decode to the same thing, and damaged bytes must be refused. Values pass through WireWriter and
 * WireReader, requests and replies through their encode and decode functions, and port signals
 * through a fixed-size buffer. Several tests spell out bytes by hand to reach input the encoder
 * would not produce. Limits on depth, node count and printed length are tested at their edges.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "EmulatorProtocol.h"
#include "ProgramRun.h"
#include "WireFormat.h"

using namespace CantorEmulator;

namespace {

// Encodes and decodes one value. The AtEnd check catches an encoding longer than what the reader
// consumes, which comparing the values alone would miss.
PropertyValue RoundTrip(const PropertyValue &value) {
    WireWriter writer;
    writer.Value(value);
    WireReader reader(writer.Result().data(), writer.Result().size());
    PropertyValue back;
    EXPECT_TRUE(reader.Value(back));
    EXPECT_TRUE(reader.AtEnd());
    return back;
}

}  // namespace

TEST(PropertyValue, IntegersKeepWidthAndSignedness) {
    // Narrow signed values are sign-extended to 64 bits, so -656 stored in 16 bits reads unsigned
    // as 2^64 - 656. An unsigned 0xFFFFFD70 of 32 bits stays positive, 4294966640, when read as
    // signed.
    struct Case {
        PropertyValue value;
        std::int64_t asSigned;
        std::uint64_t asUnsigned;
    } cases[] = {
        {PropertyValue::Signed(-656, 16), -656, static_cast<std::uint64_t>(-656)},
        {PropertyValue::Unsigned(0xFFFFFD70, 32), 0xFFFFFD70, 0xFFFFFD70},
        {PropertyValue::Signed(-1, 32), -1, ~0ull},
        {PropertyValue::Unsigned(0x1E4A2, 16), 0xE4A2, 0xE4A2},  // masked to the width
        {PropertyValue::Unsigned(~0ull, 64), -1, ~0ull},
        {PropertyValue::Signed(-128, 8), -128, static_cast<std::uint64_t>(-128)},
    };
    for (const auto &c : cases) {
        auto back = RoundTrip(c.value);
        EXPECT_EQ(back, c.value);
        // Read from the decoded copy, so a width or sign lost on the wire shows up here.
        EXPECT_EQ(back.AsSigned(), c.asSigned);
        EXPECT_EQ(back.AsUnsigned(), c.asUnsigned);
    }
}

TEST(PropertyValue, NestedTreesRoundTrip) {
    auto value = PropertyValue::Dict({
        {"MessageId", PropertyValue::Signed(7)},
        {"Name", PropertyValue::String("Cantor \"1\"")},
        {"On", PropertyValue::Bool(true)},
        {"Blob", PropertyValue::Bytes({0, 1, 0xFF})},
        {"List", PropertyValue::List({PropertyValue::String("a"), PropertyValue::Dict({{"x", PropertyValue::Bool(false)}})})},
    });
    EXPECT_EQ(RoundTrip(value), value);
    EXPECT_EQ(value.Find("MessageId")->AsSigned(), 7);
    EXPECT_EQ(value.Find("Missing"), nullptr);
    // Entries print in the order they were given, not sorted, and quotes inside strings are
    // escaped.
    EXPECT_EQ(value.Describe(),
              R"({"MessageId" = 7; "Name" = "Cantor \"1\""; "On" = true; "Blob" = <0001ff>; )"
              R"("List" = ("a", {"x" = false; }); })");
}

// A rendering that fits is whole; a longer one is its first bytes and "...",
// never cut inside a UTF-8 sequence.
TEST(PropertyValue, DescribeIsCutAtItsLimit) {
    // The rendering is 18 bytes long, so limits 19 and 18 show it whole and 17 drops the closing
    // brace. The dots come on top of the limit.
    const auto dict = PropertyValue::Dict({{"k", PropertyValue::Bytes({1, 2, 3})}});  // {"k" = <010203>; }
    struct Case {
        PropertyValue value;
        std::size_t maxBytes;
        std::string shown;
    };
    // Escapes may be cut in the middle, as "a\nb" at 3 shows, but not UTF-8: with the opening
    // quote, the first two-byte character ends at 3 and the second would need 5, so limit 4 falls
    // back to 3.
    const Case cases[] = {
        {dict, 19, R"({"k" = <010203>; })"},
        {dict, 18, R"({"k" = <010203>; })"},
        {dict, 17, R"({"k" = <010203>; ...)"},
        {dict, 8, R"({"k" = <...)"},
        {PropertyValue::String("a\nb"), 3, "\"a\\..."},
        {PropertyValue::String("\xc3\xa9\xc3\xa9"), 4, "\"\xc3\xa9..."},  // not 4 bytes: the second is split
        {PropertyValue::String("\xc3\xa9\xc3\xa9"), 3, "\"\xc3\xa9..."},
        {PropertyValue::List({PropertyValue::Signed(1), PropertyValue::Signed(2)}), 0, "..."},
        {PropertyValue::Bytes(std::vector<std::uint8_t>(8u << 20, 0xAB)), 5, "<abab..."},
    };
    for (const auto &c : cases) EXPECT_EQ(c.value.Describe(c.maxBytes), c.shown) << c.maxBytes << " " << c.shown;
    EXPECT_EQ(QuoteText("a\nb\"", 100), R"("a\x0ab\"")");
    // The opening quote counts towards the limit, leaving room for three letters.
    EXPECT_EQ(QuoteText(std::string(10, 'q'), 4), "\"qqq...");
}

TEST(PropertyValue, SetReplacesInPlace) {
    auto value = PropertyValue::Dict({{"a", PropertyValue::Signed(1)}, {"b", PropertyValue::Signed(2)}});
    value.Set("a", PropertyValue::Signed(3));
    // Still two entries, with "a" in first place: Set neither appends a duplicate nor moves the
    // key.
    ASSERT_EQ(value.entries.size(), 2u);
    EXPECT_EQ(value.entries[0].first, "a");
    EXPECT_EQ(value.entries[0].second.AsSigned(), 3);
    EXPECT_TRUE(value.Remove("a"));
    EXPECT_FALSE(value.Remove("a"));
}

TEST(WireFormat, MalformedValuesAreRefused) {
    // Feeds raw bytes to the reader. A value starts with a byte for its kind; strings, arrays and
    // dictionaries follow it with a four-byte little-endian length or count.
    auto decode = [](std::vector<std::uint8_t> bytes) {
        WireReader reader(bytes.data(), bytes.size());
        PropertyValue v;
        return reader.Value(v);
    };
    EXPECT_FALSE(decode({}));
    EXPECT_FALSE(decode({9}));                         // unknown kind
    EXPECT_FALSE(decode({1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // integer of width 12
    EXPECT_FALSE(decode({2, 5, 0, 0, 0, 'a'}));        // string longer than the data
    EXPECT_FALSE(decode({3, 2}));                      // boolean that is neither 0 nor 1
    EXPECT_FALSE(decode({5, 0xFF, 0xFF, 0xFF, 0xFF}));  // array count beyond the data
    // Duplicate dictionary keys.
    EXPECT_FALSE(decode({6, 2, 0, 0, 0, 1, 0, 0, 0, 'k', 3, 1, 1, 0, 0, 0, 'k', 3, 0}));
    // Nesting deeper than the limit.
    std::vector<std::uint8_t> deep;
    // Each round adds the header of an array with one item, which is the next array.
    for (int i = 0; i < kMaxValueDepth + 2; ++i) deep.insert(deep.end(), {5, 1, 0, 0, 0});
    // Ends the nesting with a valid boolean, so that depth is the one thing wrong.
    deep.insert(deep.end(), {3, 1});
    EXPECT_FALSE(decode(deep));
}

// What a value may make the reader allocate is bounded by its nodes, not
// by the counts it announces: arrays nested to the depth limit, each
// announcing as many items as there are bytes left, are refused without
// setting memory aside for them, and a value of more nodes than the limit is
// refused however few bytes each takes.
TEST(WireFormat, AnnouncedCountsAndNodesAreBounded) {
    auto decode = [](const std::vector<std::uint8_t> &bytes) {
        WireReader reader(bytes.data(), bytes.size());
        PropertyValue v;
        return reader.Value(v);
    };
    // Builds an array of n booleans: five bytes of header, then two bytes per item. With the array
    // itself that makes n + 1 nodes.
    auto booleans = [](std::uint32_t n) {
        std::vector<std::uint8_t> bytes{5, std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
        for (std::uint32_t i = 0; i < n; ++i) bytes.insert(bytes.end(), {3, 1});
        return bytes;
    };
    // The array is a node too, so this is exactly the limit and the next line is one over it.
    EXPECT_TRUE(decode(booleans(kMaxValueNodes - 1)));
    EXPECT_FALSE(decode(booleans(kMaxValueNodes)));

    // One MiB, so the announced counts are around a million at every level while the data holds no
    // such items.
    std::vector<std::uint8_t> hostile(1 << 20, 0);
    for (int level = 0; level < kMaxValueDepth; ++level) {
        // The bytes left after this level's header, 1048571 at the first. A larger count could be
        // refused simply for exceeding the data, which would not test the allocation.
        const std::uint32_t left = static_cast<std::uint32_t>(hostile.size() - 5 * (level + 1));
        std::uint8_t *at = hostile.data() + 5 * level;
        at[0] = 5;
        std::memcpy(at + 1, &left, 4);
    }
#if !defined(CANTOR_SANITIZED)
    // In a child with little address space (the old reader asked for
    // gigabytes here and died of it).
    const std::string report = TestSupport::ReportFromChild([&] {
        // Runs in a child process because the lowered limit would otherwise stay in force for the
        // tests that follow.
        rlimit space{};
        getrlimit(RLIMIT_AS, &space);
        std::ifstream status("/proc/self/status");
        long kB = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) kB = std::stol(line.substr(7));
        // VmSize is given in kB, so this allows 256 MiB beyond what the process already uses. A
        // fixed limit could lie below the current size and make unrelated allocations fail.
        space.rlim_cur = static_cast<rlim_t>(kB + 256 * 1024) * 1024;
        setrlimit(RLIMIT_AS, &space);
        return std::string(decode(hostile) ? "decoded" : "refused");
    });
    EXPECT_EQ(report, "refused");
#else
    // Sanitizers such as AddressSanitizer reserve huge address ranges, so the limit cannot be used
    // with them and just the refusal is checked.
    EXPECT_FALSE(decode(hostile));
#endif
}

TEST(MessageCodec, RequestsRoundTrip) {
    CallMethodRequest call;
    call.connection = 42;
    call.selector = 3;
    call.scalarBits = 32;
    call.scalarInputs = {1004, 0xFFFFFD70};
    call.structInput = {1, 2, 3};
    call.scalarOutputCount = 1;
    call.structOutputCapacity = 72;
    call.entryPoint = "IOConnectMethodScalarIScalarO";
    auto bytes = EncodeRequest(Request{call});
    // The first byte of a request names its operation, from which DecodeRequest picks the type to
    // fill in.
    EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(Op::CallMethod));
    Request back;
    ASSERT_TRUE(DecodeRequest(bytes.data(), bytes.size(), back));
    const auto &decoded = std::get<CallMethodRequest>(back);
    EXPECT_EQ(decoded.connection, 42u);
    EXPECT_EQ(decoded.scalarInputs, call.scalarInputs);
    EXPECT_EQ(decoded.structInput, call.structInput);
    EXPECT_EQ(decoded.entryPoint, call.entryPoint);

    SetPropertiesRequest set;
    set.entry = 9;
    set.properties = PropertyValue::Dict({{"MessageId", PropertyValue::Signed(7)}});
    bytes = EncodeRequest(Request{set});
    // Decodes into the variant that still holds the previous request, which must be replaced by
    // the new type.
    ASSERT_TRUE(DecodeRequest(bytes.data(), bytes.size(), back));
    EXPECT_EQ(std::get<SetPropertiesRequest>(back).properties, set.properties);
}

TEST(MessageCodec, BrokenRequestsAreRefused) {
    auto bytes = EncodeRequest(Request{GetPropertyRequest{5, "idVendor"}});
    Request back;
    EXPECT_FALSE(DecodeRequest(bytes.data(), bytes.size() - 1, back));  // truncated
    bytes.push_back(0);
    EXPECT_FALSE(DecodeRequest(bytes.data(), bytes.size(), back));  // trailing byte
    // Operations are numbered from 1, so 0 is unknown, as is the variant's size plus one, just
    // past the last.
    std::vector<std::uint8_t> unknown{0};
    EXPECT_FALSE(DecodeRequest(unknown.data(), unknown.size(), back));
    unknown[0] = static_cast<std::uint8_t>(std::variant_size_v<Request> + 1);
    EXPECT_FALSE(DecodeRequest(unknown.data(), unknown.size(), back));
    EXPECT_FALSE(DecodeRequest(nullptr, 0, back));
}

// Frames are written straight into a buffer the caller keeps, ahead of
// which the writer grows it: every size of field, small ones and ones larger
// than what it grows by, and a buffer that held a longer frame before, come
// out as exactly the frame.
TEST(MessageCodec, FramesIntoAKeptBufferHoldExactlyTheMessage) {
    // Longer than the frame of the first round, so leftovers would show if the buffer were not cut
    // to length. It is then reused in the later rounds.
    std::vector<std::uint8_t> frame(5000, 0xEE);  // a longer frame was here
    // 255, 256 and 257 step across a power of two; 100000 is far beyond the buffer's first size.
    for (std::size_t size : {0u, 1u, 255u, 256u, 257u, 4096u, 100000u}) {
        CallMethodRequest call;
        call.connection = 7;
        call.scalarInputs.assign(size / 8, 0x0102030405060708ull);
        call.structInput.assign(size, 0xAB);
        call.entryPoint.assign(size, 'e');
        EncodeRequestFrame(call, frame);
        auto whole = EncodeRequest(Request{call});
        // A frame is a four-byte little-endian length, which does not count itself, followed by
        // the same bytes EncodeRequest gives.
        ASSERT_EQ(frame.size(), 4 + whole.size()) << size;
        EXPECT_EQ(frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24, static_cast<int>(whole.size())) << size;
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), frame.begin() + 4)) << size;
        Request back;
        // Skips the length prefix, as DecodeRequest expects the bare message.
        ASSERT_TRUE(DecodeRequest(frame.data() + 4, frame.size() - 4, back)) << size;
        const auto &decoded = std::get<CallMethodRequest>(back);
        EXPECT_EQ(decoded.scalarInputs, call.scalarInputs) << size;
        EXPECT_EQ(decoded.structInput, call.structInput) << size;
        EXPECT_EQ(decoded.entryPoint, call.entryPoint) << size;
    }
}

TEST(MessageCodec, RepliesRoundTrip) {
    NotificationReply reply{0, 17, {2, 6}};
    auto bytes = EncodeReply(reply);
    NotificationReply back;
    // The type of the last argument decides how the bytes are read, so the caller has to know
    // which reply it is waiting for.
    ASSERT_TRUE(DecodeReply(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.notification, 17u);
    EXPECT_EQ(back.existing, (std::vector<std::uint64_t>{2, 6}));

    EventsReply events{{MatchEvent{1, 2, AddNotificationRequest::kTerminated, 3}}};
    bytes = EncodeReply(events);
    EventsReply eventsBack;
    ASSERT_TRUE(DecodeReply(bytes.data(), bytes.size(), eventsBack));
    ASSERT_EQ(eventsBack.events.size(), 1u);
    EXPECT_EQ(eventsBack.events[0].entry, 3u);
    EXPECT_FALSE(DecodeReply(bytes.data(), bytes.size() - 1, eventsBack));
}

TEST(PortSignal, EncodesSixteenBytes) {
    std::uint8_t buf[kPortSignalSize];
    EncodePortSignal(PortSignal{PortSignal::kDataAvailable, 0x1122334455667788ull}, buf);
    PortSignal back;
    ASSERT_TRUE(DecodePortSignal(buf, sizeof buf, back));
    EXPECT_EQ(back.kind, PortSignal::kDataAvailable);
    EXPECT_EQ(back.reference, 0x1122334455667788ull);
    // One byte short is refused, not filled up.
    EXPECT_FALSE(DecodePortSignal(buf, sizeof buf - 1, back));
    // A single flipped bit in the first byte is enough for the decoder to refuse the signal.
    buf[0] ^= 1;
    EXPECT_FALSE(DecodePortSignal(buf, sizeof buf, back));
}
