// Our MPEG-4 layer: track tables and sample descriptions, the tag record, free-form items.
// What the layer writes is read back with mutagen, an independent reader.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "Metadata/MP4File/MP4File.h"
#include "Metadata/MP4File/MP4Log.h"
#include "Metadata/MP4File/MP4Tags.h"
#include "Metadata/MP4Metadata/MP4Metadata.h"
#include "Utils/CFWrapper.h"
#include "tests/Metadata/MP4File/mp4_test_support.h"

using kw::test::Mp4Fixture;
using kw::test::ReadWithMutagen;
using kw::test::TempCopy;

namespace {

// Leads from a track to its sample descriptions; Path adds the entry name and what lies below it.
constexpr const char* kStsd = "mdia.minf.stbl.stsd.";

// Builds a property path inside a sample entry. Path("alac") ends in stsd.alac, and Path("alac",
// "alac.decoderConfig") ends in stsd.alac.alac.decoderConfig, where the first alac is the entry
// and the second the box nested in it.
std::string Path(const char* entry, const char* rest = nullptr) {
    std::string p = std::string(kStsd) + entry;
    return rest ? p + "." + rest : p;
}

// One clip and what its first track must report. Since 0 is a possible size, -1 stands for a
// property that the track does not have.
struct TrackCase {
    const char* file;
    std::uint32_t tracks;
    const char* firstType;
    std::uint32_t timeScale;
    std::uint64_t duration;
    int channels;
    std::uint32_t bitRate;  // 0: not checked
    bool alac, mp4a;
    int configSize;  // size of alac.alac.decoderConfig, -1 for none
    int configBits;  // byte 9 of it
    int sampleSize;  // alac.sampleSize, -1 for none
};

class TrackTable : public ::testing::TestWithParam<TrackCase> {};

// Opens a clip, takes the track at index 0 whatever its type, and compares each query on it with
// the table row. The later queries all need the id, so an invalid one ends the test.
TEST_P(TrackTable, DescribesFirstTrack) {
    const TrackCase& c = GetParam();
    auto file = kw::mp4::File::Read(Mp4Fixture(c.file).c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->NumberOfTracks(), c.tracks);
    kw::mp4::TrackId id = file->FindTrackId(0);
    ASSERT_NE(id, kw::mp4::kInvalidTrackId);
    EXPECT_EQ(file->TrackType(id), c.firstType);
    EXPECT_EQ(file->TrackTimeScale(id), c.timeScale);
    EXPECT_EQ(file->TrackDuration(id), c.duration);
    // A track that is not sound has no channel count: the row for video-first.mp4 expects -1.
    EXPECT_EQ(file->TrackAudioChannels(id), c.channels);
    if (c.bitRate) {
        EXPECT_EQ(file->TrackBitRate(id), c.bitRate);
    }
    EXPECT_EQ(file->HaveTrackAtom(id, Path("alac")), c.alac);
    EXPECT_EQ(file->HaveTrackAtom(id, Path("mp4a")), c.mp4a);
    // An absent property is told apart from an empty one: no result gives -1, while a present but
    // empty configuration would give 0.
    auto config = file->TrackBytesProperty(id, Path("alac", "alac.decoderConfig"));
    EXPECT_EQ(config ? static_cast<int>(config->size()) : -1, c.configSize);
    // Byte 9 exists only from ten bytes on. It is the bit depth: four version and flag bytes, four
    // of frame length and one of compatible version come before it, so a 16-bit clip has 16 here.
    if (config && config->size() > 9) {
        EXPECT_EQ((*config)[9], c.configBits);
    }
    // The sample entry has a sample size of its own, apart from the one in the decoder
    // configuration, so it can still be read when the configuration is too short.
    auto sampleSize = file->TrackIntegerProperty(id, Path("alac", "sampleSize"));
    EXPECT_EQ(sampleSize ? static_cast<int>(*sampleSize) : -1, c.sampleSize);
    EXPECT_TRUE(file->Close());
}

// Durations count units of the time scale: 89224 at 44100 is about 2.02 seconds and 10240 at 10240
// is one second. The pair 256000 and 255999 shows that this layer gives bits per second unrounded.
// A full ALAC configuration has 28 bytes, and the short clip has 27.
INSTANTIATE_TEST_SUITE_P(Clips, TrackTable,
                         ::testing::Values(
                             // Mono AAC: the sample entry says 2 channels, the decoder configuration 1.
                             TrackCase{"aac-1ch.m4a", 1, "soun", 44100, 89224, 1, 0, false, true, -1, 0, -1},
                             TrackCase{"aac-2ch.m4a", 1, "soun", 44100, 89224, 2, 0, false, true, -1, 0, -1},
                             TrackCase{"aac-256000.m4a", 1, "soun", 44100, 89224, 2, 256000, false, true, -1, 0, -1},
                             TrackCase{"aac-255999.m4a", 1, "soun", 44100, 89224, 2, 255999, false, true, -1, 0, -1},
                             TrackCase{"alac16-1ch.m4a", 1, "soun", 44100, 88200, 1, 227016, true, false, 28, 16, 16},
                             TrackCase{"alac16-2ch.m4a", 1, "soun", 44100, 88200, 2, 498816, true, false, 28, 16, 16},
                             TrackCase{"alac24-2ch.m4a", 1, "soun", 48000, 96000, 2, 0, true, false, 28, 24, 24},
                             TrackCase{"alac-short-config.m4a", 1, "soun", 44100, 88200, 2, 0, true, false, 27, 16, 16},
                             TrackCase{"aac-and-alac.m4a", 1, "soun", 44100, 89224, 2, 0, true, true, 28, 16, 16},
                             TrackCase{"ac3-2ch.m4a", 1, "soun", 48000, 96768, 2, 0, false, false, -1, 0, -1},
                             TrackCase{"video-first.mp4", 2, "vide", 10240, 10240, -1, 0, false, false, -1, 0, -1}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // aac-2ch.m4a becomes aac_2ch_m4a. The cast matters because isalnum
                             // is undefined for negative char values.
                             std::string n = info.param.file;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// With a type given, both the count and the index cover just the tracks of that type, so sound
// index 0 finds the track that comes second in the file.
TEST(MP4File, TrackEnumerationByType) {
    auto video = kw::mp4::File::Read(Mp4Fixture("video-first.mp4").c_str());
    ASSERT_TRUE(video);
    EXPECT_EQ(video->NumberOfTracks("soun"), 1u);
    kw::mp4::TrackId sound = video->FindTrackId(0, "soun");
    EXPECT_EQ(video->TrackType(sound), "soun");
    // The file has two tracks, so index 2 is one past the end and gives the invalid id. An unknown
    // id gives an empty type instead of failing.
    EXPECT_EQ(video->FindTrackId(2), kw::mp4::kInvalidTrackId);
    EXPECT_EQ(video->TrackType(9999), "");

    // A file without tracks still opens; callers have to look at the track count or the id
    // themselves.
    auto empty = kw::mp4::File::Read(Mp4Fixture("no-tracks.m4a").c_str());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->NumberOfTracks(), 0u);
    EXPECT_EQ(empty->FindTrackId(0), kw::mp4::kInvalidTrackId);
}

TEST(MP4File, OpenFailures) {
    // Covers content that is no MPEG-4 file, a missing path, a null path, and changes tried on a
    // file that was opened for reading.
    TempCopy garbage(Mp4Fixture("aac-2ch.m4a"));
    {
        // The inner scope closes the stream, so the bytes are on disk before Read opens the file.
        // Truncating first leaves nothing of the copied clip.
        std::ofstream out(garbage.path(), std::ios::binary | std::ios::trunc);
        // A fixed byte pattern, the same in each run: 7, 138, 13 and so on, keeping the low eight
        // bits.
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i * 131 + 7));
    }
    EXPECT_FALSE(kw::mp4::File::Read(garbage.str().c_str()));
    EXPECT_FALSE(kw::mp4::File::Modify(garbage.str().c_str()));
    EXPECT_FALSE(kw::mp4::File::Read("/nonexistent/file.m4a"));
    EXPECT_FALSE(kw::mp4::File::Read(nullptr));

    TempCopy readOnly(Mp4Fixture("aac-2ch.m4a"));
    // Replaces the whole mode, so the write permission is gone. The copy can still be deleted
    // later, because that depends on its directory.
    std::filesystem::permissions(readOnly.path(), std::filesystem::perms::owner_read);
    if (geteuid() != 0) {  // root writes regardless of the mode
        EXPECT_FALSE(kw::mp4::File::Modify(readOnly.str().c_str()));
    }
    auto file = kw::mp4::File::Read(readOnly.str().c_str());
    ASSERT_TRUE(file);
    // The record itself is valid and Fetch works here, so the refusal by Store can only come from
    // how the file was opened.
    kw::mp4::Tags tags;
    tags.Fetch(*file);
    EXPECT_FALSE(tags.Store(*file)) << "a file opened for reading takes no changes";
    EXPECT_FALSE(file->AddItem({"----", "com.apple.iTunes", "x", {{1, {'a'}}}}));
}

// Each field of the record against a clip that has them all, then against one with no tags, where
// every field checked must come back absent.
TEST(MP4File, FetchesEveryField) {
    auto file = kw::mp4::File::Read(Mp4Fixture("tagged.m4a").c_str());
    ASSERT_TRUE(file);
    kw::mp4::Tags tags;
    tags.Fetch(*file);
    EXPECT_EQ(tags.album, "Generated Clips");
    EXPECT_EQ(tags.artist, "KW Fixtures");
    EXPECT_EQ(tags.albumArtist, "Various");
    EXPECT_EQ(tags.genre, "Electronic");
    EXPECT_EQ(tags.releaseDate, "2024-05-01");
    EXPECT_EQ(tags.composer, "Composer Ä");
    EXPECT_EQ(tags.comments, "A comment");
    EXPECT_EQ(tags.name, "Test Tone ♪");
    EXPECT_EQ(tags.lyrics, "la la");
    EXPECT_EQ(tags.sortName, "Tone, Test");
    EXPECT_EQ(tags.sortAlbum, "Clips");
    EXPECT_EQ(tags.sortArtist, "Fixtures, KW");
    EXPECT_EQ(tags.sortAlbumArtist, "Various, The");
    EXPECT_EQ(tags.sortComposer, "Composer");
    EXPECT_EQ(tags.grouping, "Group");
    ASSERT_TRUE(tags.track && tags.disk);
    // A pair is one atom, so it is present as soon as one half is set. The other half reads as 0:
    // track 5 of no known total, and no disc number out of 12.
    EXPECT_EQ(tags.track->index, 5);
    EXPECT_EQ(tags.track->total, 0);
    EXPECT_EQ(tags.disk->index, 0);
    EXPECT_EQ(tags.disk->total, 12);
    EXPECT_EQ(tags.tempo, 0) << "present with the value 0";
    EXPECT_EQ(tags.compilation, 0) << "present with the value 0";
    ASSERT_EQ(tags.artwork.size(), 2u);
    EXPECT_EQ(tags.artwork[0].type, kw::mp4::ArtworkType::PNG);
    // The second cover begins with the four signature bytes of a JPEG; the whole data, 10 bytes,
    // must arrive unchanged.
    EXPECT_EQ(std::string(tags.artwork[1].data.begin(), tags.artwork[1].data.end()), "\xff\xd8\xff\xe0second");

    auto plain = kw::mp4::File::Read(Mp4Fixture("aac-2ch.m4a").c_str());
    kw::mp4::Tags none;
    none.Fetch(*plain);
    EXPECT_FALSE(none.name || none.track || none.tempo || none.compilation);
    EXPECT_TRUE(none.artwork.empty());
}

// Changes some fields of a record and removes one, stores it, and lets another reader look at the
// result. A second pass stores an empty record on the same copy.
TEST(MP4File, StoreRoundTripReadByMutagen) {
    TempCopy copy(Mp4Fixture("tagged.m4a"));
    {
        auto file = kw::mp4::File::Modify(copy.str().c_str());
        ASSERT_TRUE(file);
        kw::mp4::Tags tags;
        // Store writes the whole record, and a field that is absent from it is removed from the
        // file. Fetching first is therefore what keeps the fields this test leaves alone.
        tags.Fetch(*file);
        tags.name = "Nouveau titre é";
        tags.artist.reset();
        tags.genre = "Rock";
        tags.track = kw::mp4::TagPair{0, 12};
        tags.disk = kw::mp4::TagPair{2, 3};
        tags.tempo = 128;
        tags.compilation = 1;
        // Two covers minus the first plus two new ones make the three expected below, in this
        // order: the JPEG, the GIF and the one without a known type.
        tags.artwork.erase(tags.artwork.begin());
        tags.artwork.push_back({{'G', 'I', 'F', '8'}, kw::mp4::ArtworkType::GIF});
        tags.artwork.push_back({{1, 2, 3}, kw::mp4::ArtworkType::Undefined});
        ASSERT_TRUE(tags.Store(*file));
        ASSERT_TRUE(file->Close());
    }
    // Reads only after Close, so that the file on disk is complete.
    nlohmann::json m = ReadWithMutagen(copy.path());
    EXPECT_EQ(m["\xc2\xa9nam"][0], "Nouveau titre é");
    // The literal is split because A is a hexadecimal digit and would be taken into the escape
    // before it.
    EXPECT_FALSE(
        m.contains("\xc2\xa9"
                   "ART"));
    EXPECT_EQ(m["\xc2\xa9gen"][0], "Rock");
    EXPECT_EQ(m["aART"][0], "Various") << "untouched fields keep their values";
    EXPECT_EQ(m["trkn"][0], nlohmann::json::array({0, 12}));
    EXPECT_EQ(m["disk"][0], nlohmann::json::array({2, 3}));
    EXPECT_EQ(m["tmpo"][0], 128);
    EXPECT_EQ(m["cpil"], true);
    ASSERT_EQ(m["covr"].size(), 3u);
    // 13 is the MPEG-4 type code for JPEG: the cover that was second has moved to the front. The
    // next one, 47494638, is GIF8 in hexadecimal.
    EXPECT_EQ(m["covr"][0]["format"], 13);
    EXPECT_EQ(m["covr"][1]["hex"], "47494638");
    EXPECT_EQ(m["covr"][2]["hex"], "010203");
    EXPECT_EQ(m["----:com.apple.iTunes:replaygain_track_gain"][0]["text"], "-7.50 dB") << "free-form items kept";

    // Removing every field leaves none behind.
    {
        auto file = kw::mp4::File::Modify(copy.str().c_str());
        ASSERT_TRUE(file);
        kw::mp4::Tags empty;
        // A record that was not fetched has all its fields absent, so storing it clears them.
        // Free-form items are not part of the record and stay.
        ASSERT_TRUE(empty.Store(*file));
        ASSERT_TRUE(file->Close());
    }
    m = ReadWithMutagen(copy.path());
    for (const char* key : {"\xc2\xa9nam", "\xc2\xa9gen", "aART", "trkn", "disk", "tmpo", "cpil", "covr", "soco"})
        EXPECT_FALSE(m.contains(key)) << key;
    EXPECT_TRUE(m.contains("----:com.apple.iTunes:MusicBrainz Album Id"));
}

// Looks items up by meaning and name, then removes and adds some, including additions that must be
// refused without spoiling the file.
TEST(MP4File, FreeFormItems) {
    auto file = kw::mp4::File::Read(Mp4Fixture("tagged-repeated.m4a").c_str());
    ASSERT_TRUE(file);
    auto gains = file->ItemsByMeaning("com.apple.iTunes", "replaygain_track_gain");
    ASSERT_EQ(gains.size(), 1u) << "one item per name; a repeated atom is dropped";
    // One item can carry several values. The two here belong to the first atom, and -7.50 dB is
    // the first of them.
    ASSERT_EQ(gains[0].dataList.size(), 2u);
    EXPECT_EQ(std::string(gains[0].dataList[0].value.begin(), gains[0].dataList[0].value.end()), "-7.50 dB");
    auto track = file->ItemsByMeaning("com.apple.iTunes", "MusicBrainz Track Id");
    ASSERT_EQ(track.size(), 1u);
    // This value is stored with type 0 and not as text with type 1; the layer passes the type on
    // unchanged and leaves its meaning to the caller.
    EXPECT_EQ(track[0].dataList[0].typeCode, 0);
    EXPECT_EQ(std::string(track[0].dataList[0].value.begin(), track[0].dataList[0].value.end()), "4e5f-track");
    // An empty name matches every item of the meaning. The meaning itself has to match, so
    // org.example finds nothing although the name exists.
    EXPECT_EQ(file->ItemsByMeaning("com.apple.iTunes", "").size(), 7u);
    EXPECT_TRUE(file->ItemsByMeaning("org.example", "replaygain_track_gain").empty());

    TempCopy copy(Mp4Fixture("tagged.m4a"));
    {
        auto w = kw::mp4::File::Modify(copy.str().c_str());
        ASSERT_TRUE(w);
        for (const auto& item : w->ItemsByMeaning("com.apple.iTunes", "replaygain_track_gain"))
            EXPECT_TRUE(w->RemoveItem(item));
        EXPECT_TRUE(w->ItemsByMeaning("com.apple.iTunes", "replaygain_track_gain").empty());
        // The item is already gone, so a second removal reports false.
        EXPECT_FALSE(w->RemoveItem({"----", "com.apple.iTunes", "replaygain_track_gain", {}}));
        EXPECT_TRUE(
            w->AddItem({"----", "com.apple.iTunes", "replaygain_track_gain", {{1, {'+', '1', ' ', 'd', 'B'}}}}));
        EXPECT_TRUE(w->AddItem({"----", "org.example", "binary", {{0, {0, 1, 2}}}}));
        // Refused: values of two types, a name the written key cannot carry, no value.
        EXPECT_FALSE(w->AddItem({"----", "org.example", "mixed", {{1, {'a'}}, {0, {1}}}}));
        // The written key joins meaning and name with colons, as in ----:org.example:binary, so a
        // name with a colon could not be told apart again.
        EXPECT_FALSE(w->AddItem({"----", "org.example", "a:b", {{1, {'a'}}}}));
        EXPECT_FALSE(w->AddItem({"----", "org.example", "empty", {}}));
        // The item binary was added with type 0 above. A text value of type 1 cannot join it,
        // since one item has values of one type.
        EXPECT_FALSE(w->AddItem({"----", "org.example", "binary", {{1, {'a'}}}})) << "type differs from the item's";
        ASSERT_TRUE(w->Close());
    }
    nlohmann::json m = ReadWithMutagen(copy.path());
    // The old item was removed before the new one was added, so one value must be left and not the
    // old text beside the new.
    ASSERT_EQ(m["----:com.apple.iTunes:replaygain_track_gain"].size(), 1u);
    EXPECT_EQ(m["----:com.apple.iTunes:replaygain_track_gain"][0]["text"], "+1 dB");
    EXPECT_EQ(m["----:com.apple.iTunes:replaygain_track_gain"][0]["type"], 1);
    EXPECT_EQ(m["----:org.example:binary"][0]["type"], 0);
    EXPECT_FALSE(m.contains("----:org.example:mixed"));
}

// The genre can be stored as text or as a number. The record shows just the text form, and a store
// must not lose a numeric genre that the caller was never shown.
TEST(MP4File, NumericGenreIsNotTheRecordsGenre) {
    TempCopy copy(Mp4Fixture("numeric-genre.m4a"));
    {
        auto file = kw::mp4::File::Modify(copy.str().c_str());
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->HasNumericGenreOnly());
        kw::mp4::Tags tags;
        tags.Fetch(*file);
        EXPECT_FALSE(tags.genre) << "only a text genre is shown";
        tags.name = "Renamed";
        // The genre is absent from the record, which would normally mean removal. With only a
        // numeric genre in the file, Store has to keep it.
        ASSERT_TRUE(tags.Store(*file));
        ASSERT_TRUE(file->Close());
    }
    // Storing without a genre keeps the file's genre; TagLib can only write it back as text.
    nlohmann::json m = ReadWithMutagen(copy.path());
    EXPECT_EQ(m["\xc2\xa9nam"][0], "Renamed");
    EXPECT_EQ(m["\xc2\xa9gen"][0], "Disco");
    EXPECT_FALSE(m.contains("raw_genre"));

    {
        auto file = kw::mp4::File::Modify(copy.str().c_str());
        kw::mp4::Tags tags;
        tags.Fetch(*file);
        EXPECT_EQ(tags.genre, "Disco") << "now a text genre";
        // Now that the genre is text and Fetch has shown it, resetting the field is a real request
        // for removal and must take effect.
        tags.genre.reset();
        ASSERT_TRUE(tags.Store(*file));
        ASSERT_TRUE(file->Close());
    }
    EXPECT_FALSE(ReadWithMutagen(copy.path()).contains("\xc2\xa9gen"));

    // Beside a text genre, a numeric one placed first must not hide it.
    TempCopy both(Mp4Fixture("both-genres.m4a"));
    {
        auto file = kw::mp4::File::Modify(both.str().c_str());
        ASSERT_TRUE(file);
        kw::mp4::Tags tags;
        tags.Fetch(*file);
        EXPECT_EQ(tags.genre, "Electronic");
        tags.genre.reset();
        ASSERT_TRUE(tags.Store(*file));
        // Fetching again from the same open file must show the record just stored, before Close.
        tags.Fetch(*file);
        EXPECT_FALSE(tags.genre);
        ASSERT_TRUE(file->Close());
    }
    nlohmann::json m2 = ReadWithMutagen(both.path());
    EXPECT_FALSE(m2.contains("\xc2\xa9gen"));
    EXPECT_FALSE(m2.contains("raw_genre"));
}

// Opens the same broken file at two log levels and compares what reaches standard error.
TEST(MP4File, LogLevelSilencesDiagnostics) {
    TempCopy garbage(Mp4Fixture("aac-2ch.m4a"));
    // Three bytes are less than the eight of an atom header, so opening has to fail.
    std::filesystem::resize_file(garbage.path(), 3);
    kw::mp4::LogLevel before = kw::mp4::GetLogLevel();
    kw::mp4::SetLogLevel(kw::mp4::LogLevel::Error);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kw::mp4::File::Read(garbage.str().c_str()));
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    kw::mp4::SetLogLevel(kw::mp4::LogLevel::None);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kw::mp4::File::Read(garbage.str().c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The level is shared by the whole process, so the old one is put back for later tests. The
    // checks above are EXPECT and not ASSERT, so this line is reached even when one fails.
    kw::mp4::SetLogLevel(before);
}

}  // namespace

namespace {

// Damaged copies of a tagged file (bytes of the movie atom overwritten at spread positions)
// open or fail cleanly, and every query on them stays in bounds.
TEST(MP4File, DamagedMovieAtomsAreSafe) {
    // This clip has both an AAC and an ALAC entry, so damage can hit the parsing of either.
    TempCopy copy(Mp4Fixture("aac-and-alac.m4a"));
    std::ifstream in(copy.path(), std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The type name follows a four-byte size, so the atom starts four bytes before it: a name
    // found at 104 means an atom at 100. Searching from the end finds the last occurrence.
    const std::size_t moov = original.rfind("moov") - 4;
    // A fixed seed damages the same bytes in each run, so a failing round can be repeated by its
    // number.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 300; ++round) {
        // Each round starts from the undamaged bytes, so no more than three differ from the
        // original.
        std::string damaged = original;
        for (int i = 0; i < 3; ++i) {
            // Unsigned 32-bit arithmetic wraps around by definition. The remainder picks a
            // position from the atom's start to the end of the file, and the top eight bits become
            // the new value there.
            seed = seed * 1664525u + 1013904223u;
            std::size_t at = moov + seed % (damaged.size() - moov);
            damaged[at] = static_cast<char>(seed >> 24);
        }
        // The temporary stream is closed at the end of this statement, before the handler opens
        // the file.
        std::ofstream(copy.path(), std::ios::binary | std::ios::trunc) << damaged;
        // Through the handler: each damaged file fails with an error record, or reads values.
        {
            Trellum::CFWrapper<CFURLRef> url(
                CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(copy.str().data()),
                                                        static_cast<CFIndex>(copy.str().size()), false));
            Trellum::Audio::MP4Metadata handler(url);
            // Must start as null for each round, because both branches test whether the read has
            // set it.
            CFErrorRef error = nullptr;
            if (handler.ReadMetadata(&error)) {
                EXPECT_EQ(error, nullptr);
                // A read that reports success must have found at least one of three values;
                // success with an empty result would hide the damage from the user.
                EXPECT_TRUE(handler.GetValue(Trellum::Audio::Metadata::kTotalFramesKey) ||
                            handler.GetValue(Trellum::Audio::Metadata::kChannelsPerFrameKey) ||
                            handler.GetValue(Trellum::Audio::Metadata::kTitleKey))
                    << "round " << round << " read nothing";
            } else {
                EXPECT_NE(error, nullptr) << "round " << round << " failed without an error";
                Trellum::CFWrapper<CFErrorRef> owned(error);
            }
        }
        // The same file again through the lower layer, which also reaches queries the handler may
        // have skipped. A file that does not open ends the round.
        auto file = kw::mp4::File::Read(copy.str().c_str());
        if (!file) continue;
        for (std::uint16_t i = 0; i < file->NumberOfTracks(); ++i) {
            kw::mp4::TrackId id = file->FindTrackId(i);
            // The results are not compared, since damage may change any of them; the calls only
            // have to return.
            file->TrackType(id);
            file->TrackAudioChannels(id);
            file->TrackBitRate(id);
            file->TrackBytesProperty(id, Path("alac", "alac.decoderConfig"));
            file->TrackIntegerProperty(id, Path("alac", "sampleSize"));
            file->HaveTrackAtom(id, Path("mp4a", "esds"));
        }
        kw::mp4::Tags tags;
        tags.Fetch(*file);
        file->ItemsByMeaning("com.apple.iTunes", "");
    }
}

}  // namespace
