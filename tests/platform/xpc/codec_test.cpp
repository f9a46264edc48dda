// The value encoding on its own: every kind survives exactly, and malformed input is refused
// without a crash or an unbounded allocation.
#include "platform/xpc/Frame.h"
#include "tests/platform/xpc/value_testing.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kw::xpc;
using namespace kw::xpc::testing;

TEST(XPCCodec, RoundTripKeepsEveryKindAndNumberType) {
    for (auto& [name, value] : valueTable()) {
        Encoder out;
        ASSERT_TRUE(out.value(value.get())) << name;
        Decoder in(out.buffer());
        Object back;
        ASSERT_TRUE(in.value(back)) << name;
        EXPECT_TRUE(in.atEnd()) << name;
        EXPECT_TRUE(sameValue(value.get(), back.get())) << name;
    }
    // A boolean is not the number 1, and an SInt16 is not an SInt32 of the same value.
    EXPECT_FALSE(sameValue(boolean(true).get(), num<int8_t>(kCFNumberSInt8Type, 1).get()));
    EXPECT_FALSE(sameValue(num<int16_t>(kCFNumberSInt16Type, 5).get(), num<int32_t>(kCFNumberSInt32Type, 5).get()));
}

// A string holding a lone UTF-16 surrogate cannot go as UTF-8: it goes whole, the surrogate
// replaced, never cut short at that point.
TEST(XPCCodec, LoneSurrogateIsReplacedNotTruncated) {
    Object lone =
        Object::adopt(kw::cf::CreateStringWithUTF16(u"ab\xD800"
                                                    u"cd"));
    Encoder out;
    ASSERT_TRUE(out.value(lone.get()));
    Decoder in(out.buffer());
    Object back;
    ASSERT_TRUE(in.value(back));
    EXPECT_TRUE(sameValue(back.get(), str("ab\xEF\xBF\xBD"
                                          "cd")
                                          .get()));
}

TEST(XPCCodec, DocumentedBytesOfANumber) {
    Encoder out;
    ASSERT_TRUE(out.value(num<int16_t>(kCFNumberSInt16Type, 120).get()));
    EXPECT_EQ(out.buffer(), (std::vector<uint8_t>{0x02, 0x02, 0x78, 0x00}));
}

TEST(XPCCodec, RefusesMalformedValues) {
    std::vector<uint8_t> deep;
    for (int i = 0; i < 1000; ++i) deep.insert(deep.end(), {0x06, 1, 0, 0, 0});
    deep.push_back(0x00);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"unknown tag", {0x63}},
        {"boolean 2", {0x01, 0x02}},
        {"number type 0", {0x02, 0x00, 1}},
        {"number type 17", {0x02, 17, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"truncated number", {0x02, 0x04, 1, 2, 3}},
        {"string longer than input", {0x03, 10, 0, 0, 0, 'a'}},
        {"overlong UTF-8", {0x03, 2, 0, 0, 0, 0xC0, 0x80}},
        {"UTF-16 surrogate in UTF-8", {0x03, 3, 0, 0, 0, 0xED, 0xA0, 0x80}},
        {"huge data length", {0x04, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"array count beyond input", {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {"nil inside an array", {0x06, 1, 0, 0, 0, 0x00}},
        {"duplicate dictionary keys", {0x07, 2, 0, 0, 0, 1, 0, 0, 0, 'k', 0x01, 1, 1, 0, 0, 0, 'k', 0x01, 0}},
        {"error with non-dictionary user info", {0x08, 1, 0, 0, 0, 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 1}},
        {"nesting 1000 deep", deep},
    };
    for (auto& c : cases) {
        Decoder in(c.bytes);
        Object out;
        EXPECT_FALSE(in.value(out)) << c.name;
    }
}

TEST(XPCCodec, ArgumentsAreCheckedAgainstTheirKinds) {
    Encoder out;
    ASSERT_TRUE(out.arguments({str("a"), Object()}));
    Arguments args;
    EXPECT_TRUE(Decoder(out.buffer()).arguments({kString, kString | kNil}, args));
    EXPECT_FALSE(Decoder(out.buffer()).arguments({kString, kString}, args)) << "nil where a string is required";
    EXPECT_FALSE(Decoder(out.buffer()).arguments({kString}, args)) << "argument count";
    EXPECT_FALSE(Decoder(out.buffer()).arguments({kData, kString | kNil}, args)) << "wrong kind";
}

// Each value decoded costs an object: a message of more values than any real one carries is
// refused, however few bytes each takes.
TEST(XPCCodec, ValuesPerMessageAreBounded) {
    for (uint32_t nulls : {kMaxValuesPerMessage - 1, kMaxValuesPerMessage}) {
        std::vector<uint8_t> bytes = {0x06};
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(nulls >> (8 * i)));
        bytes.insert(bytes.end(), nulls, 0x09);
        Object out;
        // The array counts as one value too.
        EXPECT_EQ(Decoder(bytes).value(out), nulls < kMaxValuesPerMessage) << nulls;
    }
}

namespace {

std::vector<uint8_t> frameHeader(FrameType type, uint32_t length) {
    std::vector<uint8_t> out = {'K', 'W', 'X', '1'};
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(length >> (8 * i)));
    out.push_back(uint8_t(type));
    out.insert(out.end(), 11, 0);
    return out;
}

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

}  // namespace

// A frame's room is reserved as its bytes arrive, never from what its header claims, and a
// length over the limit of its type is refused from the header alone.
TEST(XPCFrame, ReaderReservesAsBytesArriveAndRefusesOverLimitLengths) {
    const FrameLimits limits{kMaxHelloBody, 32u << 20, 1024};
    {
        // 24 MiB announced, 100 KiB sent, then the sender stops.
        SocketPair sp;
        auto bytes = frameHeader(FrameType::call, 24u << 20);
        bytes.resize(bytes.size() + 100 * 1024, 0x55);
        std::thread writer([&] {
            ::send(sp.fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::shutdown(sp.fds[1], SHUT_WR);
        });
        FrameReader reader(sp.fds[0]);
        Frame frame;
        EXPECT_EQ(reader.next(frame, limits), ReadResult::malformed);
        writer.join();
        EXPECT_LE(reader.reservedBytes(), size_t(256 * 1024));
    }
    struct Case {
        const char* name;
        FrameType type;
        uint32_t length;
        ReadResult expected;
    };
    const Case cases[] = {
        {"reply at its limit", FrameType::reply, 1024, ReadResult::frame},
        {"reply over its limit", FrameType::reply, 1025, ReadResult::malformed},
        {"hello over its limit", FrameType::hello, kMaxHelloBody + 1, ReadResult::malformed},
        {"5 MiB call", FrameType::call, 5u << 20, ReadResult::frame},
    };
    for (auto& c : cases) {
        SocketPair sp;
        // Only the header is written while the reader decides: an over-limit length must not
        // wait for its body (the socket's end follows only after the verdict).
        auto header = frameHeader(c.type, c.length);
        ASSERT_EQ(::send(sp.fds[1], header.data(), header.size(), MSG_NOSIGNAL), ssize_t(header.size()));
        std::vector<uint8_t> body(c.length);
        for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
        std::thread writer;
        if (c.expected == ReadResult::frame)
            writer = std::thread([&] { ::send(sp.fds[1], body.data(), body.size(), MSG_NOSIGNAL); });
        FrameReader reader(sp.fds[0]);
        Frame frame;
        EXPECT_EQ(reader.next(frame, limits), c.expected) << c.name;
        if (writer.joinable()) writer.join();
        if (c.expected == ReadResult::frame) {
            EXPECT_EQ(frame.type, c.type) << c.name;
            EXPECT_EQ(frame.body, body) << c.name;
        }
    }
}
