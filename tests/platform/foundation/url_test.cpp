/*
 * Parses URL text into its parts and builds file URLs from plain paths, checking that invalid
 * input gives null. A table drives the parser; the second test covers percent-encoding, its
 * reversal, and equality by value against pointer identity.
 */
#include "platform/foundation/url.h"

#include <gtest/gtest.h>

using namespace kw;

TEST(URL, ParsesFileAndNetworkURLs) {
    struct Case {
        std::string text;
        bool valid;
        std::string scheme, host, path, query, extension;
        int port;
        bool file;
    };
    const Case cases[] = {
        {"file:///tmp/a%20b.flac", true, "file", "", "/tmp/a b.flac", "", "flac", -1, true},
        {"HTTP://Radio.Example.ORG:8000/live/stream.mp3?x=1#t", true, "http", "radio.example.org", "/live/stream.mp3",
         "x=1", "mp3", 8000, false},
        {"https://user:pw@host/", true, "https", "host", "/", "", "", -1, false},
        {"http://[::1]:80/a", true, "http", "[::1]", "/a", "", "", 80, false},
        {"no scheme", false},
        {"/just/a/path", false},
        {"http://host:99999/", false},
        {"file:/tmp/x", false},
        {"1http://x", false},
    };
    // Rejected rows fill in just the text and the flag; the loop moves on before their remaining
    // fields are compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::URLWithString(c.text);
        ASSERT_EQ(url != nullptr, c.valid);
        if (!url) continue;
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->pathExtension(), c.extension);
        // The table writes -1 for a URL without a port.
        EXPECT_EQ(url->port().value_or(-1), c.port);
        EXPECT_EQ(url->isFileURL(), c.file);
    }
}

TEST(URL, FileURLsRoundTripAnyPathAndKeepIdentity) {
    auto url = URL::fileURLWithPath("/music/Ärger #1?/100% mix.mp3");
    ASSERT_TRUE(url);
    // Ä becomes its two UTF-8 bytes, C3 84. The characters #, ? and % must be escaped too, or they
    // would read as a fragment, a query or an escape; slashes remain separators.
    EXPECT_EQ(url->absoluteString(), "file:///music/%C3%84rger%20%231%3F/100%25%20mix.mp3");
    EXPECT_EQ(url->path(), "/music/Ärger #1?/100% mix.mp3");
    EXPECT_EQ(url->lastPathComponent(), "100% mix.mp3");
    EXPECT_EQ(URL::fileURLWithPath(""), nullptr);

    auto same = URL::fileURLWithPath("/music/Ärger #1?/100% mix.mp3");
    EXPECT_TRUE(url->isEqual(*same));
    EXPECT_NE(url, same);  // two objects: identity is the pointer
}
