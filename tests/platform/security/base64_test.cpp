/*
 * Runs Base64 encoding and decoding through the SecTransform interface. The Transform helper
 * performs the whole sequence of create, set input, execute and copy out, and turns a failure into
 * an empty optional after checking that an error came with it. The tests cover round trips,
 * tolerance of whitespace and absent padding, and refusal of other encodings or input types, with
 * the live object count guarding the releases.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/security/SecTransform.h"

namespace {

// Runs a transform over text; nothing when it fails (and then an error was given).
std::optional<std::string> Transform(bool encode, const std::string& input) {
    CFErrorRef error = nullptr;
    SecTransformRef t = encode ? SecEncodeTransformCreate(kSecBase64Encoding, &error)
                               : SecDecodeTransformCreate(kSecBase64Encoding, &error);
    // Borrows the input's buffer without copying, and the null allocator keeps CF from freeing it.
    // The input must therefore outlive the data object, which the caller's string does.
    CFDataRef data = CFDataCreateWithBytesNoCopy(nullptr, reinterpret_cast<const UInt8*>(input.data()),
                                                 static_cast<CFIndex>(input.size()), kCFAllocatorNull);
    EXPECT_TRUE(SecTransformSetAttribute(t, kSecTransformInputAttributeName, data, &error));
    CFRelease(data);
    CFTypeRef out = SecTransformExecute(t, &error);
    // The result is owned separately from the transform, so it is still readable after this and
    // needs its own release.
    CFRelease(t);
    if (!out) {
        EXPECT_TRUE(error);
        CFRelease(error);
        return std::nullopt;
    }
    EXPECT_EQ(error, nullptr);
    // Built from pointer and length, so zero bytes in decoded data survive.
    std::string result(reinterpret_cast<const char*>(CFDataGetBytePtr(static_cast<CFDataRef>(out))),
                       static_cast<std::size_t>(CFDataGetLength(static_cast<CFDataRef>(out))));
    CFRelease(out);
    return result;
}

TEST(Base64, EncodesAndDecodes) {
    const auto baseline = kw::cf::LiveObjectCount();
    const struct {
        std::string plain, encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {std::string("\0\xff\x10", 3), "AP8Q"},
                 {std::string(100, 'x'), std::string(132, '\0')}};
    for (const auto& c : cases) {
        const auto encoded = Transform(true, c.plain);
        ASSERT_TRUE(encoded);
        // A zero byte in the expected text marks the row whose encoding is not spelled out; that
        // row is checked for line breaks and by the round trip.
        if (c.encoded.find('\0') == std::string::npos) {
            EXPECT_EQ(*encoded, c.encoded);
        }
        // The 100-byte row matters here: it encodes to 136 characters, long enough for an encoder
        // that wraps lines to show it.
        EXPECT_EQ(encoded->find('\n'), std::string::npos);  // no line breaks
        EXPECT_EQ(Transform(false, *encoded), c.plain);
    }
    EXPECT_EQ(kw::cf::LiveObjectCount(), baseline);
}

TEST(Base64, DecodingIsLenientAboutLayoutAndStrictAboutContent) {
    const auto baseline = kw::cf::LiveObjectCount();
    const struct {
        std::string input;
        std::optional<std::string> output;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"}, {"Zm9vYg", "foob"},                                      // padding left out
        {" Zm8= ", "fo"},           {"Zm9v*mFy", std::nullopt}, {"Zg==Zg==", std::nullopt},  // data after the padding
        {"Z", std::nullopt},        {"Zg===", std::nullopt},
    };
    // In "Zm9vYg" the last two characters carry 12 bits, enough for the byte "b". A lone "Z"
    // carries 6 bits, less than a byte, and is refused.
    for (const auto& c : cases) EXPECT_EQ(Transform(false, c.input), c.output) << c.input;
    EXPECT_EQ(kw::cf::LiveObjectCount(), baseline);
}

TEST(Base64, RefusesOtherEncodingsAndInputs) {
    const auto baseline = kw::cf::LiveObjectCount();
    CFErrorRef error = nullptr;
    EXPECT_EQ(SecEncodeTransformCreate(CFSTR("base32"), &error), nullptr);
    ASSERT_TRUE(error);
    CFRelease(error);
    // The released pointer is cleared before the variable is handed to another call.
    error = nullptr;
    SecTransformRef t = SecDecodeTransformCreate(kSecBase64Encoding, nullptr);
    EXPECT_FALSE(SecTransformSetAttribute(t, kSecTransformInputAttributeName, CFSTR("not data"), &error));
    CFRelease(error);
    // Refusing the string left the transform without input, so execution must fail, here with no
    // place given for an error.
    EXPECT_EQ(SecTransformExecute(t, nullptr), nullptr);  // no input set
    CFRelease(t);
    EXPECT_EQ(kw::cf::LiveObjectCount(), baseline);
}

}  // namespace
