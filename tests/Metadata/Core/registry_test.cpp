/*
 * Tests how the factory picks a handler for a file and which error it leaves when none succeeds.
 * Two test handlers share the extension kwtest and accept a file by the token in it, so a
 * one-letter text file decides whose read succeeds, and a special one makes it throw. They are
 * registered once, before the first test and after the built-in lists have been saved for
 * comparison. One is placed ahead of the built-in formats and the other behind them, which lets
 * the tests see the order.
 */
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "Utils/CFErrorUtilities.h"
#include "Utils/CFWrapper.h"
#include "Utils/Logger.h"
#include "platform/log/asl.h"
#include "test_metadata.h"

using Trellum::CFWrapper;
namespace {

using Trellum::Audio::Metadata;

// A handler of "kwtest" files whose read succeeds when the file holds its token.
template <char Token>
class TokenHandler final : public Metadata {
public:
    explicit TokenHandler(CFURLRef url) : Metadata(url) {}

    // The caller owns the returned array and has to release it, as Strings does.
    static CFArrayRef CreateSupportedFileExtensions() {
        const void* values[] = {CFSTR("kwtest")};
        return CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
    }
    // The extension is the same for both handlers, but the MIME type differs, so a list of these
    // shows which handler stands where.
    static CFArrayRef CreateSupportedMIMETypes() {
        const void* values[] = {Token == 'A' ? CFSTR("audio/x-kwtest-a") : CFSTR("audio/x-kwtest-b")};
        return CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
    }
    // Null is checked first, since CFStringCompare needs two strings. Case is ignored, so
    // UPPER.KWTEST is handled too.
    static bool HandlesFilesWithExtension(CFStringRef extension) {
        return extension && CFStringCompare(extension, CFSTR("kwtest"), kCFCompareCaseInsensitive) == kCFCompareEqualTo;
    }
    // Compares with the handler's own list, so the two cannot disagree. The array is created for
    // each call and has to live until the comparison is done, hence the wrapper.
    static bool HandlesMIMEType(CFStringRef mimeType) {
        CFWrapper types(CreateSupportedMIMETypes());
        return mimeType && CFStringCompare(mimeType, static_cast<CFStringRef>(CFArrayGetValueAtIndex(types, 0)),
                                           kCFCompareCaseInsensitive) == kCFCompareEqualTo;
    }
    // Only builds the object; the file is not opened before _ReadMetadata runs.
    static unique_ptr CreateMetadata(CFURLRef url) { return unique_ptr(new TokenHandler(url)); }

protected:
    // The first line of the file decides the outcome: an exclamation mark throws, the handler's
    // own token succeeds, and anything else fails with code 2. A file that cannot be opened leaves
    // the content empty and so fails as well.
    bool _ReadMetadata(CFErrorRef* error) override {
        char path[1024];
        std::string content;
        if (CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path))
            std::getline(std::ifstream(path), content);
        if (content == "!") throw std::bad_alloc();  // as TagLib does for a size it cannot hold
        if (content == std::string(1, Token)) {
            CFDictionarySetValue(metadata, kFormatNameKey, Token == 'A' ? CFSTR("Token A") : CFSTR("Token B"));
            return true;
        }
        // A caller may pass no place for the error. The failure reason names the handler, which
        // lets a test tell whose error was reported.
        if (error)
            *error = Trellum::CreateErrorForURL(ErrorDomain, 2, CFSTR("The file “%@” is not a valid test file."), url,
                                                Token == 'A' ? CFSTR("Not an A file") : CFSTR("Not a B file"), nullptr);
        return false;
    }
    // Throws on every call, so writing through this handler shows what WriteMetadata makes of an
    // exception.
    bool _WriteMetadata(CFErrorRef*) override { throw std::length_error("a tag too long to write"); }
};

// Takes over the array it is given: the wrapper releases it on return, so the call can be passed
// in directly.
std::vector<std::string> Strings(CFArrayRef created) {
    CFWrapper<CFArrayRef> array(created);
    std::vector<std::string> out;
    for (CFIndex k = 0; k < CFArrayGetCount(array); ++k)
        out.push_back(kw::cf::ToUTF8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, k))));
    return out;
}

// Does not check the type, so the argument has to be a string or null.
std::string Text(CFTypeRef s) { return s ? kw::cf::ToUTF8(static_cast<CFStringRef>(s)) : "<none>"; }

class Registry : public LiveObjectTest {
protected:
    // The built-in lists have to be read before the test handlers join them, or the expected lists
    // would hold kwtest twice over. Handler B is registered first but with the lower priority, so
    // A is asked before it.
    static void SetUpTestSuite() {
        builtInExtensions = Strings(Metadata::CreateSupportedFileExtensions());
        builtInMIMETypes = Strings(Metadata::CreateSupportedMIMETypes());
        Metadata::RegisterSubclass<TokenHandler<'B'>>(0);
        Metadata::RegisterSubclass<TokenHandler<'A'>>(1);  // a higher priority comes first
    }
    static inline std::vector<std::string> builtInExtensions, builtInMIMETypes;

    // The caller owns the returned URL. Null content writes no file, which gives a URL for
    // something missing.
    static CFURLRef File(const std::string& name, const char* content) {
        const std::string path = testing::TempDir() + "/" + name;
        if (content) std::ofstream(path) << content;
        CFWrapper p(kw::cf::CreateString(path));
        return CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, false);
    }
};

TEST_F(Registry, ListsFollowPriorityThenRegistrationOrder) {
    std::vector<std::string> extensions = {"kwtest", "kwtest"};
    // The expected order is A, the built-in formats, then B. Both test handlers give the same
    // extension, so the built-in ones go between two equal entries.
    extensions.insert(extensions.begin() + 1, builtInExtensions.begin(), builtInExtensions.end());
    std::vector<std::string> mimeTypes = {"audio/x-kwtest-a"};
    mimeTypes.insert(mimeTypes.end(), builtInMIMETypes.begin(), builtInMIMETypes.end());
    mimeTypes.push_back("audio/x-kwtest-b");
    EXPECT_EQ(Strings(Metadata::CreateSupportedFileExtensions()), extensions);
    EXPECT_EQ(Strings(Metadata::CreateSupportedMIMETypes()), mimeTypes);
    EXPECT_TRUE(Metadata::HandlesFilesWithExtension(CFSTR("KWTest")));
    EXPECT_TRUE(Metadata::HandlesMIMEType(CFSTR("audio/x-kwtest-b")));
    EXPECT_FALSE(Metadata::HandlesMIMEType(nullptr));
    EXPECT_FALSE(Metadata::HandlesFilesWithExtension(CFSTR("zzz")));
}

// Handler A is asked first. For b.kwtest it fails and B succeeds, so no error remains; for
// c.kwtest both fail and the reason is that of B, the last one asked.
TEST_F(Registry, FirstHandlerWhoseReadSucceedsWins) {
    const struct {
        const char *name, *content, *format;
        std::string failureReason;  // of the error left behind
    } cases[] = {
        {"a.kwtest", "A", "Token A", "<none>"},
        {"b.kwtest", "B", "Token B", "<none>"},  // A failed first; its error is not reported
        {"UPPER.KWTEST", "A", "Token A", "<none>"},
        {"c.kwtest", "C", "<none>", "Not a B file"},  // only the last failure's error
    };
    for (const auto& c : cases) {
        CFWrapper url(File(c.name, c.content));
        // A new wrapper for each case, so an error from the case before cannot be taken for this
        // one's.
        CFWrapper<CFErrorRef> error;
        Metadata::unique_ptr m = Metadata::CreateMetadataForURL(url, error.out());
        EXPECT_EQ(Text(m ? m->GetFormatName() : nullptr), c.format) << c.name;
        CFWrapper reason(error ? CFErrorCopyFailureReason(error) : nullptr);
        EXPECT_EQ(Text(reason.get()), c.failureReason) << c.name;
        if (error) {
            EXPECT_EQ(CFErrorGetCode(error), 2);
            CFWrapper description(CFErrorCopyDescription(error));
            EXPECT_EQ(Text(description.get()), std::string("The file “") + c.name + "” is not a valid test file.");
        }
    }
}

// Every case returns null, but just two of them explain it with an error: a URL without a scheme
// and a missing file. For the others the caller must not count on an error being set.
TEST_F(Registry, FactoryFailures) {
    CFWrapper missing(File("missing.kwtest", nullptr));
    // The content would satisfy handler A, so it is only the missing extension that makes this
    // fail.
    CFWrapper noExtension(File("plain", "A"));
    CFWrapper unknown(File("x.zzz", "A"));
    CFWrapper relative(CFURLCreateWithString(nullptr, CFSTR("relative/a.kwtest"), nullptr));
    CFWrapper web(CFURLCreateWithString(nullptr, CFSTR("http://host/a.kwtest"), nullptr));
    const struct {
        const char* name;
        CFURLRef url;
        // Null stands for a case that must leave no error; the code is not looked at then.
        CFStringRef domain;
        CFIndex code;
    } cases[] = {
        {"null URL", nullptr, nullptr, 0},         {"no scheme", relative, kCFErrorDomainPOSIX, 22},
        {"other scheme", web, nullptr, 0},         {"missing file", missing, Metadata::ErrorDomain, 2},
        {"no extension", noExtension, nullptr, 0}, {"no handler for the extension", unknown, nullptr, 0},
    };
    for (const auto& c : cases) {
        CFWrapper<CFErrorRef> error;
        EXPECT_EQ(Metadata::CreateMetadataForURL(c.url, error.out()), nullptr) << c.name;
        EXPECT_EQ(c.domain != nullptr, error != nullptr) << c.name;
        if (error && c.domain) {
            EXPECT_TRUE(CFEqual(CFErrorGetDomain(error), c.domain)) << c.name;
            EXPECT_EQ(CFErrorGetCode(error), c.code) << c.name;
        }
        // The same failure without a place for the error must return null as well and not write
        // through the null pointer.
        EXPECT_EQ(Metadata::CreateMetadataForURL(c.url, nullptr), nullptr);
    }

    CFWrapper<CFErrorRef> error;
    Metadata::CreateMetadataForURL(missing, error.out());
    CFWrapper info(CFErrorCopyUserInfo(error));
    EXPECT_EQ(Text(CFDictionaryGetValue(info, kCFErrorLocalizedDescriptionKey)),
              "The file “missing.kwtest” does not exist.");
    EXPECT_EQ(Text(CFDictionaryGetValue(info, kCFErrorLocalizedFailureReasonKey)), "File not found");
    EXPECT_EQ(Text(CFDictionaryGetValue(info, kCFErrorLocalizedRecoverySuggestionKey)),
              "The file may exist on removable media or may have been deleted.");
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(info, kCFErrorURLKey), missing.get()));
    // Two errors are equal only if domain, code and user info all match, so comparing with a bare
    // one shows that the factory added nothing.
    CFWrapper pure(CFErrorCreate(nullptr, kCFErrorDomainPOSIX, 22, nullptr));
    Metadata::CreateMetadataForURL(relative, error.out());
    EXPECT_TRUE(CFEqual(error, pure.get()));  // no user info at all
}

TEST_F(Registry, FactoryWarningsAreWrittenOnlyAtLevelFour) {
    CFWrapper missing(File("missing.kwtest", nullptr));
    // The name has 300 + 7 = 307 characters, more than the 255 that common file systems allow. The
    // lookup itself fails then, which gives another message than a file that does not exist.
    CFWrapper tooLong(File(std::string(300, 'n') + ".kwtest", nullptr));
    kw::asl::Capture capture;
    Metadata::CreateMetadataForURL(missing);
    EXPECT_TRUE(capture.records().empty());
    Trellum::Logger::currentLogLevel = 4;
    Metadata::CreateMetadataForURL(missing);
    Metadata::CreateMetadataForURL(tooLong);
    // The level is shared by the whole process. It is lowered before the checks because a failing
    // ASSERT_EQ leaves the test at once, and later tests would then run at level 4.
    Trellum::Logger::currentLogLevel = 3;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "The requested URL doesn't exist");
    EXPECT_EQ(records[1].message, "CFURLCreatePropertyFromResource failed: -36");
    for (const auto& r : records) {
        EXPECT_EQ(r.level, 4);
        EXPECT_EQ(*r.get("Facility"), "org.velmor.Vantrel.Metadata");
    }
}

// An accepted name still leads to a handler chosen by extension: FLAC opens forced.kwtest through
// handler B but finds nothing for forced.zzz. The other names give null even for a file that B
// would read.
TEST_F(Registry, ForcedCodecNames) {
    CFWrapper b(File("forced.kwtest", "B"));
    CFWrapper unknown(File("forced.zzz", "B"));
    const struct {
        const char* codec;
        CFURLRef url;
        const char* format;
    } cases[] = {
        {"WAV", b, "Token B"},                                                      // chosen by extension, not by name
        {"FLAC", b, "Token B"}, {"FLAC", unknown, "<none>"}, {"ogg", b, "<none>"},  // names are compared with case
        {"MTM", b, "<none>"},   {"MO3", b, "<none>"},        {"MF", b, "<none>"},  {"NONSENSE", b, "<none>"},
    };
    for (const auto& c : cases) {
        CFWrapper<CFErrorRef> error;
        Metadata::unique_ptr m = Metadata::CreateMetadataForURLWithCodecName(c.url, c.codec, error.out());
        EXPECT_EQ(Text(m ? m->GetFormatName() : nullptr), c.format) << c.codec;
        // No case leaves an error, neither a refused name nor the failed try of handler A before B
        // succeeds.
        EXPECT_EQ(error.get(), nullptr) << c.codec;
    }
}

}  // namespace

// An exception inside a handler (TagLib's, for a hostile size) never leaves the library: the
// read, the write and the factory fail with an error record instead.
TEST_F(Registry, ExceptionsInAHandlerBecomeErrors) {
    // Handler A throws as soon as it reads this file, so the factory itself has to catch the
    // exception or pass on what the read made of it.
    CFWrapper throwing(File("throws.kwtest", "!"));
    CFWrapper<CFErrorRef> readError;
    EXPECT_EQ(Metadata::CreateMetadataForURL(throwing, readError.out()), nullptr);
    ASSERT_TRUE(readError);
    // The kind of exception decides the code: bad_alloc from the read becomes ENOMEM, and
    // length_error from the write below becomes EIO.
    EXPECT_EQ(CFErrorGetCode(readError), ENOMEM);
    // This file reads normally through handler A, so the exception comes from the write alone.
    CFWrapper url(File("writes.kwtest", "A"));
    auto metadata = Metadata::CreateMetadataForURL(url);
    ASSERT_NE(metadata, nullptr);
    metadata->SetTitle(CFSTR("New"));
    CFWrapper<CFErrorRef> writeError;
    EXPECT_FALSE(metadata->WriteMetadata(writeError.out()));
    ASSERT_TRUE(writeError);
    EXPECT_EQ(CFErrorGetCode(writeError), EIO);
}
