/*
 * Covers URLs, errors, UUIDs and localised strings, which have in common that many of their
 * results are strings the caller must release. Str takes over such a result, turns it into a
 * std::string and gives the reference back, so a check fits on one line. Strings obtained from Get
 * functions are borrowed and go directly to ToUTF8 or CFEqual instead. The inherited live-object
 * check fails a case that mixes up the two.
 */
#include <string>

#include "live_objects.h"

namespace {

using URLs = LiveObjectTest;

std::string Str(CFStringRef s) {
    std::string out = s ? kw::cf::ToUTF8(s) : "<none>";
    CFRelease(s);
    return out;
}

TEST_F(URLs, ComponentsOfFileAndOtherURLs) {
    const struct {
        const char* make;  // "path:" makes a file URL from a path, else from a string
        // string is the expected URL text, in which a blank becomes %20 and each non-ASCII
        // character is escaped byte by byte. last, extension and fsPath are expected in decoded
        // form. In ".hidden" the leading dot starts the name and not an extension.
        const char *string, *scheme, *last, *extension, *fsPath;
    } cases[] = {
        {"path:/music/a b/Song “1”.MP3", "file:///music/a%20b/Song%20%E2%80%9C1%E2%80%9D.MP3", "file", "Song “1”.MP3",
         "MP3", "/music/a b/Song “1”.MP3"},
        {"path:/music/noext", "file:///music/noext", "file", "noext", "<none>", "/music/noext"},
        {"path:/music/.hidden", "file:///music/.hidden", "file", ".hidden", "<none>", "/music/.hidden"},
        {"file:///tmp/x.flac", "file:///tmp/x.flac", "file", "x.flac", "flac", "/tmp/x.flac"},
        {"FILE:///tmp/y.ogg", "FILE:///tmp/y.ogg", "FILE", "y.ogg", "ogg", "/tmp/y.ogg"},
        {"http://host:8000/radio/stream.mp3?x=1", "http://host:8000/radio/stream.mp3?x=1", "http", "stream.mp3", "mp3",
         "<none>"},
        {"relative/dir/file.wv", "relative/dir/file.wv", "<none>", "file.wv", "wv", "relative/dir/file.wv"},
    };
    for (const auto& c : cases) {
        const std::string make = c.make;
        // rfind with position 0 can match only at the very start, which makes it a prefix test;
        // substr(5) then drops "path:". The temporary text object lives until the URL has been
        // created.
        Owned url(make.rfind("path:", 0) == 0
                      ? CFURLCreateWithFileSystemPath(nullptr, Owned(kw::cf::CreateString(make.substr(5))),
                                                      kCFURLPOSIXPathStyle, false)
                      : CFURLCreateWithString(nullptr, Owned(kw::cf::CreateString(make)), nullptr));
        ASSERT_TRUE(url.ref) << c.make;
        EXPECT_EQ(kw::cf::ToUTF8(CFURLGetString(url)), c.string);
        EXPECT_EQ(Str(CFURLCopyScheme(url)), c.scheme) << c.make;
        EXPECT_EQ(Str(CFURLCopyLastPathComponent(url)), c.last) << c.make;
        EXPECT_EQ(Str(CFURLCopyPathExtension(url)), c.extension) << c.make;
        char buf[1024];
        // A URL with another scheme such as http has no file path, so the call fails and buf must
        // not be read.
        const bool hasPath = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(buf), sizeof buf);
        EXPECT_EQ(hasPath ? std::string(buf) : "<none>", c.fsPath) << c.make;
    }
    // Creating from a string expects it to be escaped already, unlike creating from a path: a raw
    // blank or an incomplete escape such as %2 gives null.
    EXPECT_EQ(CFURLCreateWithString(nullptr, CFSTR("has space"), nullptr), nullptr);
    EXPECT_EQ(CFURLCreateWithString(nullptr, CFSTR("file:///bad%2"), nullptr), nullptr);
    // The path "/abcdef" needs seven bytes and a terminator, more than the four offered below, and
    // must be refused.
    Owned tiny(CFURLCreateWithString(nullptr, CFSTR("file:///abcdef"), nullptr));
    UInt8 small[4];
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(tiny, true, small, sizeof small));
    Owned base(CFURLCreateWithString(nullptr, CFSTR("http://h/a/b/c.mp3"), nullptr));
    Owned resolved(CFURLCreateWithString(nullptr, CFSTR("../d.ogg"), base));
    // The base's last component c.mp3 is dropped, then ".." removes b, leaving /a/ for d.ogg.
    EXPECT_EQ(kw::cf::ToUTF8(CFURLGetString(resolved)), "http://h/a/d.ogg");
}

TEST_F(URLs, FileExistsAnswersOrFailsWithAStatus) {
    // At 300 bytes this exceeds the 255 that common file systems allow for one name.
    const std::string longName(300, 'n');
    const struct {
        std::string path;
        // The expected answer is one of the shared booleans, so the loop can compare pointers. A
        // path that runs through a regular file counts as a plain no, while null means that no
        // answer could be given.
        CFTypeRef answer;
        bool failed;
    } cases[] = {
        {"/", kCFBooleanTrue, false},
        {"/no/such/file.flac", kCFBooleanFalse, false},
        {"/etc/passwd/below-a-file", kCFBooleanFalse, false},
        {"/tmp/" + longName, nullptr, true},  // the question itself fails (name too long)
    };
    for (const auto& c : cases) {
        Owned url(
            CFURLCreateWithFileSystemPath(nullptr, Owned(kw::cf::CreateString(c.path)), kCFURLPOSIXPathStyle, false));
        // A non-zero start value shows that success really writes 0 to the status.
        SInt32 status = 12345;
        CFTypeRef answer = CFURLCreatePropertyFromResource(nullptr, url, kCFURLFileExists, &status);
        EXPECT_EQ(answer, c.answer) << c.path;
        EXPECT_EQ(status != 0, c.failed) << c.path;
        CFRelease(answer);
    }
}

TEST_F(URLs, ErrorsKeepDomainCodeAndACopyOfTheUserInfo) {
    Owned info(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(info, kCFErrorLocalizedFailureReasonKey, CFSTR("File not found"));
    Owned withReason(CFErrorCreate(nullptr, CFSTR("org.example"), 2, info));
    // Had the error kept the caller's dictionary, its description checked below would now read
    // "later".
    CFDictionarySetValue(info, kCFErrorLocalizedDescriptionKey, CFSTR("later"));  // the error kept a copy
    Owned bare(CFErrorCreate(nullptr, kCFErrorDomainPOSIX, 22, nullptr));
    // An error must have a domain; without one, creation gives null.
    EXPECT_EQ(CFErrorCreate(nullptr, nullptr, 1, nullptr), nullptr);

    EXPECT_EQ(CFErrorGetCode(withReason), 2);
    EXPECT_TRUE(CFEqual(CFErrorGetDomain(withReason), CFSTR("org.example")));
    EXPECT_EQ(Str(CFErrorCopyFailureReason(withReason)), "File not found");
    EXPECT_EQ(Str(CFErrorCopyRecoverySuggestion(withReason)), "<none>");
    EXPECT_EQ(Str(CFErrorCopyDescription(withReason)), "The operation couldn’t be completed. File not found");
    // Created without user info, the error still returns a dictionary, just an empty one.
    Owned bareInfo(CFErrorCopyUserInfo(bare));
    EXPECT_EQ(CFDictionaryGetCount(bareInfo), 0);
    // With no reason to quote, the description falls back to the domain and code.
    EXPECT_EQ(Str(CFErrorCopyDescription(bare)), "The operation couldn’t be completed. (NSPOSIXErrorDomain error 22.)");
}

TEST_F(URLs, UUIDsAndLocalisedStrings) {
    CFUUIDBytes bytes{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 1, 2, 3, 4, 5, 6, 7};
    Owned uuid(CFUUIDCreateFromUUIDBytes(nullptr, bytes));
    // The sixteen bytes print in groups of 4, 2, 2, 2 and 6, in upper case. Parsing the lower-case
    // form below must give an equal object.
    EXPECT_EQ(Str(CFUUIDCreateString(nullptr, uuid)), "12345678-9ABC-DEF0-0001-020304050607");
    Owned parsed(CFUUIDCreateFromString(nullptr, CFSTR("12345678-9abc-def0-0001-020304050607")));
    EXPECT_TRUE(CFEqual(parsed, uuid));
    Owned random(CFUUIDCreate(nullptr));
    EXPECT_FALSE(CFEqual(random, uuid));

    // A text with no translation comes back as its own key.
    EXPECT_EQ(Str(CFCopyLocalizedString(CFSTR("File not found"), "")), "File not found");
    kw::cf::SetLocalizedString(CFSTR("File not found"), CFSTR("Datei nicht gefunden"));
    EXPECT_EQ(Str(CFCopyLocalizedString(CFSTR("File not found"), "")), "Datei nicht gefunden");
    // Null removes the entry. The translation outlives the call that set it, so leaving it in
    // place could change what later tests in this process see.
    kw::cf::SetLocalizedString(CFSTR("File not found"), nullptr);
    EXPECT_EQ(Str(CFCopyLocalizedString(CFSTR("File not found"), "")), "File not found");
}

}  // namespace
