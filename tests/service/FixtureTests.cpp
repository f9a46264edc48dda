// The real service on the generated clips of every format: what it pushes equals, kind and
// number type included, what the library stores when this program reads the same file itself.
#include "Metadata/AudioMetadata.h"
#include "platform/foundation/Bookmark.h"
#include "service/KWMetaInfoClient.h"
#include "tests/platform/xpc/ValueTesting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sys/stat.h>

using namespace kwxpc;
using namespace kwxpc::testing;
using Trellum::Audio::Metadata;

namespace {

// Without KW_FIXTURES the name is looked up in the current directory. Whether the file exists is
// left to the caller.
std::string fixture(const std::string& name) {
    const char* dir = std::getenv("KW_FIXTURES");
    return std::string(dir ? dir : ".") + "/" + name;
}

Object fileURL(const std::string& path) {
    char absolute[4096];
    // realpath makes the path absolute and resolves links, but it needs an existing file;
    // otherwise the result is a nil Object.
    if (!::realpath(path.c_str(), absolute)) return Object();
    std::string p = absolute;
    return Object::adopt(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(p.data()),
                                                                 CFIndex(p.size()), false));
}

using Getter = std::function<CFTypeRef(const Metadata&)>;

// Maps a pushed selector to the library getter whose value it must carry. It covers only some of
// the setters; the test skips the values of the others. The two MusicBrainz entries are crossed,
// album to recording and track to release, as in the setter table of fixture_test.cpp. The getters
// return borrowed references, so nothing here is released.
const std::map<std::string, Getter>& getters() {
    static const std::map<std::string, Getter> table = {
        {"setFormatName:", [](const Metadata& m) { return CFTypeRef(m.GetFormatName()); }},
        {"setTotalFrames:", [](const Metadata& m) { return CFTypeRef(m.GetTotalFrames()); }},
        {"setChannelsPerFrame:", [](const Metadata& m) { return CFTypeRef(m.GetChannelsPerFrame()); }},
        {"setBitsPerChannel:", [](const Metadata& m) { return CFTypeRef(m.GetBitsPerChannel()); }},
        {"setSampleRate:", [](const Metadata& m) { return CFTypeRef(m.GetSampleRate()); }},
        {"setDuration:", [](const Metadata& m) { return CFTypeRef(m.GetDuration()); }},
        {"setBitrate:", [](const Metadata& m) { return CFTypeRef(m.GetBitrate()); }},
        {"setBPM:", [](const Metadata& m) { return CFTypeRef(m.GetBPM()); }},
        {"setTitle:", [](const Metadata& m) { return CFTypeRef(m.GetTitle()); }},
        {"setAlbumTitle:", [](const Metadata& m) { return CFTypeRef(m.GetAlbumTitle()); }},
        {"setArtist:", [](const Metadata& m) { return CFTypeRef(m.GetArtist()); }},
        {"setGenre:", [](const Metadata& m) { return CFTypeRef(m.GetGenre()); }},
        {"setReleaseDate:", [](const Metadata& m) { return CFTypeRef(m.GetReleaseDate()); }},
        {"setCompilation:", [](const Metadata& m) { return CFTypeRef(m.GetCompilation()); }},
        {"setTrackNumber:", [](const Metadata& m) { return CFTypeRef(m.GetTrackNumber()); }},
        {"setTrackTotal:", [](const Metadata& m) { return CFTypeRef(m.GetTrackTotal()); }},
        {"setComment:", [](const Metadata& m) { return CFTypeRef(m.GetComment()); }},
        {"setMusicBrainzAlbumID:", [](const Metadata& m) { return CFTypeRef(m.GetMusicBrainzRecordingID()); }},
        {"setMusicBrainzTrackID:", [](const Metadata& m) { return CFTypeRef(m.GetMusicBrainzReleaseID()); }},
        {"setReplayGainTrackGain:", [](const Metadata& m) { return CFTypeRef(m.GetReplayGainTrackGain()); }},
        {"setAdditionalMetadata:", [](const Metadata& m) { return CFTypeRef(m.GetAdditionalMetadata()); }},
    };
    return table;
}

}  // namespace

TEST(KWMetaInfoFixtures, EveryFormatArrivesAsTheLibraryStoresIt) {
    const char* files[] = {
        "tone-44k-2ch.flac",    "tone-44k-2ch.aiff",  "tone-44k-2ch.ogg",  "tone-44k-2ch.oga",  "tone-44k-2ch.opus",
        "tone-44k-2ch.cbr.mp3", "tone-44k-2ch.vbr.mp3", "tone-44k-2ch.aac.m4a", "tone-44k-2ch.alac.m4a",
        "tone-44k-2ch.wv",      "tone-44k-2ch.tta",   "tone-44k-2ch.spx",  "tone-44k-2ch.mpc",  "tone-44k-2ch.ape",
        "tone-44k-2ch.s16.wav", "module.it",          "module.mod",        "module.s3m",        "module.xm",
    };
    // One connection serves all the files, so each request after the first also runs against a
    // service that has already handled another file.
    auto client = KWMetaInfoClient::connect();
    ASSERT_TRUE(client);
    int checked = 0;
    for (const char* name : files) {
        std::string path = fixture(name);
        struct stat st{};
        // A missing clip is skipped rather than failed; the count at the end limits how many may
        // be absent.
        if (::stat(path.c_str(), &st) != 0) continue;
        Object url = fileURL(path);
        // The request names the file by bookmark data made from its URL, not by a path.
        Object bookmark = Object::adopt(
            CFURLCreateBookmarkData(kCFAllocatorDefault, static_cast<CFURLRef>(url.get()), 0, nullptr, nullptr, nullptr));
        // 31 is 1 + 2 + 4 + 8 + 16, the five option groups together, so every setter is asked for.
        KWMetaInfoResult r = client->fetchMetainfo(static_cast<CFDataRef>(bookmark.get()), 31, nullptr);
        // The ASSERT checks end the whole test at the first file that fails them, while the EXPECT
        // on values lets the remaining selectors and files run.
        ASSERT_TRUE(r.answered) << name;
        ASSERT_FALSE(r.error) << name;
        // A second, independent read in this process supplies the expected values.
        auto local = Metadata::CreateMetadataForURL(static_cast<CFURLRef>(url.get()));
        ASSERT_TRUE(local) << name;
        // The groups hold 9 + 18 + 5 + 1 = 33 setters, pushed even when the value is nil. The
        // front cover is pushed only if the file has a picture, which makes 34.
        size_t expected = 33 + (local->GetAttachedPictures().empty() ? 0 : 1);
        ASSERT_EQ(r.calls.size(), expected) << name;
        for (auto& call : r.calls) {
            auto it = getters().find(call.selector);
            // Selectors without a getter, such as setLyrics:, count towards the total above but
            // their values are not compared.
            if (it == getters().end()) continue;
            // A value the library lacks is null here and must arrive as nil, which sameValue
            // accepts as equal.
            EXPECT_TRUE(sameValue(call.value.get(), it->second(*local))) << name << " " << call.selector;
        }
        ++checked;
    }
    // Of the 19 names at most four may be missing. Without this bound a wrong fixture directory
    // would skip every file and still pass.
    EXPECT_GE(checked, 15);
}

TEST(KWMetaInfoFixtures, SupportedFormatsAreTheRegistrysWithTheirTypeIdentifiers) {
    auto client = KWMetaInfoClient::connect();
    Object extensions, mimeTypes, identifiers;
    // Must succeed before the arrays are used, since the checks below read all three results.
    ASSERT_TRUE(client->fetchSupportedFormats(extensions, mimeTypes, identifiers));
    Object libraryExtensions = Object::adopt(Metadata::CreateSupportedFileExtensions());
    Object libraryMIMETypes = Object::adopt(Metadata::CreateSupportedMIMETypes());
    // sameValue compares arrays index by index, so the service has to keep the library's order as
    // well as its contents.
    EXPECT_TRUE(sameValue(extensions.get(), libraryExtensions.get()));
    EXPECT_TRUE(sameValue(mimeTypes.get(), libraryMIMETypes.get()));
    // The sizes are fixed numbers, so a format added to or removed from the library means updating
    // them.
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(extensions.get())), 23);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(mimeTypes.get())), 19);
    // The identifiers are not compared with a library list here; only their number is checked.
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(identifiers.get())), 19);
}
