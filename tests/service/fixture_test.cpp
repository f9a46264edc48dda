// The real service on the generated clips of every format: what it pushes equals, kind and
// number type included, what the library stores when this program reads the same file itself.
#include "Metadata/Core/AudioMetadata.h"
#include "platform/foundation/Bookmark.h"
#include "service/KWMetaInfoClient.h"
#include "tests/platform/xpc/value_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace kw::xpc;
using namespace kw::xpc::testing;
using Trellum::Audio::Metadata;

namespace {

std::string fixture(const std::string& name) {
    const char* dir = std::getenv("KW_FIXTURES");
    return std::string(dir ? dir : ".") + "/" + name;
}

Object fileURL(const std::string& path) {
    char absolute[4096];
    if (!::realpath(path.c_str(), absolute)) return Object();
    std::string p = absolute;
    return Object::adopt(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(p.data()), CFIndex(p.size()), false));
}

Object bookmarkFor(const Object& url) {
    return Object::adopt(
        CFURLCreateBookmarkData(kCFAllocatorDefault, static_cast<CFURLRef>(url.get()), 0, nullptr, nullptr, nullptr));
}

std::string describe(CFTypeRef value) {
    if (!value) return "nil";
    Object d = Object::adopt(CFCopyDescription(value));
    char buf[512] = {};
    CFStringGetCString(static_cast<CFStringRef>(d.get()), buf, sizeof buf, kCFStringEncodingUTF8);
    return buf;
}

// What a request must push, read from the same file by this process: every setter of each
// group the options ask for, in wire order, nil where the library has no value.
using Getter = CFTypeRef (*)(const Metadata&);
struct Setter {
    const char* selector;
    Getter get;
};
struct Group {
    int64_t bit;
    std::vector<Setter> setters;
};

CFTypeRef absoluteURL(const Metadata& m) { return m.GetURL() ? CFURLCopyAbsoluteURL(m.GetURL()) : nullptr; }

CFTypeRef frontCover(const Metadata& m) {
    auto fronts = m.GetAttachedPicturesOfType(Trellum::Audio::AttachedPicture::FrontCover);
    auto pictures = fronts.empty() ? m.GetAttachedPictures() : fronts;
    return pictures.empty() ? nullptr : pictures.front()->GetData();
}

const std::vector<Group>& groups() {
#define KW_GET(getter) [](const Metadata& m) -> CFTypeRef { return m.getter(); }
    static const std::vector<Group> table = {
        {1,
         {{"setUrl:", nullptr},  // owned: made below
          {"setFormatName:", KW_GET(GetFormatName)},
          {"setTotalFrames:", KW_GET(GetTotalFrames)},
          {"setChannelsPerFrame:", KW_GET(GetChannelsPerFrame)},
          {"setBitsPerChannel:", KW_GET(GetBitsPerChannel)},
          {"setSampleRate:", KW_GET(GetSampleRate)},
          {"setDuration:", KW_GET(GetDuration)},
          {"setBitrate:", KW_GET(GetBitrate)},
          {"setBPM:", KW_GET(GetBPM)}}},
        {2,
         {{"setTitle:", KW_GET(GetTitle)},
          {"setAlbumTitle:", KW_GET(GetAlbumTitle)},
          {"setArtist:", KW_GET(GetArtist)},
          {"setAlbumArtist:", KW_GET(GetAlbumArtist)},
          {"setGenre:", KW_GET(GetGenre)},
          {"setComposer:", KW_GET(GetComposer)},
          {"setReleaseDate:", KW_GET(GetReleaseDate)},
          {"setCompilation:", KW_GET(GetCompilation)},
          {"setTrackNumber:", KW_GET(GetTrackNumber)},
          {"setTrackTotal:", KW_GET(GetTrackTotal)},
          {"setDiscNumber:", KW_GET(GetDiscNumber)},
          {"setDiscTotal:", KW_GET(GetDiscTotal)},
          {"setLyrics:", KW_GET(GetLyrics)},
          {"setComment:", KW_GET(GetComment)},
          {"setMCN:", KW_GET(GetMCN)},
          {"setISRC:", KW_GET(GetISRC)},
          // Under each other's names: hosts read them so.
          {"setMusicBrainzAlbumID:", KW_GET(GetMusicBrainzRecordingID)},
          {"setMusicBrainzTrackID:", KW_GET(GetMusicBrainzReleaseID)}}},
        {4,
         {{"setReplayGainReferenceLoudness:", KW_GET(GetReplayGainReferenceLoudness)},
          {"setReplayGainTrackGain:", KW_GET(GetReplayGainTrackGain)},
          {"setReplayGainTrackPeak:", KW_GET(GetReplayGainTrackPeak)},
          {"setReplayGainAlbumGain:", KW_GET(GetReplayGainAlbumGain)},
          {"setReplayGainAlbumPeak:", KW_GET(GetReplayGainAlbumPeak)}}},
        {8, {{"setAdditionalMetadata:", KW_GET(GetAdditionalMetadata)}}},
        {16, {{"setFrontCoverArtData:", frontCover}}},
    };
#undef KW_GET
    return table;
}

std::vector<KWMetaInfoCall> expectedCalls(const Metadata& m, int64_t options) {
    std::vector<KWMetaInfoCall> out;
    for (auto& group : groups()) {
        if (!(options & group.bit)) continue;
        for (auto& setter : group.setters) {
            if (setter.get == frontCover) {
                // Sent only when the file has a picture at all.
                if (!m.GetAttachedPictures().empty()) out.push_back({setter.selector, Object::retain(frontCover(m))});
            } else if (!setter.get) {
                out.push_back({setter.selector, Object::adopt(absoluteURL(m))});
            } else {
                out.push_back({setter.selector, Object::retain(setter.get(m))});
            }
        }
    }
    return out;
}

// A file of every format the registry knows, tagged and untagged, plus the files with several
// tag families or pictures.
struct Fixture {
    const char* path;
    bool tagged;
};
// One line per format, tagged and untagged files side by side.
// clang-format off
const Fixture kFixtures[] = {
    {"tone-44k-2ch.s16.wav", true},  {"tags/info-id3v2.wav", true},    {"untagged/tone.wav", false},
    {"tone-44k-2ch.aiff", true},     {"untagged/tone.aiff", false},
    {"tone-44k-2ch.flac", true},     {"tags/pictures.flac", true},     {"untagged/tone.flac", false},
    {"tone-44k-2ch.ogg", true},      {"untagged/tone.ogg", false},
    {"tone-44k-2ch.oga", true},      {"untagged/tone.oga", false},
    {"tone-44k-2ch.opus", true},     {"untagged/tone.opus", false},
    {"tone-44k-2ch.spx", true},      {"untagged/tone.spx", false},
    {"tone-44k-2ch.cbr.mp3", true},  {"tone-44k-2ch.vbr.mp3", true},   {"tags/ape-id3v1-id3v2.mp3", true},
    {"untagged/tone.mp3", false},
    {"tone-44k-2ch.aac.m4a", true},  {"tone-44k-2ch.alac.m4a", true},  {"mp4/tagged.m4a", true},
    {"untagged/tone.m4a", false},
    {"tone-44k-2ch.wv", true},       {"tags/id3v1-ape.wv", true},      {"untagged/tone.wv", false},
    {"tone-44k-2ch.tta", false} /* the encoder writes no tag */, {"tags/id3v1.tta", true},         {"untagged/tone.tta", false},
    {"tone-44k-2ch.mpc", true},      {"untagged/tone.mpc", false},
    {"tone-44k-2ch.ape", true},      {"untagged/tone.ape", false},
    {"tone-dsd64-2ch.dsf", true},    {"untagged/tone.dsf", false},
    {"module.mod", true},            {"module.s3m", true},             {"module.xm", true},
    {"module.it", true},             {"untagged/tone.mod", false},
};
// clang-format on

}  // namespace

// For each file and option set: exactly the setters the options ask for, in wire order, each
// with the value (kind and number type included) the library reads from that file here, nil
// where it has none; the answer once and last. Then a file of the same type that no reader
// takes: an error, nothing pushed, and the earlier file's object gone.
TEST(KWMetaInfoFixtures, EveryFormatPushesWhatTheLibraryReadsInOrderThenAnswersOnce) {
    char scratch[] = "/tmp/kwmeta-fixtures-XXXXXX";
    ASSERT_TRUE(::mkdtemp(scratch));
    auto client = KWMetaInfoClient::connect();
    ASSERT_TRUE(client);
    std::set<std::string> formats;
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.path);
        Object url = fileURL(fixture(f.path));
        ASSERT_TRUE(url) << "missing fixture";
        auto local = Metadata::CreateMetadataForURL(static_cast<CFURLRef>(url.get()));
        ASSERT_TRUE(local);
        // The fixture is what its row says, so the table covers values and nils alike.
        EXPECT_EQ(local->GetTitle() != nullptr, f.tagged);
        formats.insert(describe(local->GetFormatName()));
        Object bookmark = bookmarkFor(url);
        for (int64_t options : {int64_t(0), int64_t(6), int64_t(31), int64_t(32), int64_t(-1)}) {
            SCOPED_TRACE("options " + std::to_string(options));
            KWMetaInfoResult r = client->fetchMetainfo(static_cast<CFDataRef>(bookmark.get()), options, nullptr);
            ASSERT_TRUE(r.answered);
            ASSERT_FALSE(r.error) << describe(r.error.get());
            std::vector<KWMetaInfoCall> expected = expectedCalls(*local, options);
            ASSERT_EQ(r.calls.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(r.calls[i].selector, expected[i].selector) << "push " << i;
                EXPECT_TRUE(sameValue(r.calls[i].value.get(), expected[i].value.get()))
                    << expected[i].selector << ": got " << describe(r.calls[i].value.get()) << ", the library read "
                    << describe(expected[i].value.get());
            }
            // Nothing after the answer, and no second answer (a stray one would end the connection).
            Object a, b, c;
            ASSERT_TRUE(client->fetchSupportedFormats(a, b, c));
            EXPECT_TRUE(client->takeCalls().empty());
        }
        // A name of the same type that cannot be read (a folder): the request fails, pushes
        // nothing, and the object of the file before it is gone too (a bare fetch pushes nothing).
        std::string name = f.path;
        std::string bad = std::string(scratch) + "/bad" + name.substr(name.find('.'));
        ASSERT_EQ(::mkdir(bad.c_str(), 0700), 0);
        KWMetaInfoResult failed =
            client->fetchMetainfo(static_cast<CFDataRef>(bookmarkFor(fileURL(bad)).get()), 31, nullptr);
        ASSERT_TRUE(failed.answered);
        ASSERT_TRUE(failed.error);
        EXPECT_EQ(CFErrorGetCode(static_cast<CFErrorRef>(failed.error.get())), 3);
        EXPECT_TRUE(failed.calls.empty());
        client->send("fetchAllData");
        Object a, b, c;
        ASSERT_TRUE(client->fetchSupportedFormats(a, b, c));
        EXPECT_TRUE(client->takeCalls().empty());
        ::rmdir(bad.c_str());
    }
    EXPECT_FALSE(client->invalidated());
    ::rmdir(scratch);
    // Each of the fifteen handlers of the registry read some of the files (some name a format per codec).
    const std::set<std::string> expected = {"AAC",
                                            "AIFF",
                                            "Apple Lossless",
                                            "DSD Stream File",
                                            "FLAC",
                                            "MOD (Extended Module)",
                                            "MOD (Impulse Tracker)",
                                            "MOD (Protracker)",
                                            "MOD (ScreamTracker III)",
                                            "MP3",
                                            "Monkey's Audio",
                                            "Musepack",
                                            "Ogg FLAC",
                                            "Ogg Opus",
                                            "Ogg Speex",
                                            "Ogg Vorbis",
                                            "True Audio",
                                            "WAVE",
                                            "WavPack"};
    EXPECT_EQ(formats, expected);
}

TEST(KWMetaInfoFixtures, SupportedFormatsAreTheRegistrysWithTheirTypeIdentifiers) {
    auto client = KWMetaInfoClient::connect();
    Object extensions, mimeTypes, identifiers;
    ASSERT_TRUE(client->fetchSupportedFormats(extensions, mimeTypes, identifiers));
    Object libraryExtensions = Object::adopt(Metadata::CreateSupportedFileExtensions());
    Object libraryMIMETypes = Object::adopt(Metadata::CreateSupportedMIMETypes());
    EXPECT_TRUE(sameValue(extensions.get(), libraryExtensions.get()));
    EXPECT_TRUE(sameValue(mimeTypes.get(), libraryMIMETypes.get()));
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(extensions.get())), 23);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(mimeTypes.get())), 19);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(identifiers.get())), 19);
}
