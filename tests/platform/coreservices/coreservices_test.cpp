/*
 * Tests display names for file URLs and the lookup between type identifiers, MIME types and
 * filename extensions. Returned strings go through Take, which copies the text and releases the
 * reference. These tests use no fixture, so the display-name case measures the live-object count
 * itself around its work.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/coreservices/CoreServices.h"

namespace {

std::string Take(CFStringRef s) {
    std::string out = s ? kw::cf::ToUTF8(s) : "<none>";
    CFRelease(s);
    return out;
}

TEST(CoreServices, DisplayNameIsTheNameOnDiskAndFailsForMissingFiles) {
    const auto baseline = kw::cf::LiveObjectCount();
    const std::string path = testing::TempDir() + "/Track “1” é.flac";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loop asks for its name.
    std::ofstream(path) << "x";
    const struct {
        std::string url;
        bool fromPath;
        OSStatus status;
        std::string name;
    } cases[] = {
        {path, true, kLSNoErr, "Track “1” é.flac"},
        {testing::TempDir() + "/missing.flac", true, kLSFileNotFoundErr, "<none>"},
        {"http://example.invalid/a.mp3", false, kLSParamErr, "<none>"},
    };
    for (const auto& c : cases) {
        CFStringRef text = kw::cf::CreateString(c.url);
        CFURLRef url = c.fromPath ? CFURLCreateWithFileSystemPath(nullptr, text, kCFURLPOSIXPathStyle, false)
                                  : CFURLCreateWithString(nullptr, text, nullptr);
        // Starting from a real string shows that failure sets the output to null and doesn't
        // merely leave it alone. Being a literal, it can be overwritten without a release.
        CFStringRef name = CFSTR("untouched");
        EXPECT_EQ(LSCopyDisplayNameForURL(url, &name), c.status) << c.url;
        EXPECT_EQ(Take(name), c.name);
        CFRelease(url);
        CFRelease(text);
    }
    EXPECT_EQ(kw::cf::LiveObjectCount(), baseline);
}

TEST(CoreServices, TypeTablesMapBothWays) {
    EXPECT_EQ(Take(UTTypeCopyPreferredTagWithClass(CFSTR("public.jpeg"), kUTTagClassMIMEType)), "image/jpeg");
    EXPECT_EQ(Take(UTTypeCopyPreferredTagWithClass(CFSTR("public.png"), kUTTagClassMIMEType)), "image/png");
    EXPECT_EQ(Take(UTTypeCopyPreferredTagWithClass(CFSTR("public.tiff"), kUTTagClassFilenameExtension)), "tiff");
    // An identifier missing from the tables gives null, not a guess.
    EXPECT_EQ(Take(UTTypeCopyPreferredTagWithClass(CFSTR("unknown.type"), kUTTagClassMIMEType)), "<none>");
    EXPECT_EQ(Take(UTTypeCreatePreferredIdentifierForTag(kUTTagClassMIMEType, CFSTR("audio/mpeg"), nullptr)),
              "public.mp3");
    // Tags match without regard to case, and the alias image/jpg leads to the same identifier as
    // image/jpeg.
    EXPECT_EQ(Take(UTTypeCreatePreferredIdentifierForTag(kUTTagClassMIMEType, CFSTR("IMAGE/JPG"), nullptr)),
              "public.jpeg");
    EXPECT_EQ(Take(UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, CFSTR("oga"), nullptr)),
              "org.xiph.ogg-audio");
    EXPECT_EQ(Take(UTTypeCreatePreferredIdentifierForTag(kUTTagClassMIMEType, CFSTR("audio/unknown"), nullptr)),
              "<none>");
}

}  // namespace
