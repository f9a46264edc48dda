// The value encoding on its own: every kind survives exactly, and malformed input is refused
// without a crash or an unbounded allocation.
#include "tests/platform/xpc/ValueTesting.h"

#include <gtest/gtest.h>

using namespace kwxpc;
using namespace kwxpc::testing;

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
    Object lone = Object::adopt(kwcf::CreateStringWithUTF16(u"ab\xD800" u"cd"));
    Encoder out;
    ASSERT_TRUE(out.value(lone.get()));
    Decoder in(out.buffer());
    Object back;
    ASSERT_TRUE(in.value(back));
    EXPECT_TRUE(sameValue(back.get(), str("ab\xEF\xBF\xBD" "cd").get()));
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
