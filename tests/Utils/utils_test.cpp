/*
 * Checks the Core Foundation helpers: who owns a reference, what an error's user info holds, which
 * name a URL is shown under and how a four-byte code turns into text. Strings are compared through
 * one function that gives a null its own marker, so a missing entry can't pass for an empty one.
 * The display name test also changes the shared log level and has to put it back.
 */
#include <fstream>
#include <type_traits>

#include "Utils/CFErrorUtilities.h"
#include "Utils/CFWrapper.h"
#include "Utils/CreateDisplayNameForURL.h"
#include "Utils/CreateStringForOSType.h"
#include "Utils/Logger.h"
#include "platform/log/asl.h"
#include "tests/platform/corefoundation/live_objects.h"

namespace {

using Trellum::CFWrapper;
using Utils = LiveObjectTest;

// Two wrappers around one reference would release it twice, so copying is ruled out at compile
// time and ownership changes hands by moving.
static_assert(!std::is_copy_constructible_v<CFWrapper<CFStringRef>>);
static_assert(!std::is_copy_assignable_v<CFWrapper<CFStringRef>>);
static_assert(std::is_nothrow_move_constructible_v<CFWrapper<CFStringRef>>);

// Borrows its argument and doesn't check the type: anything other than null must be a string.
std::string Text(CFTypeRef s) { return s ? kw::cf::ToUTF8(static_cast<CFStringRef>(s)) : "<none>"; }

// The raw pointer is kept to read the retain count. It stays valid only while a wrapper holds the
// string, that is until c is given another one.
TEST_F(Utils, WrapperOwnsExactlyOneReference) {
    CFStringRef s = kw::cf::CreateString("held");
    {
        CFWrapper<CFStringRef> a(s);
        a = s;  // the object it holds: no release
        EXPECT_EQ(CFGetRetainCount(s), 1);
        CFWrapper<CFStringRef> b(std::move(a));
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_EQ(b.get(), s);
        CFWrapper<CFStringRef> c;
        c = std::move(b);
        // A self-move that released before taking over would free the string; the count of 1 below
        // shows that it survives.
        c = std::move(c);
        EXPECT_EQ(CFGetRetainCount(s), 1);
        c = kw::cf::CreateString("replaces and releases the first");
        EXPECT_EQ(Text(c), "replaces and releases the first");
        // As an out-parameter: what it held goes, what the callee stores stays held.
        *c.out() = kw::cf::CreateString("from an out-parameter");
        EXPECT_EQ(Text(c), "from an out-parameter");
        // A count of 1 means the wrapper took over the callee's reference without retaining it
        // again.
        EXPECT_EQ(CFGetRetainCount(c), 1);
    }
}

// A file URL whose file exists, and one whose file does not.
struct Files {
    std::string existing = testing::TempDir() + "/Song “A”.flac";
    // The caller owns the returned URL and has to release it; the tests do so through CFWrapper.
    CFURLRef url(const std::string& path) {
        CFWrapper<CFStringRef> p(kw::cf::CreateString(path));
        return CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, false);
    }
    // Members are initialized before this body runs, so the path is ready, and the temporary
    // stream closes the file at once.
    Files() { std::ofstream(existing) << "x"; }
};

TEST_F(Utils, ErrorRecordsCarryOnlyWhatWasGiven) {
    Files files;
    CFWrapper existing(files.url(files.existing));
    CFWrapper missing(files.url(testing::TempDir() + "/gone/Lost.mp3"));
    CFWrapper remote(CFURLCreateWithString(nullptr, CFSTR("http://host/a%20b.mp3"), nullptr));
    const CFStringRef format = CFSTR("The file “%@” does not exist.");
    // The last column is the scheme of the stored URL, which tells the cases apart without
    // spelling out the temporary directory. In the first row both texts go unused, as a null
    // domain gives no error to look into.
    const struct {
        const char* name;
        CFStringRef domain, format;
        CFURLRef url;
        std::string description, urlKey;
    } cases[] = {
        {"null domain", nullptr, format, existing, "", ""},
        {"existing file", CFSTR("D"), format, existing, "The file “Song “A”.flac” does not exist.", "file"},
        {"no display name: last component", CFSTR("D"), format, missing, "The file “Lost.mp3” does not exist.", "file"},
        {"other scheme: whole URL", CFSTR("D"), format, remote, "The file “http://host/a%20b.mp3” does not exist.",
         "http"},
        {"no URL", CFSTR("D"), format, nullptr, "<none>", "<none>"},
        {"no format", CFSTR("D"), nullptr, existing, "<none>", "<none>"},
    };
    for (const auto& c : cases) {
        CFWrapper error(Trellum::CreateErrorForURL(c.domain, 2, c.format, c.url, CFSTR("File not found"), nullptr));
        if (!c.domain) {
            EXPECT_EQ(error.get(), nullptr);
            continue;
        }
        ASSERT_TRUE(error.get()) << c.name;
        EXPECT_EQ(CFErrorGetCode(error), 2);
        CFWrapper info(CFErrorCopyUserInfo(error));
        EXPECT_EQ(Text(CFDictionaryGetValue(info, kCFErrorLocalizedDescriptionKey)), c.description) << c.name;
        const void* url = CFDictionaryGetValue(info, kCFErrorURLKey);
        EXPECT_EQ(url ? Text(CFWrapper(CFURLCopyScheme(static_cast<CFURLRef>(url)))) : "<none>", c.urlKey) << c.name;
        EXPECT_EQ(Text(CFDictionaryGetValue(info, kCFErrorLocalizedFailureReasonKey)), "File not found");
        // The null suggestion leaves no entry at all instead of an empty one.
        EXPECT_FALSE(CFDictionaryContainsKey(info, kCFErrorLocalizedRecoverySuggestionKey));
    }
    // CreateError doesn't expand its description, so the "%@" stays. The null reason adds nothing,
    // which leaves two entries: description and suggestion.
    CFWrapper plain(Trellum::CreateError(CFSTR("D"), -1, CFSTR("as %@ is"), nullptr, CFSTR("Retry")));
    CFWrapper info(CFErrorCopyUserInfo(plain));
    EXPECT_EQ(Text(CFDictionaryGetValue(info, kCFErrorLocalizedDescriptionKey)), "as %@ is");
    EXPECT_EQ(CFDictionaryGetCount(info), 2);
}

TEST_F(Utils, DisplayNameFallsBackWithAWarning) {
    Files files;
    CFWrapper missing(files.url(testing::TempDir() + "/Lost.mp3"));
    kw::asl::Capture capture;
    CFWrapper quiet(Trellum::CreateDisplayNameForURL(missing));
    EXPECT_EQ(Text(quiet), "Lost.mp3");
    EXPECT_TRUE(capture.records().empty());  // level 4 is above the initial level 3

    Trellum::Logger::currentLogLevel = 4;
    CFWrapper logged(Trellum::CreateDisplayNameForURL(missing));
    // The level is static and shared with other tests, so it is put back before an assertion can
    // leave this one.
    Trellum::Logger::currentLogLevel = 3;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 4);
    EXPECT_EQ(records[0].message, "LSCopyDisplayNameForURL failed: -43");
    EXPECT_EQ(*records[0].get("Facility"), "org.velmor.Vantrel");
}

// The highest byte comes first and a zero byte ends the text: 0x57004156 stops after "W", and a
// leading zero leaves nothing.
TEST_F(Utils, StringForOSType) {
    const struct {
        OSType code;
        const char* text;
    } cases[] = {{0x57415645, "WAVE"}, {0x57004156, "W"}, {0x00414243, ""}, {0x6C70636D, "lpcm"}};
    for (const auto& c : cases) EXPECT_EQ(Text(Trellum::StringForOSType(c.code).get()), c.text);
}

}  // namespace
