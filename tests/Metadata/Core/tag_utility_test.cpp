/*
 * Checks the helpers that carry values between Core Foundation and TagLib: adders that put typed
 * numbers and strings in a dictionary, string conversion both ways, and Base64 coding of byte
 * vectors. Each test calls a helper and then inspects the stored object or the returned bytes. Log
 * output depends on the shared Logger::currentLogLevel, so a test that looks at records sets the
 * level around the call and puts it to 3 afterwards.
 */
#include "Metadata/Core/Base64Utilities.h"
#include "Metadata/Core/CFDictionaryUtilities.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "Utils/CFWrapper.h"
#include "Utils/Logger.h"
#include "platform/log/asl.h"
#include "test_metadata.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using Trellum::CFWrapper;
namespace {

using TagUtilities = LiveObjectTest;

TEST_F(TagUtilities, AddersStoreTheirTypeReplaceAndIgnoreNulls) {
    CFWrapper d(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    Trellum::AddIntToDictionary(d, CFSTR("i"), 7);
    // The same key again: -2 must replace the 7, which the count and the value read below confirm.
    Trellum::AddIntToDictionary(d, CFSTR("i"), -2);
    Trellum::AddLongLongToDictionary(d, CFSTR("l"), 1LL << 40);
    Trellum::AddFloatToDictionary(d, CFSTR("f"), 0.5f);
    Trellum::AddDoubleToDictionary(d, CFSTR("d"), 0.25);
    Trellum::AddIntToDictionaryAsString(d, CFSTR("s"), -5);
    // A null dictionary or a null key must leave d as it was.
    Trellum::AddIntToDictionary(nullptr, CFSTR("x"), 1);
    Trellum::AddDoubleToDictionary(d, nullptr, 1);
    // Six valid calls on five keys. The count is asserted because a missing key would hand a null
    // number to the CFNumber calls below.
    ASSERT_EQ(CFDictionaryGetCount(d), 5);
    const struct {
        CFStringRef key;
        CFNumberType type;
    } numbers[] = {{CFSTR("i"), kCFNumberSInt32Type},
                   {CFSTR("l"), kCFNumberSInt64Type},
                   {CFSTR("f"), kCFNumberFloat32Type},
                   {CFSTR("d"), kCFNumberFloat64Type}};
    for (const auto& n : numbers)
        EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(CFDictionaryGetValue(d, n.key))), n.type);
    int i = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(d, CFSTR("i"))), kCFNumberIntType, &i);
    EXPECT_EQ(i, -2);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, CFSTR("s")), CFSTR("-5")));
}

TEST_F(TagUtilities, TagLibStrings) {
    CFWrapper d(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    // An empty string is stored as a value, while a null one adds no key.
    Trellum::Audio::AddStringToCFDictionary(d, CFSTR("empty"), TagLib::String(""));
    Trellum::Audio::AddStringToCFDictionary(d, CFSTR("null"), TagLib::String::null);
    // The clef lies outside the 16-bit range and takes two UTF-16 units, so this covers surrogate
    // pairs.
    Trellum::Audio::AddStringToCFDictionary(d, CFSTR("text"), TagLib::String("Ünïcödé 𝄞", TagLib::String::UTF8));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, CFSTR("empty")), CFSTR("")));
    EXPECT_FALSE(CFDictionaryContainsKey(d, CFSTR("null")));
    EXPECT_EQ(kw::cf::ToUTF8(static_cast<CFStringRef>(CFDictionaryGetValue(d, CFSTR("text")))), "Ünïcödé 𝄞");

    EXPECT_TRUE(Trellum::Audio::StringFromCFString(nullptr).isNull());
    const TagLib::String empty = Trellum::Audio::StringFromCFString(CFSTR(""));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isNull());
    EXPECT_EQ(Trellum::Audio::StringFromCFString(CFSTR("a𝄞“b”")).to8Bit(true), "a𝄞“b”");

    // A string that cannot be converted whole (a lone surrogate) is cut there, with a
    // warning when the level allows it.
    const UniChar broken[] = {u'o', u'k', 0xDC00, u'x'};
    // 0xDC00 is a low surrogate with no high one before it. Conversion stops there, so 2 of the 4
    // units survive and the x behind it is lost too.
    CFWrapper s(CFStringCreateWithCharacters(nullptr, broken, 4));
    kw::asl::Capture capture;
    Trellum::Logger::currentLogLevel = 4;
    EXPECT_EQ(Trellum::Audio::StringFromCFString(s).to8Bit(true), "ok");
    Trellum::Logger::currentLogLevel = 3;
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "CFStringGetBytes failed: converted 2 of 4 characters");
}

TEST_F(TagUtilities, Base64) {
    // The length is given because the data starts with a zero byte, which would end a C string.
    // Twelve bytes make four groups of three, hence 16 characters and no padding: 00 ff 20 becomes
    // AP8g.
    const TagLib::ByteVector bytes("\x00\xff picture \x01", 12);
    const TagLib::ByteVector encoded = Trellum::Audio::EncodeBase64(bytes);
    EXPECT_EQ(encoded, TagLib::ByteVector("AP8gcGljdHVyZSAB"));
    EXPECT_EQ(Trellum::Audio::DecodeBase64(encoded), bytes);
    // A CRLF line break inside the text must be skipped.
    EXPECT_EQ(Trellum::Audio::DecodeBase64(TagLib::ByteVector("AP8gcGlj\r\ndHVyZSAB")), bytes);
    EXPECT_TRUE(Trellum::Audio::EncodeBase64(TagLib::ByteVector()).isEmpty());

    kw::asl::Capture capture;
    Trellum::Logger::currentLogLevel = 7;
    EXPECT_TRUE(Trellum::Audio::DecodeBase64(TagLib::ByteVector("not*base64")).isEmpty());
    Trellum::Logger::currentLogLevel = 3;
    EXPECT_TRUE(capture.records().empty());  // a failed decode logs nothing
}

}  // namespace
