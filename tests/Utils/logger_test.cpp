/*
 * Checks what arrives in the system log and how platform objects read when streamed into a
 * message. The log tests set up a capture first, write through Logger and then compare the
 * captured records with their keys. The formatting tests use no log: they stream a value into a
 * string and compare the whole text, so a change in spacing, precision or number base fails.
 * Objects made with a Create function are held in CFWrapper, which releases them when the test
 * ends.
 */
#include <fstream>
#include <sstream>

#include "Utils/CFWrapper.h"
#include "Utils/Logger.h"
#include "Utils/LoggerCoreAudio.h"
#include "platform/log/asl.h"
#include "tests/platform/corefoundation/live_objects.h"

using Trellum::CFWrapper;
namespace {

using Trellum::Logger;
using LoggerTest = LiveObjectTest;

// The lambda raises the counter when it runs, so two calls for four writes prove that a filtered
// level costs no formatting. The test relies on the level threshold lying at error, between error
// and warning.
TEST_F(LoggerTest, LevelIsTestedBeforeTheMessageIsBuilt) {
    kw::asl::Capture capture;
    int built = 0;
    const struct {
        Logger::levels level;
        bool written;
    } cases[] = {{Logger::warning, false}, {Logger::error, true}, {Logger::emergency, true}, {Logger::debug, false}};
    for (const auto& c : cases)
        Logger::Write(c.level, "org.velmor.Vantrel",
                      [&](std::ostream& s) { s << "level " << c.level << " " << ++built; });
    EXPECT_EQ(built, 2);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    // The first number is the value of Logger::error and the second is the counter: the warning
    // before it was dropped without running its lambda, or the text would end in 2.
    EXPECT_EQ(records[0].message, "level 3 1");
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(*records[0].get("Facility"), "org.velmor.Vantrel");
    // The call passes neither function nor file, so Write has to take them from the call site.
    // Substrings are compared because the full function text depends on the compiler and the path
    // on the build.
    EXPECT_NE(records[0].get("Function")->find("LevelIsTestedBeforeTheMessageIsBuilt"), std::string::npos);
    EXPECT_NE(records[0].get("File")->find("logger_test.cpp"), std::string::npos);
    EXPECT_EQ(records[0].keys.size(), 4u);
}

TEST_F(LoggerTest, LogLeavesOutMissingKeysAndKeepsPercentSigns) {
    kw::asl::Capture capture;
    // The message holds conversions without matching arguments. Used as a format string it would
    // read values nobody passed, so it has to go through as plain text.
    Logger::Log(Logger::error, nullptr, "100%d %s", nullptr, nullptr, -1);
    Logger::Log(Logger::error, "F", "m", "void f()", "a.cpp", 0);
    // Log applies the level itself, not only Write: three calls leave two records.
    Logger::Log(Logger::warning, "F", "dropped", nullptr, nullptr, 1);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "100%d %s");
    EXPECT_TRUE(records[0].keys.empty());
    // Comparing a vector of pairs fixes the order of the keys as well as their values.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"Facility", "F"}, {"Function", "void f()"}, {"File", "a.cpp"}, {"Line", "0"}};
    EXPECT_EQ(records[1].keys, keys);
}

// A fresh stream for each value means default formatting, six significant digits, which is why a
// third prints as 0.333333.
template <class T>
std::string Out(T value) {
    std::ostringstream s;
    s << value;
    return s.str();
}

TEST_F(LoggerTest, PlatformObjectsInMessages) {
    const double half = 2.5, third = 1.0 / 3;
    // This is 2 to the power of 32, one more than 32 bits can hold; a number narrowed on its way
    // to the stream would print as 0.
    const SInt64 big = 4294967296LL;
    // As a double this is about 0.1000000015; six significant digits bring it back to 0.1.
    const float f = 0.1f;
    Trellum::CFWrapper<CFNumberRef> d(CFNumberCreate(nullptr, kCFNumberDoubleType, &half));
    Trellum::CFWrapper<CFNumberRef> t(CFNumberCreate(nullptr, kCFNumberDoubleType, &third));
    Trellum::CFWrapper<CFNumberRef> i(CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
    Trellum::CFWrapper<CFNumberRef> fl(CFNumberCreate(nullptr, kCFNumberFloatType, &f));
    // The cast picks the overload, since a bare nullptr doesn't say which platform type is meant.
    EXPECT_EQ(Out(static_cast<CFNumberRef>(nullptr)), "(null)");
    EXPECT_EQ(Out(kCFNumberPositiveInfinity), "+Inf");
    EXPECT_EQ(Out(kCFNumberNegativeInfinity), "-Inf");
    EXPECT_EQ(Out(kCFNumberNaN), "NaN");
    EXPECT_EQ(Out(d.get()), "2.5");
    EXPECT_EQ(Out(t.get()), "0.333333");
    EXPECT_EQ(Out(i.get()), "4294967296");
    EXPECT_EQ(Out(fl.get()), "0.1");

    // These lengths would expose a fixed or badly sized buffer. The 300 euro signs are 300 UTF-16
    // units but 900 bytes in UTF-8, so room counted in characters would cut the text.
    std::string longText(1000, 'a'), wide;
    for (int k = 0; k < 300; ++k) wide += "€";
    EXPECT_EQ(Out(CFWrapper(kw::cf::CreateString(longText)).get()), longText);
    EXPECT_EQ(Out(CFWrapper(kw::cf::CreateString(wide)).get()), wide);
    EXPECT_EQ(Out(CFSTR("")), "");
    EXPECT_EQ(Out(static_cast<CFStringRef>(nullptr)), "(null)");

    const std::string path = testing::TempDir() + "/Shown Name.flac";
    // The temporary stream closes at the end of the statement, so the file is on disk before its
    // URL is printed.
    std::ofstream(path) << "x";
    CFWrapper file(
        CFURLCreateWithFileSystemPath(nullptr, CFWrapper(kw::cf::CreateString(path)), kCFURLPOSIXPathStyle, false));
    CFWrapper gone(CFURLCreateWithString(nullptr, CFSTR("file:///no/such/file.flac"), nullptr));
    CFWrapper web(CFURLCreateWithString(nullptr, CFSTR("http://h/x.mp3"), nullptr));
    EXPECT_EQ(Out(file.get()), "Shown Name.flac");
    // A file URL without a file prints as nothing, unlike a null URL or one of another scheme,
    // which prints in full.
    EXPECT_EQ(Out(gone.get()), "");
    EXPECT_EQ(Out(web.get()), "http://h/x.mp3");
    EXPECT_EQ(Out(static_cast<CFURLRef>(nullptr)), "(null)");

    CFWrapper error(CFErrorCreate(nullptr, kCFErrorDomainPOSIX, 22, nullptr));
    EXPECT_EQ(Out(error.get()), "The operation couldn’t be completed. (NSPOSIXErrorDomain error 22.)");
    EXPECT_EQ(Out(static_cast<CFErrorRef>(nullptr)), "(null)");
    const CFUUIDBytes bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The bytes are grouped 4-2-2-2-6 as upper-case hex with leading zeros: 10 becomes 0A and 16
    // becomes 10.
    EXPECT_EQ(Out(bytes), "01020304-0506-0708-090A-0B0C0D0E0F10");
    EXPECT_EQ(Out(static_cast<CFUUIDRef>(nullptr)), "(null)");
}

}  // namespace

namespace {

// Fields not set here stay zero. Every format but Apple Lossless gets one frame per packet, which
// makes bytes per packet equal bytes per frame and explains the "1 frames/packet" in the 'aac'
// case.
AudioStreamBasicDescription Format(UInt32 id, UInt32 flags, UInt32 channels, UInt32 bits, UInt32 bytesPerFrame) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = id;
    f.mFormatFlags = flags;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    f.mBytesPerFrame = bytesPerFrame;
    f.mBytesPerPacket = bytesPerFrame;
    f.mFramesPerPacket = id == kAudioFormatAppleLossless ? 4096 : 1;
    return f;
}

TEST(LoggerCoreAudio, StreamDescriptions) {
    const UInt32 packedSigned = kAudioFormatFlagIsPacked | kAudioFormatFlagIsSignedInteger;
    // The details follow from the numbers. Two channels of 24 bits in 8 bytes leave 4 bytes a
    // sample where 3 would do, hence "unpacked". 24 shifted left by 7 is 0xc00, the count of
    // fraction bits, so 32 bits read as 8.24. A zero last byte in the format code is left out,
    // giving 'aac'.
    const struct {
        AudioStreamBasicDescription format;
        std::string text;
    } cases[] = {
        {Format(kAudioFormatLinearPCM, packedSigned, 2, 16, 4),
         "2 ch, 44100 Hz, 'lpcm' (0x0000000c) 16-bit little-endian signed integer"},
        {Format(kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsAlignedHigh, 2, 24, 8),
         "2 ch, 44100 Hz, 'lpcm' (0x00000014) 24-bit little-endian signed integer, unpacked in 4 bytes high-aligned"},
        {Format(kAudioFormatLinearPCM,
                kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved, 6, 32, 4),
         "6 ch, 44100 Hz, 'lpcm' (0x00000023) 32-bit big-endian float, deinterleaved"},
        {Format(kAudioFormatLinearPCM, packedSigned | (24u << 7), 1, 32, 4),
         "1 ch, 44100 Hz, 'lpcm' (0x00000c0c) 8.24-bit little-endian signed integer"},
        {Format(kAudioFormatLinearPCM, 0, 1, 12, 0),
         "1 ch, 44100 Hz, 'lpcm' (0x00000000) 12-bit unsigned integer low-aligned"},
        {Format(kAudioFormatLinearPCM, 0, 1, 8, 1), "1 ch, 44100 Hz, 'lpcm' (0x00000000) 8-bit unsigned integer"},
        {Format(kAudioFormatAppleLossless, 2, 2, 0, 0),
         "2 ch, 44100 Hz, 'alac' (0x00000002) from 20-bit source, 4096 frames/packet"},
        {Format(kAudioFormatAppleLossless, 5, 2, 0, 0),
         "2 ch, 44100 Hz, 'alac' (0x00000005) from UNKNOWN source bit depth, 4096 frames/packet"},
        {Format(0x61616300, 0, 2, 0, 0),
         "2 ch, 44100 Hz, 'aac' (0x00000000) 0 bits/channel, 0 bytes/packet, 1 frames/packet, 0 bytes/frame"},
    };
    for (const auto& c : cases) {
        std::ostringstream s;
        s << c.format << " " << 255;  // the stream is back to decimal afterwards
        EXPECT_EQ(s.str(), c.text + " 255");
    }
}

TEST(LoggerCoreAudio, ChannelLayouts) {
    // AudioChannelLayout declares room for a single description; the two behind it extend the
    // array to three.
    struct {
        AudioChannelLayout header;
        AudioChannelDescription more[2];
    } layout{};
    const auto text = [&] {
        std::ostringstream s;
        s << &layout.header;
        return s.str();
    };
    layout.header.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
    EXPECT_EQ(text(), "kAudioChannelLayoutTag_Stereo (0x00650002)");
    // The upper 16 bits number the layout and the lower 16 count its channels: 154 is 0x9a, so
    // with 5 channels the tag is 0x009a0005.
    layout.header.mChannelLayoutTag = (154u << 16) | 5;
    EXPECT_EQ(text(), "kAudioChannelLayoutTag_AC3_3_1_1 (0x009a0005)");
    // An unknown tag has no name to print, but the space and the value still appear.
    layout.header.mChannelLayoutTag = 0x12340002;
    EXPECT_EQ(text(), " (0x12340002)");
    layout.header.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelBitmap;
    layout.header.mChannelBitmap = 3;
    EXPECT_EQ(text(), "Channel bitmap: 0x00000003");

    layout.header.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    layout.header.mNumberChannelDescriptions = 0;
    // The heading ends in a line break even with no entries. Further breaks stand between entries,
    // so the list of three below ends without one.
    EXPECT_EQ(text(), "0 channel descriptions: \n");
    layout.header.mNumberChannelDescriptions = 3;
    layout.header.mChannelDescriptions[0] = {kAudioChannelLabel_Left, 0, {0, 0, 0}};
    layout.more[0] = {kAudioChannelLabel_UseCoordinates, 2, {1.5f, -0.5f, 0}};
    layout.more[1] = {0x10000 | 15, 0, {0, 0, 0}};
    // The printer walks the array past its declared end, so padding between the header and the
    // extra entries would make it read the wrong bytes.
    ASSERT_EQ(static_cast<void*>(&layout.more[0]), static_cast<void*>(&layout.header.mChannelDescriptions[1]));
    EXPECT_EQ(text(),
              "3 channel descriptions: \n"
              "\t0. Label = kAudioChannelLabel_Left (0x00000001)\n"
              "\t1. Coordinates = (1.5, -0.5, 0), flags = 0x00000002\n"
              "\t2. Label = kAudioChannelLabel_Discrete_15 (0x0001000f)");
    EXPECT_EQ(Out(static_cast<const AudioChannelLayout*>(nullptr)), "(null)");
}

}  // namespace
