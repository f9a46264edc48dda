// Bookmark data made on the host's side and resolved as the service does.
#include "platform/foundation/Bookmark.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Makes bookmark data for real files in a temporary folder, resolves it again and checks the URL,
// the stale flag and the error that come back. bookmarkFor() returns data the caller must release,
// and resolve() turns one resolution into plain values, so that the tests need not release its URL
// or error. Between the two calls a test changes either the disk (replacing or moving the file) or
// a copy of the bytes. The TempDir must outlive those steps, as its destructor deletes the folder
// with all files in it.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp() writes the final name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kwbm-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name, const std::string& content = "x") const {
        std::string p = path + "/" + name;
        std::ofstream(p) << content;
        return p;
    }
};

CFURLRef fileURL(const std::string& path) {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()),
                                                   CFIndex(path.size()), false);
}

std::string text(CFStringRef s) {
    char buf[4096] = {};
    CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
    return buf;
}

CFDataRef bookmarkFor(const std::string& path) {
    CFURLRef url = fileURL(path);
    CFErrorRef error = nullptr;
    CFDataRef data = CFURLCreateBookmarkData(kCFAllocatorDefault, url, 0, nullptr, nullptr, &error);
    CFRelease(url);
    // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions returning
    // void. Callers that need the data check it for null themselves.
    EXPECT_EQ(error, nullptr);
    return data;
}

struct Resolved {
    std::string url;
    bool stale = false;
    CFIndex errorCode = 0;
    std::string errorDomain;
};

Resolved resolve(CFDataRef data) {
    Resolved r;
    // Starts out true so that a test expecting false shows the resolver really wrote the flag.
    Boolean stale = true;
    CFErrorRef error = nullptr;
    CFURLRef url = CFURLCreateByResolvingBookmarkData(
        kCFAllocatorDefault, data, kCFURLBookmarkResolutionWithoutUIMask | kCFURLBookmarkResolutionWithoutMountingMask,
        nullptr, nullptr, &stale, &error);
    r.stale = stale;
    if (url) {
        r.url = text(CFURLGetString(url));
        CFRelease(url);
    }
    // Without an error the code stays 0 and the domain empty, which is how the tests recognise "no
    // error".
    if (error) {
        r.errorCode = CFErrorGetCode(error);
        r.errorDomain = text(CFErrorGetDomain(error));
        CFRelease(error);
    }
    return r;
}

}  // namespace

TEST(Bookmark, ResolvesToTheFileAndTellsWhenItWasReplaced) {
    TempDir dir;
    std::string path = dir.file("a b.flac");
    CFDataRef data = bookmarkFor(path);
    ASSERT_NE(data, nullptr);
    Resolved r = resolve(data);
    // The URL is the escaped form: the space in "a b.flac" comes back as %20.
    EXPECT_EQ(r.url, "file://" + dir.path + "/a%20b.flac");
    EXPECT_FALSE(r.stale);
    EXPECT_EQ(r.errorCode, 0);

    // Another file at the same path: still resolves, marked stale.
    std::string other = dir.file("other");
    // rename() puts "other" in the place of the first file, so the path stays the same while the
    // file behind it is a different one. The bookmark data is not made again.
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    r = resolve(data);
    EXPECT_EQ(r.url, "file://" + dir.path + "/a%20b.flac");
    EXPECT_TRUE(r.stale);

    // Moved away: dangling, the resolver's own error.
    ASSERT_EQ(std::rename(path.c_str(), (dir.path + "/moved").c_str()), 0);
    r = resolve(data);
    EXPECT_EQ(r.url, "");
    EXPECT_EQ(r.errorDomain, "NSCocoaErrorDomain");
    EXPECT_EQ(r.errorCode, kBookmarkErrorNoSuchFile);
    CFRelease(data);
}

TEST(Bookmark, MalformedDataGivesTheResolversErrorAndEmptyDataNone) {
    TempDir dir;
    CFDataRef good = bookmarkFor(dir.file("f.mp3"));
    // Copied before the release, since the byte pointer belongs to the CFData object.
    std::vector<UInt8> bytes(CFDataGetBytePtr(good), CFDataGetBytePtr(good) + CFDataGetLength(good));
    CFRelease(good);
    // Each call changes a fresh copy of the good bytes, so one case's damage never carries over
    // into the next.
    auto variant = [&](auto change) {
        std::vector<UInt8> b = bytes;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<UInt8> bytes;
    };
    // Apart from the first, each case starts from good data and breaks it in one way: cut to 10
    // bytes, one byte altered or the last byte dropped. All must end in the same corrupt-data
    // error, with no URL.
    const Case cases[] = {
        {"garbage", std::vector<UInt8>(40, 0x5A)},
        {"short", std::vector<UInt8>(bytes.begin(), bytes.begin() + 10)},
        {"wrong magic", variant([](auto& b) { b[0] = 'X'; })},
        {"future version", variant([](auto& b) { b[4] = 2; })},
        {"length disagrees", variant([](auto& b) { b[24] ^= 1; })},
        {"truncated path", variant([](auto& b) { b.pop_back(); })},
        {"relative path", variant([](auto& b) { b[28] = 't'; })},
        {"embedded NUL", variant([](auto& b) { b.back() = 0; })},
    };
    for (auto& c : cases) {
        CFDataRef data = CFDataCreate(kCFAllocatorDefault, c.bytes.data(), CFIndex(c.bytes.size()));
        Resolved r = resolve(data);
        EXPECT_EQ(r.url, "") << c.name;
        EXPECT_EQ(r.errorDomain, "NSCocoaErrorDomain") << c.name;
        EXPECT_EQ(r.errorCode, kBookmarkErrorCorrupt) << c.name;
        CFRelease(data);
    }
    // No data at all: no URL and no error, so the caller reports its own.
    CFDataRef empty = CFDataCreate(kCFAllocatorDefault, nullptr, 0);
    Resolved r = resolve(empty);
    EXPECT_EQ(r.url, "");
    EXPECT_EQ(r.errorCode, 0);
    CFRelease(empty);
    // A null reference is accepted like empty data and gives no error either.
    EXPECT_EQ(resolve(nullptr).errorCode, 0);
}

TEST(Bookmark, CannotBookmarkAMissingFile) {
    CFURLRef url = fileURL("/nonexistent/kw/file.flac");
    CFErrorRef error = nullptr;
    // No data may come back here, and the error handed out belongs to the test, which releases it
    // below.
    EXPECT_EQ(CFURLCreateBookmarkData(kCFAllocatorDefault, url, 0, nullptr, nullptr, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(CFErrorGetCode(error), kBookmarkErrorNoSuchFile);
    CFRelease(error);
    CFRelease(url);
}
