/*
 * Tests string objects from literals and encodings through searching, number parsing, editing and
 * formatting. Text goes in as UTF-8 or another encoding and mostly comes back through ToUTF8 for
 * comparison, while lengths and ranges are counted in UTF-16 units. Passes drives the partial
 * conversion in a loop, feeding the count of converted units back in as the next start. Owned
 * releases created strings so that the fixture's live-object check balances.
 */
#include <cmath>
#include <string>

#include "live_objects.h"

namespace {

using Strings = LiveObjectTest;

// Static initialisation in another unit may use literals before main.
const CFStringRef kEarly = CFSTR("Title");
// Calling into the string during static initialisation, not just storing the pointer, shows that
// the literal is complete before main.
const CFIndex kEarlyLength = CFStringGetLength(kEarly);

TEST_F(Strings, LiteralsAreImmortalSharedAndUsableBeforeMain) {
    EXPECT_EQ(kEarlyLength, 5);
    // Pointer equality: the same text written in two places yields one object.
    EXPECT_EQ(kEarly, CFSTR("Title"));
    const CFIndex before = kw::cf::LiveObjectCount();
    // Three releases without a retain, then a retain without a release; neither may change the
    // live count or damage the literal.
    for (int k = 0; k < 3; ++k) CFRelease(CFSTR("Title"));
    CFRetain(kEarly);
    EXPECT_EQ(kw::cf::ToUTF8(kEarly), "Title");
    EXPECT_EQ(kw::cf::LiveObjectCount(), before);
    EXPECT_EQ(kw::cf::ToUTF8(CFSTR("The file “%@” does not exist.")), "The file “%@” does not exist.");
}

TEST_F(Strings, LengthsCountUTF16Units) {
    const struct {
        const char* utf8;
        // 𝄞 lies outside the 16-bit range and needs a surrogate pair, so "€𝄞x" counts 1 + 2 + 1 =
        // 4 although it takes 8 bytes in UTF-8.
        CFIndex length;
    } cases[] = {{"", 0}, {"abc", 3}, {"é", 1}, {"𝄞", 2}, {"a“b”", 4}, {"€𝄞x", 4}};
    for (const auto& c : cases) {
        Owned s(CFStringCreateWithCString(nullptr, c.utf8, kCFStringEncodingUTF8));
        ASSERT_TRUE(s.ref) << c.utf8;
        EXPECT_EQ(CFStringGetLength(s), c.length) << c.utf8;
        EXPECT_EQ(kw::cf::ToUTF8(s), c.utf8);
    }
    // Malformed input gives null instead of a shortened string: here a two-byte sequence lacks its
    // second byte.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3", kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xED\xA0\x80", kCFStringEncodingUTF8), nullptr);  // a surrogate
    // The same bytes are valid UTF-8, but ASCII has nothing above 0x7F.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xC3\xA9", kCFStringEncodingASCII), nullptr);
    Owned latin(CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingISOLatin1));
    EXPECT_EQ(kw::cf::ToUTF8(latin), "café");
}

// Converts the whole string in passes through a fixed buffer, as the log output does.
std::vector<CFIndex> Passes(CFStringRef s, CFIndex bufferSize, std::string& out) {
    std::vector<CFIndex> passes;
    std::vector<UInt8> buffer(bufferSize);
    // Two different units are in play: done and n count UTF-16 units of the string, while used
    // counts bytes written to the buffer.
    for (CFIndex done = 0; done < CFStringGetLength(s);) {
        CFIndex used = 0;
        const CFIndex n = CFStringGetBytes(s, CFRangeMake(done, CFStringGetLength(s) - done), kCFStringEncodingUTF8, 0,
                                           false, buffer.data(), bufferSize, &used);
        // Nothing converted means the next character is larger than the whole buffer. Without this
        // exit the loop would retry the same position forever.
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), used);
        passes.push_back(n);
        done += n;
    }
    return passes;
}

TEST_F(Strings, GetBytesStopsBeforeACharacterThatDoesNotFit) {
    std::string ascii(1000, 'a'), euro;
    // Each € takes three bytes, so a 512-byte buffer holds 170 of them in 510 bytes and leaves two
    // unused. The second pass converts the other 130.
    for (int k = 0; k < 300; ++k) euro += "€";
    const struct {
        std::string text;
        CFIndex buffer;
        std::vector<CFIndex> passes;
    } cases[] = {
        {ascii, 512, {512, 488}},
        {euro, 512, {170, 130}},
        {"x𝄞", 4, {1, 2}},  // the surrogate pair is never split
        {"𝄞", 3, {}},       // does not fit at all
    };
    for (const auto& c : cases) {
        Owned s(kw::cf::CreateString(c.text));
        std::string out;
        // The message shows only the first eight bytes, to keep the long rows readable.
        EXPECT_EQ(Passes(s, c.buffer, out), c.passes) << c.text.substr(0, 8);
        // When no pass succeeds, out stays empty and cannot match the text, so only the pass list
        // is checked.
        if (!c.passes.empty()) {
            EXPECT_EQ(out, c.text);
        }
    }
    // A null buffer measures the whole conversion.
    Owned s(kw::cf::CreateString("a€𝄞"));
    CFIndex used = 0;
    // The four units are a, € and the two halves of 𝄞, and they need 1 + 3 + 4 = 8 bytes.
    EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 4);
    EXPECT_EQ(used, 8);
    // A lone surrogate stops a conversion without loss byte, and is replaced with one.
    const UniChar lone[] = {u'a', 0xD800, u'b'};
    Owned broken(CFStringCreateWithCharacters(nullptr, lone, 3));
    UInt8 buf[8];
    // Only the leading a is converted, and the return value counts that one unit.
    EXPECT_EQ(CFStringGetBytes(broken, CFRangeMake(0, 3), kCFStringEncodingUTF8, 0, false, buf, 8, &used), 1);
    // With '?' as the loss byte all three units are consumed, and used is now 3, the length
    // compared below.
    EXPECT_EQ(CFStringGetBytes(broken, CFRangeMake(0, 3), kCFStringEncodingUTF8, '?', false, buf, 8, &used), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), used), "a?b");
}

TEST_F(Strings, CStringConversionNeedsRoomForEverything) {
    Owned s(kw::cf::CreateString("né"));
    char buf[8];
    // "né" is three bytes in UTF-8, so four is the smallest buffer that also holds the terminating
    // null; three is refused just below.
    EXPECT_TRUE(CFStringGetCString(s, buf, 4, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, "né");
    EXPECT_FALSE(CFStringGetCString(s, buf, 3, kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingASCII));
    EXPECT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingISOLatin1));
    EXPECT_STREQ(buf, "n\xE9");
    // Three bytes per UTF-16 unit is the worst case for UTF-8: a four-byte character already
    // occupies two units, so it costs less per unit.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(2, kCFStringEncodingUTF8), 6);
}

TEST_F(Strings, CompareFindAndPrefixes) {
    EXPECT_EQ(CFStringCompare(CFSTR("FILE"), CFSTR("file"), kCFCompareCaseInsensitive), kCFCompareEqualTo);
    // Case folding has to reach beyond ASCII.
    EXPECT_EQ(CFStringCompare(CFSTR("ÉTÉ"), CFSTR("été"), kCFCompareCaseInsensitive), kCFCompareEqualTo);
    // Without folding the order follows the code values, and 'F' (0x46) comes before 'f' (0x66).
    EXPECT_EQ(CFStringCompare(CFSTR("FILE"), CFSTR("file"), 0), kCFCompareLessThan);
    // When one string is a prefix of the other, the longer one is greater.
    EXPECT_EQ(CFStringCompare(CFSTR("mp3"), CFSTR("mp"), kCFCompareCaseInsensitive), kCFCompareGreaterThan);
    EXPECT_TRUE(CFStringHasPrefix(CFSTR("file:///a"), CFSTR("file:")));
    EXPECT_FALSE(CFStringHasPrefix(CFSTR("FILE:///a"), CFSTR("file:")));
    EXPECT_TRUE(CFStringHasSuffix(CFSTR("a.flac"), CFSTR(".flac")));
    EXPECT_EQ(CFStringFind(CFSTR("3/12/x"), CFSTR("/"), 0).location, 1);
    // Searching backwards finds the last separator, but the location is still counted from the
    // start of the string.
    EXPECT_EQ(CFStringFind(CFSTR("3/12/x"), CFSTR("/"), kCFCompareBackwards).location, 4);
    EXPECT_EQ(CFStringFind(CFSTR("Abc"), CFSTR("B"), kCFCompareCaseInsensitive).location, 1);
    EXPECT_EQ(CFStringFind(CFSTR("Abc"), CFSTR("x"), 0).location, kCFNotFound);
    Owned parts(CFStringCreateArrayBySeparatingStrings(nullptr, CFSTR("3/12"), CFSTR("/")));
    ASSERT_EQ(CFArrayGetCount(parts), 2);
    // The element belongs to the array and is only borrowed here, so it is not released
    // separately.
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(parts, 1), CFSTR("12")));
}

TEST_F(Strings, NumericValues) {
    // Parsing skips leading blanks and stops at the first character that doesn't fit, so units
    // such as dB are ignored. The integer reader knows no exponent: "1.5e2" gives 1 as an integer
    // but 150 as a double. Integers too large for 32 bits clamp to 2147483647.
    const struct {
        const char* text;
        SInt32 i;
        double d;
    } cases[] = {
        {"12", 12, 12},
        {"  -7 dB", -7, -7},
        {"+3.5 dB", 3, 3.5},
        {"-6.02 dB", -6, -6.02},
        {"abc", 0, 0},
        {"", 0, 0},
        {"3/12", 3, 3},
        {"99999999999", 2147483647, 99999999999.0},
        {"1.5e2", 1, 150},
        {".25", 0, 0.25},
        // Beyond a double: infinite when too large (not a plausible 0), zero when too small.
        {"1e999 dB", 1, HUGE_VAL},
        {"-1e999", -1, -HUGE_VAL},
        {"1e-999", 1, 0},
    };
    for (const auto& c : cases) {
        Owned s(kw::cf::CreateString(c.text));
        EXPECT_EQ(CFStringGetIntValue(s), c.i) << c.text;
        EXPECT_DOUBLE_EQ(CFStringGetDoubleValue(s), c.d) << c.text;
    }
}

TEST_F(Strings, MutableStringsAndSubstrings) {
    Owned m(CFStringCreateMutable(nullptr, 0));
    CFStringAppend(m, CFSTR("  ab"));
    CFStringAppendCString(m, "é ", kCFStringEncodingUTF8);
    // The source and the destination are the same string, so the append must not read text it is
    // just adding. "  abé " becomes "  abé   abé ", and the trim then removes only the outer
    // blanks.
    CFStringAppend(m, m.ref);
    CFStringTrimWhitespace(m);
    EXPECT_EQ(kw::cf::ToUTF8(m), "abé   abé");
    Owned copy(CFStringCreateCopy(nullptr, m));
    // The source can still change, so a copy must be a separate object, though equal and with the
    // same hash.
    EXPECT_NE(copy.ref, m.ref);
    EXPECT_TRUE(CFEqual(copy, m));
    EXPECT_EQ(CFHash(copy), CFHash(m));
    // After trimming the string has nine units: abé, three blanks, abé. Position 6 therefore
    // starts the second word.
    Owned sub(CFStringCreateWithSubstring(nullptr, m, CFRangeMake(6, 3)));
    EXPECT_EQ(kw::cf::ToUTF8(sub), "abé");
    // Units 8 to 13 would run past the end at 9, and the result is null, not a shortened string.
    EXPECT_EQ(CFStringCreateWithSubstring(nullptr, m, CFRangeMake(8, 5)), nullptr);
}

TEST_F(Strings, Formatting) {
    const double twoAndAHalf = 2.5;
    Owned number(CFNumberCreate(nullptr, kCFNumberDoubleType, &twoAndAHalf));
    const SInt32 answer = 42;
    Owned integer(CFNumberCreate(nullptr, kCFNumberIntType, &answer));
    const UInt8 raw[] = {0xde, 0xad};
    Owned data(CFDataCreate(nullptr, raw, 2));
    // Each temporary Owned lives until ToUTF8 has returned its std::string, so no row keeps a
    // string object alive. Objects passed as format arguments are written as .ref because a
    // variadic call would not convert the wrapper to its pointer. The last row shows that after an
    // unknown directive the rest of the format is copied as it stands, even a valid %d with an
    // argument waiting.
    const struct {
        std::string got, want;
    } cases[] = {
        {kw::cf::ToUTF8(Owned(
             CFStringCreateWithFormat(nullptr, nullptr, CFSTR("The file “%@” does not exist."), CFSTR("a b.flac")))),
         "The file “a b.flac” does not exist."},
        {kw::cf::ToUTF8(Owned(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%d|%d"), -5, 7))), "-5|7"},
        {kw::cf::ToUTF8(Owned(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%.4s"), "WAVEFORM"))), "WAVE"},
        {kw::cf::ToUTF8(Owned(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%.4s"), "W\0AV"))), "W"},
        {kw::cf::ToUTF8(Owned(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%+2.2f dB"), -6.0))), "-6.00 dB"},
        {kw::cf::ToUTF8(Owned(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%1.8f"), 0.5))), "0.50000000"},
        {kw::cf::ToUTF8(Owned(
             CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@ %@ %@"), number.ref, integer.ref, kCFBooleanTrue))),
         "2.5 42 true"},
        {kw::cf::ToUTF8(Owned(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@/%@"), nullptr, data.ref))),
         "(null)/<dead>"},
        {kw::cf::ToUTF8(
             Owned(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("100%% %lld %u %x %s"), 1LL << 40, 7u, 255u, "é"))),
         "100% 1099511627776 7 ff é"},
        {kw::cf::ToUTF8(Owned(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%d %k %d"), 1, 2))), "1 %k %d"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
