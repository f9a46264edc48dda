/*
 * Reads image type, pixel size and bit depth through the CGImageSource calls, without looking at
 * decoded pixels. ProbeBytes turns a byte buffer into a comparable Probe, or into nothing when no
 * source can be made, and both tests run tables through it. One table uses files written by
 * ffmpeg, the other hand-built headers, including damaged ones. Each test also compares the count
 * of live CF objects before and after, so a missing release fails it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/imageio/ImageIO.h"

namespace {

// The defaulted comparison lets a whole result, wrapped in an optional, be checked in one
// expectation.
struct Probe {
    std::string type;
    int width, height, depth;
    bool operator==(const Probe&) const = default;
};

// The number is borrowed from the dictionary, so it is not released here and props must outlive
// the call.
int Get(CFDictionaryRef props, CFStringRef key) {
    int v = -1;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(props, key)), kCFNumberIntType, &v);
    return v;
}

// Creates a source over the bytes and copies out what the tests compare. Objects obtained from
// Create and Copy calls are released here on both the success and the refusal path, as the
// callers' object counts require.
std::optional<Probe> ProbeBytes(const std::vector<UInt8>& bytes) {
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
    CGImageSourceRef src = CGImageSourceCreateWithData(data, nullptr);
    // Released before the source is used, so the source has to hold on to the data itself.
    CFRelease(data);
    if (!src) return std::nullopt;
    CFDictionaryRef props = CGImageSourceCopyPropertiesAtIndex(src, 0, nullptr);
    // The inputs are single pictures, so index 1 must have no properties.
    EXPECT_EQ(CGImageSourceCopyPropertiesAtIndex(src, 1, nullptr), nullptr);
    // The type string belongs to the source and is converted to UTF-8 before the source is
    // released.
    Probe p{kw::cf::ToUTF8(CGImageSourceGetType(src)), Get(props, kCGImagePropertyPixelWidth),
            Get(props, kCGImagePropertyPixelHeight), Get(props, kCGImagePropertyDepth)};
    CFRelease(props);
    CFRelease(src);
    return p;
}

// Taking ints lets the tables mix character literals with numbers; each value is narrowed to one
// byte.
std::vector<UInt8> Bytes(std::initializer_list<int> values) { return std::vector<UInt8>(values.begin(), values.end()); }

// Real pictures, written by an independent encoder.
TEST(ImageIO, ReadsPicturesWrittenByAnEncoder) {
    const auto baseline = kw::cf::LiveObjectCount();
    const struct {
        const char *file, *args;
        Probe want;
    } cases[] = {
        {"a.png", "", {"public.png", 38, 22, 8}},
        {"a.jpg", "", {"public.jpeg", 38, 22, 8}},
        {"a.gif", "", {"com.compuserve.gif", 38, 22, 8}},
        {"a.bmp", "", {"com.microsoft.bmp", 38, 22, 8}},
        {"a.tiff", "", {"public.tiff", 38, 22, 8}},
        {"b.webp", "-lossless 1", {"org.webmproject.webp", 38, 22, 8}},
    };
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    for (const auto& c : cases) {
        const std::string path = testing::TempDir() + "/" + c.file;
        // Width and height differ, 38 by 22, so a reader that swapped them would be caught. The
        // row's extra arguments go before the output path.
        const std::string cmd = std::string("ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=38x22 -frames:v 1 ") +
                                c.args + " '" + path + "'";
        if (std::system(cmd.c_str()) != 0) {
            // A failure to write one format is recorded without ending the test, so the remaining
            // formats are still probed.
            ADD_FAILURE() << "could not write " << c.file;
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<UInt8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(ProbeBytes(bytes), c.want) << c.file;
    }
    EXPECT_EQ(kw::cf::LiveObjectCount(), baseline);
}

TEST(ImageIO, HeadersAndTheirFaults) {
    const auto baseline = kw::cf::LiveObjectCount();
    const std::vector<UInt8> png = Bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0,   0,  0, 13, 'I', 'H', 'D',
                                          'R',  0,   0,   1,   0,  0,  0,  0,  200, 16, 6, 0,  0,   0});
    std::vector<UInt8> zeroWidth = png;
    // Offset 18 holds the 1 that makes the width 256; clearing it leaves a width of zero, which
    // must be refused although the header is otherwise unchanged.
    zeroWidth[18] = 0;
    const struct {
        const char* name;
        std::vector<UInt8> bytes;
        std::optional<Probe> want;
    } cases[] = {
        {"png 16-bit", png, Probe{"public.png", 256, 200, 16}},
        {"png truncated", std::vector<UInt8>(png.begin(), png.begin() + 20), std::nullopt},
        {"png zero width", zeroWidth, std::nullopt},
        {"jpeg after an APP0 segment",
         Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC2, 0, 11, 12, 0, 5, 1, 2, 3, 1, 0x11, 0}),
         Probe{"public.jpeg", 258, 5, 12}},
        {"jpeg without frame", Bytes({0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0xFF, 0xD9}), std::nullopt},
        {"jpeg segment running off the end", Bytes({0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0, 1, 2}), std::nullopt},
        {"bmp top-down", Bytes({'B', 'M', 0, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0,  40,
                                0,   0,   0, 3, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 32, 0}),
         Probe{"com.microsoft.bmp", 3, 2, 8}},
        {"tiff big-endian, offset past the end", Bytes({'M', 'M', 0, '*', 0, 0, 0x10, 0}), std::nullopt},
        {"webp lossy", Bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W',  'E',  'B',  'P', 'V', 'P', '8',
                              ' ', 0,   0,   0,   0, 0, 0, 0, 0x9D, 0x01, 0x2A, 64,  0,   48,  0}),
         Probe{"org.webmproject.webp", 64, 48, 8}},
        {"webp extended", Bytes({'R', 'I', 'F', 'F', 0, 0,    0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
                                 'X', 10,  0,   0,   0, 0x10, 0, 0, 0,   99,  0,   0,   49,  0,   0}),
         Probe{"org.webmproject.webp", 100, 50, 8}},
        {"text", Bytes({'h', 'e', 'l', 'l', 'o'}), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    // Refused headers compare as an empty optional, so one expectation covers both outcomes and
    // the row's name identifies a failure.
    for (const auto& c : cases) EXPECT_EQ(ProbeBytes(c.bytes), c.want) << c.name;
    EXPECT_EQ(CGImageSourceCreateWithData(nullptr, nullptr), nullptr);
    EXPECT_EQ(kw::cf::LiveObjectCount(), baseline);
}

}  // namespace
