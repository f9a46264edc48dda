// The fourteen TagLib format handlers end to end, on the generated fixtures: what a read stores,
// which tag wins, what a write puts on disk (checked with TagLib and with mutagen), and errors.

#include "handler_test_support.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/MP4Metadata/MP4Metadata.h"
#include "Metadata/TagLibHandlers/AIFFMetadata.h"
#include "Metadata/TagLibHandlers/DSFMetadata.h"
#include "Metadata/TagLibHandlers/FLACMetadata.h"
#include "Metadata/TagLibHandlers/MODMetadata.h"
#include "Metadata/TagLibHandlers/MP3Metadata.h"
#include "Metadata/TagLibHandlers/MonkeysAudioMetadata.h"
#include "Metadata/TagLibHandlers/MusepackMetadata.h"
#include "Metadata/TagLibHandlers/OggFLACMetadata.h"
#include "Metadata/TagLibHandlers/OggOpusMetadata.h"
#include "Metadata/TagLibHandlers/OggSpeexMetadata.h"
#include "Metadata/TagLibHandlers/OggVorbisMetadata.h"
#include "Metadata/TagLibHandlers/TrueAudioMetadata.h"
#include "Metadata/TagLibHandlers/WAVEMetadata.h"
#include "Metadata/TagLibHandlers/WavPackMetadata.h"
#include "Utils/CFWrapper.h"

#include "platform/log/asl.h"

#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

using namespace kw::test;
using Trellum::CFWrapper;
using Trellum::Audio::AttachedPicture;
using Trellum::Audio::Metadata;
namespace fs = std::filesystem;
using Text_ = std::optional<std::string>;
using Create = Metadata::unique_ptr (*)(CFURLRef);

namespace {

// Creates the handler without reading, so the file may be missing or invalid; tests that expect a
// failure start from here.
Metadata::unique_ptr Open(Create create, const fs::path& path) {
    CFWrapper<CFURLRef> url(CreateURL(path));
    auto m = create(url);
    return m;
}

// Reads the file with the handler; the test fails with the error's texts when it cannot.
Metadata::unique_ptr Read(Create create, const fs::path& path) {
    auto m = Open(create, path);
    CFWrapper<CFErrorRef> error;
    if (!m->ReadMetadata(error.out())) {
        // The helper returns a value, which rules out the fatal ASSERT macros. A failed read is
        // recorded and the object is returned all the same.
        ADD_FAILURE() << path << ": " << ErrorTexts(error);
    }
    return m;
}

void Write(Metadata& m) {
    CFWrapper<CFErrorRef> error;
    // A failure leaves only this function, so the calling test carries on with its later checks.
    ASSERT_TRUE(m.WriteMetadata(error.out())) << ErrorTexts(error);
}

std::vector<char> Bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

CFWrapper<CFDataRef> FileData(const fs::path& p) {
    const auto b = Bytes(p);
    // CFDataCreate copies the bytes, so the vector may go out of scope.
    return CFWrapper<CFDataRef>(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(b.data()), static_cast<CFIndex>(b.size())));
}

// What a plain read of a fixture must store. The number types are part of the expectation: a frame
// count kept as SInt64 where SInt32 is listed fails even when the value is right.
struct Format {
    const char* fixture;
    Create create;
    const char* formatName;
    bool bits;              // "Bits per Channel" stored
    const char* totalType;  // storage of "Total Frames", or null when not stored
};

// One handler serves the tracker formats and reports a different name for each. MP3 appears twice
// because the total frame count is expected for the VBR file but not for the CBR one.
const Format kFormats[] = {
    {"tone-44k-2ch.wv", Trellum::Audio::WavPack::CreateMetadata, "WavPack", true, "SInt32"},
    {"tone-dsd64-2ch.dsf", Trellum::Audio::DSFMetadata::CreateMetadata, "DSD Stream File", true, "SInt64"},
    {"module.it", Trellum::Audio::MODMetadata::CreateMetadata, "MOD (Impulse Tracker)", false, nullptr},
    {"module.xm", Trellum::Audio::MODMetadata::CreateMetadata, "MOD (Extended Module)", false, nullptr},
    {"module.s3m", Trellum::Audio::MODMetadata::CreateMetadata, "MOD (ScreamTracker III)", false, nullptr},
    {"module.mod", Trellum::Audio::MODMetadata::CreateMetadata, "MOD (Protracker)", false, nullptr},
    {"tone-44k-2ch.spx", Trellum::Audio::OggSpeexMetadata::CreateMetadata, "Ogg Speex", false, nullptr},
    {"tone-44k-2ch.tta", Trellum::Audio::TrueAudioMetadata::CreateMetadata, "True Audio", true, "SInt32"},
    {"tone-44k-2ch.aiff", Trellum::Audio::AIFFMetadata::CreateMetadata, "AIFF", true, "SInt64"},
    {"tone-44k-2ch.mpc", Trellum::Audio::Musepack::CreateMetadata, "Musepack", false, "SInt32"},
    {"tone-44k-2ch.ogg", Trellum::Audio::OggVorbisMetadata::CreateMetadata, "Ogg Vorbis", false, nullptr},
    {"tone-44k-2ch.flac", Trellum::Audio::FLACMetadata::CreateMetadata, "FLAC", true, "SInt64"},
    {"tone-44k-2ch.oga", Trellum::Audio::OggFLACMetadata::CreateMetadata, "Ogg FLAC", true, nullptr},
    {"tone-44k-2ch.s16.wav", Trellum::Audio::WAVEMetadata::CreateMetadata, "WAVE", true, "SInt32"},
    {"tone-44k-2ch.cbr.mp3", Trellum::Audio::MP3Metadata::CreateMetadata, "MP3", false, nullptr},
    {"tone-44k-2ch.vbr.mp3", Trellum::Audio::MP3Metadata::CreateMetadata, "MP3", false, "SInt32"},
    {"tone-44k-2ch.ape", Trellum::Audio::MonkeysAudioMetadata::CreateMetadata, "Monkey's Audio", true, "SInt32"},
    {"tone-44k-2ch.opus", Trellum::Audio::OggOpusMetadata::CreateMetadata, "Ogg Opus", false, nullptr},
};

}  // namespace

TEST(TagLibHandlers, ReadsFormatNameAndPropertiesWithTheirNumberTypes) {
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.fixture);
        // Reads the fixture in place, which is fine as long as this test writes nothing.
        auto m = Read(f.create, Fixture(f.fixture));
        EXPECT_EQ(Text(*m, Metadata::kFormatNameKey), Text_(f.formatName));
        const auto channels = Number(*m, Metadata::kChannelsPerFrameKey);
        ASSERT_TRUE(channels);
        EXPECT_EQ(channels->second, "SInt32");
        if (const auto rate = Number(*m, Metadata::kSampleRateKey)) {  // tracker modules may have none
            EXPECT_EQ(rate->second, "SInt32");
        }
        const auto bits = Number(*m, Metadata::kBitsPerChannelKey);
        // Comparing presence with the flag catches both a missing value and one stored for a
        // format that should have none.
        EXPECT_EQ(bits.has_value(), f.bits);
        if (bits) {
            EXPECT_EQ(bits->second, "SInt32");
        }
        const auto total = Number(*m, Metadata::kTotalFramesKey);
        EXPECT_EQ(total.has_value(), f.totalType != nullptr);
        // Both sides are tested so that a mismatch already reported above does not lead to reading
        // an empty optional or a null name.
        if (total && f.totalType) {
            EXPECT_EQ(total->second, f.totalType);
            EXPECT_GT(total->first, 0);
        }
    }
    // Exact values where the fixture fixes them.
    auto dsf = Read(Trellum::Audio::DSFMetadata::CreateMetadata, Fixture("tone-dsd64-2ch.dsf"));
    EXPECT_EQ(Number(*dsf, Metadata::kTotalFramesKey)->first, 2822400);
    EXPECT_EQ(Number(*dsf, Metadata::kBitsPerChannelKey)->first, 1);
    EXPECT_EQ(Text(*dsf, Metadata::kTitleKey), Text_("Test Tone"));
    auto aiff = Read(Trellum::Audio::AIFFMetadata::CreateMetadata, Fixture("tone-44k-2ch.aiff"));
    EXPECT_EQ(Number(*aiff, Metadata::kTotalFramesKey)->first, 88200);
    // 88200 frames over 2 seconds correspond to 44100 frames per second.
    EXPECT_EQ(Number(*aiff, Metadata::kDurationKey)->first, 2);
    auto mod = Read(Trellum::Audio::MODMetadata::CreateMetadata, Fixture("module.mod"));
    EXPECT_EQ(Text(*mod, Metadata::kTitleKey), Text_("Test Tone"));
}

TEST(TagLibHandlers, LaterTagsOverrideKeyByKeyOnlyWhereTheyHaveTheField) {
    auto mp3 = Read(Trellum::Audio::MP3Metadata::CreateMetadata, Fixture("tags/ape-id3v1-id3v2.mp3"));
    // The tags are applied in the order APE, ID3v1, ID3v2. All three have a title, so the last one
    // wins; the artist stays with ID3v1 because ID3v2 has none, and the empty ID3v1 album does not
    // erase the APE one.
    EXPECT_EQ(Text(*mp3, Metadata::kTitleKey), Text_("ID3v2 Title"));
    EXPECT_EQ(Text(*mp3, Metadata::kArtistKey), Text_("ID3v1 Artist"));
    EXPECT_EQ(Text(*mp3, Metadata::kAlbumTitleKey), Text_("APE Album"));
    EXPECT_EQ(Text(*mp3, Metadata::kComposerKey), Text_("APE Composer"));

    auto wav = Read(Trellum::Audio::WAVEMetadata::CreateMetadata, Fixture("tags/info-id3v2.wav"));
    EXPECT_EQ(Text(*wav, Metadata::kTitleKey), Text_("INFO Title"));
    // INFO comes first and ID3v2 second, so the artist that both hold is taken from ID3v2. The
    // ID3v2 title is empty, which leaves the INFO title in place.
    EXPECT_EQ(Text(*wav, Metadata::kArtistKey), Text_("ID3v2 Artist"));

    auto tta = Read(Trellum::Audio::TrueAudioMetadata::CreateMetadata, Fixture("tags/id3v1.tta"));
    EXPECT_EQ(Text(*tta, Metadata::kTitleKey), Text_("ID3v1 Title"));
    EXPECT_EQ(Text(*tta, Metadata::kArtistKey), Text_("ID3v1 Artist"));
    EXPECT_EQ(Text(*tta, Metadata::kAlbumTitleKey), Text_("ID3v1 Album"));
    EXPECT_EQ(Text(*tta, Metadata::kGenreKey), Text_("Rock"));
    EXPECT_EQ(Text(*tta, Metadata::kCommentKey), Text_("ID3v1 Comment"));
    EXPECT_EQ(Text(*tta, Metadata::kReleaseDateKey), Text_("1999"));
    // Comparing the whole pair checks the value and its storage type together.
    EXPECT_EQ(Number(*tta, Metadata::kTrackNumberKey), std::make_optional(std::make_pair(7.0, std::string("SInt32"))));

    auto wv = Read(Trellum::Audio::WavPack::CreateMetadata, Fixture("tags/id3v1-ape.wv"));
    // Here ID3v1 is applied first and APE on top of it, and the APE tag has no artist to put over
    // the ID3v1 one.
    EXPECT_EQ(Text(*wv, Metadata::kTitleKey), Text_("APE Title"));
    EXPECT_EQ(Text(*wv, Metadata::kArtistKey), Text_("ID3v1 Artist"));
}

// Every key of every group written, read back equal, and seen by mutagen; then everything
// removed, and only the format name and properties remain.
TEST(TagLibHandlers, RoundTripEveryWritableFormat) {
    // A format that the round trip covers. Tracker modules are not in the table, because their
    // handler refuses to write, as the TrackerModules test checks.
    struct Writable {
        const char* fixture;
        Create create;
        bool id3v2;  // ID3v2 holds no MCN and no additional metadata
    };
    const Writable formats[] = {
        {"tone-44k-2ch.wv", Trellum::Audio::WavPack::CreateMetadata, false},
        {"tone-dsd64-2ch.dsf", Trellum::Audio::DSFMetadata::CreateMetadata, true},
        {"tone-44k-2ch.spx", Trellum::Audio::OggSpeexMetadata::CreateMetadata, false},
        {"tone-44k-2ch.tta", Trellum::Audio::TrueAudioMetadata::CreateMetadata, true},
        {"tone-44k-2ch.aiff", Trellum::Audio::AIFFMetadata::CreateMetadata, true},
        {"tone-44k-2ch.mpc", Trellum::Audio::Musepack::CreateMetadata, false},
        {"tone-44k-2ch.ogg", Trellum::Audio::OggVorbisMetadata::CreateMetadata, false},
        {"tone-44k-2ch.flac", Trellum::Audio::FLACMetadata::CreateMetadata, false},
        {"tone-44k-2ch.oga", Trellum::Audio::OggFLACMetadata::CreateMetadata, false},
        {"tone-44k-2ch.s16.wav", Trellum::Audio::WAVEMetadata::CreateMetadata, true},
        {"tone-44k-2ch.cbr.mp3", Trellum::Audio::MP3Metadata::CreateMetadata, true},
        {"tone-44k-2ch.ape", Trellum::Audio::MonkeysAudioMetadata::CreateMetadata, false},
        {"tone-44k-2ch.opus", Trellum::Audio::OggOpusMetadata::CreateMetadata, false},
    };
    // Each value is different, so two fields swapped on writing or reading would show up. The
    // snowman and the Cyrillic name cannot be stored as Latin-1 and so need a Unicode encoding in
    // the tag.
    const std::pair<CFStringRef, const char*> texts[] = {
        {Metadata::kTitleKey, "Title ☃"},
        {Metadata::kAlbumTitleKey, "Album"},
        {Metadata::kArtistKey, "Artist"},
        {Metadata::kAlbumArtistKey, "Album Artist"},
        {Metadata::kGenreKey, "Genre"},
        {Metadata::kComposerKey, "Пётр"},
        {Metadata::kReleaseDateKey, "2011"},
        {Metadata::kLyricsKey, "Lyrics"},
        {Metadata::kCommentKey, "Comment"},
        {Metadata::kISRCKey, "USRC17607839"},
        {Metadata::kMCNKey, "0123456789012"},
        {Metadata::kMusicBrainzReleaseIDKey, "rel"},
        {Metadata::kMusicBrainzRecordingIDKey, "rec"},
        {Metadata::kTitleSortOrderKey, "TS"},
        {Metadata::kAlbumTitleSortOrderKey, "ATS"},
        {Metadata::kArtistSortOrderKey, "AS"},
        {Metadata::kAlbumArtistSortOrderKey, "AAS"},
        {Metadata::kComposerSortOrderKey, "CS"},
        {Metadata::kGroupingKey, "Grouping"},
    };
    // Track and disc have both a number and a total, with four different values, so a mixed-up
    // pair such as 3 of 12 would be noticed.
    const std::pair<CFStringRef, int> ints[] = {
        {Metadata::kTrackNumberKey, 3}, {Metadata::kTrackTotalKey, 12}, {Metadata::kDiscNumberKey, 1},
        {Metadata::kDiscTotalKey, 2},   {Metadata::kBPMKey, 128},       {Metadata::kRatingKey, 196},
    };
    // The values are compared for exact equality after the round trip. 0.98765432 needs all eight
    // decimals if a tag keeps it as text, whereas the other values are short.
    const std::pair<CFStringRef, double> doubles[] = {
        {Metadata::kReferenceLoudnessKey, 89.0}, {Metadata::kTrackGainKey, -6.5}, {Metadata::kTrackPeakKey, 0.98765432},
        {Metadata::kAlbumGainKey, -7.25},        {Metadata::kAlbumPeakKey, 1.0},
    };

    for (const auto& f : formats) {
        SCOPED_TRACE(f.fixture);
        // A new folder for each format, removed at the end of the pass.
        ScratchDir dir;
        const fs::path path = dir.copy(f.fixture);
        auto png = FileData(Fixture("images/cover-16x8.png"));
        {
            auto m = Read(f.create, path);
            for (const auto& [key, text] : texts) {
                if (f.id3v2 && CFEqual(key, Metadata::kMCNKey)) continue;
                CFWrapper<CFStringRef> s(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8));
                m->SetValue(key, s);
            }
            for (const auto& [key, value] : ints) {
                // The number is created from a C int, and the read-back below expects SInt32, so
                // the type has to survive as well as the value.
                CFWrapper<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberIntType, &value));
                m->SetValue(key, n);
            }
            for (const auto& [key, value] : doubles) {
                CFWrapper<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberDoubleType, &value));
                m->SetValue(key, n);
            }
            m->SetCompilation(kCFBooleanTrue);
            if (!f.id3v2) {
                CFWrapper<CFMutableDictionaryRef> extra(CFDictionaryCreateMutable(
                    nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
                CFDictionarySetValue(extra, CFSTR("MOOD"), CFSTR("calm"));
                m->SetAdditionalMetadata(extra);
            }
            // Clears any picture the fixture brought along, so that exactly one is expected
            // afterwards.
            m->RemoveAllAttachedPictures();
            m->AttachPicture(std::make_shared<AttachedPicture>(png, AttachedPicture::FrontCover, CFSTR("cover")));
            Write(*m);
        }
        {
            // A new object reads the file, so the values below come from disk and not from the
            // object that was written.
            auto m = Read(f.create, path);
            for (const auto& [key, text] : texts)
                if (!(f.id3v2 && CFEqual(key, Metadata::kMCNKey))) {
                    EXPECT_EQ(Text(*m, key), Text_(text)) << kw::cf::ToUTF8(key);
                }
            for (const auto& [key, value] : ints)
                EXPECT_EQ(Number(*m, key), std::make_optional(std::make_pair(double(value), std::string("SInt32"))))
                    << kw::cf::ToUTF8(key);
            for (const auto& [key, value] : doubles)
                EXPECT_EQ(Number(*m, key), std::make_optional(std::make_pair(value, std::string("Float64"))))
                    << kw::cf::ToUTF8(key);
            // Fatal, because the next line passes the pointer to CFBooleanGetValue, which must not
            // be given null.
            ASSERT_TRUE(m->GetCompilation());
            EXPECT_TRUE(CFBooleanGetValue(m->GetCompilation()));
            if (!f.id3v2) {
                ASSERT_TRUE(m->GetAdditionalMetadata());
                EXPECT_EQ(kw::cf::ToUTF8(static_cast<CFStringRef>(
                              CFDictionaryGetValue(m->GetAdditionalMetadata(), CFSTR("MOOD")))),
                          "calm");
            }
            const auto pictures = m->GetAttachedPictures();
            ASSERT_EQ(pictures.size(), 1u);
            // Compares the image bytes, so a picture that was re-encoded or cut short fails.
            EXPECT_TRUE(CFEqual(pictures[0]->GetData(), png));
            EXPECT_EQ(pictures[0]->GetType(), 3);
            EXPECT_EQ(kw::cf::ToUTF8(pictures[0]->GetDescription()), "cover");
        }
        // The 1 is the number of pictures that mutagen finds, so one written to two places of the
        // same file would also be caught.
        EXPECT_EQ(MutagenView(path), "Title ☃|Artist|Album|Lyrics|1");
        {
            // Read under a limit below the picture's size: left out, its size noted, not built;
            // the object cannot be written (the picture would be lost).
            const auto before = fs::last_write_time(path);
            // One byte less than the picture, so it just fails to fit. The limit object lives
            // until the end of this block, and the next one has to read the picture in full again.
            Trellum::Audio::PictureSizeLimitScope limit(size_t(CFDataGetLength(png)) - 1);
            auto m = Read(f.create, path);
            const auto pictures = m->GetAttachedPictures();
            ASSERT_EQ(pictures.size(), 1u);
            EXPECT_FALSE(pictures[0]->GetData());
            EXPECT_EQ(pictures[0]->GetLeftOutBytes(), size_t(CFDataGetLength(png)));
            EXPECT_EQ(pictures[0]->GetType(), 3);
            EXPECT_EQ(kw::cf::ToUTF8(pictures[0]->GetDescription()), "cover");
            CFErrorRef error = nullptr;
            // Only the refusal is checked, not the record, which is why the error is released if
            // there is one and otherwise ignored.
            EXPECT_FALSE(m->WriteMetadata(&error));
            if (error) CFRelease(error);
            // An unchanged modification time shows that the refused write did not touch the file.
            EXPECT_EQ(fs::last_write_time(path), before);
        }

        {
            // Starts from a complete read, because an object with a left-out picture cannot be
            // written.
            auto m = Read(f.create, path);
            m->RemoveAllMetadata();
            m->RemoveAllAttachedPictures();
            Write(*m);
        }
        auto m = Read(f.create, path);
        EXPECT_TRUE(m->GetAttachedPictures().empty());
        for (const auto& [key, text] : texts)
            EXPECT_FALSE(m->GetValue(key)) << "left after removing everything: " << kw::cf::ToUTF8(key);
        for (const auto& [key, value] : ints) EXPECT_FALSE(m->GetValue(key)) << kw::cf::ToUTF8(key);
        for (const auto& [key, value] : doubles) EXPECT_FALSE(m->GetValue(key)) << kw::cf::ToUTF8(key);
        EXPECT_FALSE(m->GetValue(Metadata::kCompilationKey));
        // A field that only the additional metadata named is not the object's to remove.
        if (CFDictionaryRef extra = m->GetAdditionalMetadata()) {
            // MOOD was written only to the formats without ID3v2, so those alone may still have
            // additional metadata.
            EXPECT_FALSE(f.id3v2);
            EXPECT_TRUE(CFDictionaryContainsKey(extra, CFSTR("MOOD")));
        } else {
            EXPECT_TRUE(f.id3v2);
        }
        // Removing all metadata also clears the format name from the object; it returns here
        // because a read supplies it from the file.
        EXPECT_TRUE(Text(*m, Metadata::kFormatNameKey));
    }
}

// Vorbis comments and APE tags keep the fields that neither the key table nor the additional
// metadata names: an object that never read the file writes its title and nothing else away.
TEST(TagLibHandlers, FieldsNoOneNamedAreKept) {
    ScratchDir dir;
    const fs::path ogg = dir.copy("tone-44k-2ch.ogg"), wv = dir.copy("tone-44k-2ch.wv");
    {
        // Without the second argument the stream is opened for writing as well, which save needs.
        TagLib::FileStream stream(ogg.c_str());
        TagLib::Ogg::Vorbis::File file(&stream);
        file.tag()->addField("MOOD", "calm");
        file.tag()->addField("ENCODER", "by hand");
        ASSERT_TRUE(file.save());
    }
    {
        TagLib::FileStream stream(wv.c_str());
        TagLib::WavPack::File file(&stream);
        // Passing true creates the APE tag if the file has none, so the result is not null.
        file.APETag(true)->addValue("MOOD", "calm");
        file.APETag(true)->addValue("ENCODER", "by hand");
        ASSERT_TRUE(file.save());
    }
    // The casts to Create give both pairs the same type, which the braced list needs in order to
    // form one sequence.
    for (auto [path, create] : {std::pair{ogg, Create(Trellum::Audio::OggVorbisMetadata::CreateMetadata)},
                                std::pair{wv, Create(Trellum::Audio::WavPack::CreateMetadata)}}) {
        SCOPED_TRACE(path.filename());
        // Open instead of Read: the object knows nothing of MOOD and ENCODER, so it cannot carry
        // them over itself. They survive only if the write starts from the tag on disk and changes
        // just the fields it knows.
        auto fresh = Open(create, path);
        fresh->SetTitle(CFSTR("Only a title"));
        Write(*fresh);
        auto m = Read(create, path);
        EXPECT_EQ(Text(*m, Metadata::kTitleKey), Text_("Only a title"));
        // A second object reads the file, and the fields without a key of their own turn up in its
        // additional metadata.
        CFDictionaryRef extra = m->GetAdditionalMetadata();
        ASSERT_TRUE(extra);
        EXPECT_EQ(kw::cf::ToUTF8(static_cast<CFStringRef>(CFDictionaryGetValue(extra, CFSTR("MOOD")))), "calm");
        EXPECT_EQ(kw::cf::ToUTF8(static_cast<CFStringRef>(CFDictionaryGetValue(extra, CFSTR("ENCODER")))), "by hand");
    }
}

TEST(TagLibHandlers, WritingAddsNoID3v1Tag) {
    ScratchDir dir;
    const fs::path mp3 = dir.copy("tone-44k-2ch.cbr.mp3"), wv = dir.copy("tone-44k-2ch.wv"),
                   tta = dir.copy("tone-44k-2ch.tta");
    // TagLib can keep an ID3v1 tag in each of these three formats, so each is a place where a save
    // could add one unasked.
    for (auto [path, create] : {std::pair{mp3, Create(Trellum::Audio::MP3Metadata::CreateMetadata)},
                                std::pair{wv, Create(Trellum::Audio::WavPack::CreateMetadata)},
                                std::pair{tta, Create(Trellum::Audio::TrueAudioMetadata::CreateMetadata)}}) {
        auto m = Read(create, path);
        m->SetTitle(CFSTR("New Title"));
        Write(*m);
    }
    TagLib::FileStream s1(mp3.c_str(), true);
    // Checked with TagLib directly, because a handler merges the tags and would not show which of
    // them exist.
    TagLib::MPEG::File f1(&s1, TagLib::ID3v2::FrameFactory::instance());
    EXPECT_FALSE(f1.hasID3v1Tag());
    EXPECT_EQ(f1.ID3v2Tag()->title(), "New Title");
    TagLib::FileStream s2(wv.c_str(), true);
    TagLib::WavPack::File f2(&s2);
    EXPECT_FALSE(f2.hasID3v1Tag());
    TagLib::FileStream s3(tta.c_str(), true);
    TagLib::TrueAudio::File f3(&s3);
    EXPECT_FALSE(f3.hasID3v1Tag());
    EXPECT_EQ(f3.ID3v2Tag()->title(), "New Title");
}

// An MP3 file's empty ID3v1 tag is neither updated nor dropped.
TEST(TagLibHandlers, MP3LeavesAnEmptyID3v1TagAlone) {
    ScratchDir dir;
    const fs::path path = dir.copy("tone-44k-2ch.cbr.mp3");
    {
        // Append mode puts the block at the very end of the file, which is where an ID3v1 tag has
        // to be.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        std::string empty(128, '\0');
        // An ID3v1 tag is 128 bytes starting with "TAG"; the zeros left after it are empty text
        // fields.
        empty.replace(0, 3, "TAG");
        empty[127] = '\xff';  // no genre
        out << empty;
    }
    const auto before = Bytes(path);
    auto m = Read(Trellum::Audio::MP3Metadata::CreateMetadata, path);
    m->SetTitle(CFSTR("Only in ID3v2"));
    Write(*m);
    const auto after = Bytes(path);
    // Ensures that stepping back 128 bytes from the end stays inside the vector.
    ASSERT_GE(after.size(), 128u);
    // The files differ in length once the ID3v2 tag changes, so the last 128 bytes are compared by
    // counting from each end.
    EXPECT_TRUE(std::equal(before.end() - 128, before.end(), after.end() - 128));
    TagLib::FileStream stream(path.c_str(), true);
    TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
    EXPECT_TRUE(f.hasID3v1Tag());
    EXPECT_TRUE(f.ID3v1Tag()->title().isEmpty());
    EXPECT_EQ(f.ID3v2Tag()->title(), "Only in ID3v2");
}

TEST(TagLibHandlers, FLACPicturesInOrderAndWrittenAsBlocksOnly) {
    ScratchDir dir;
    const fs::path path = dir.copy("tags/pictures.flac");
    {
        auto m = Read(Trellum::Audio::FLACMetadata::CreateMetadata, path);
        const auto pictures = m->GetAttachedPictures();
        ASSERT_EQ(pictures.size(), 4u);
        // The order is the ID3v2 tag first, then the Vorbis comment, then the file's own picture
        // blocks. Two entries share type 3, so the descriptions are what tells them apart.
        const std::pair<int, const char*> expected[] = {{3, "id3v2"}, {4, "vorbis"}, {3, "block one"}, {0, ""}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(pictures[i]->GetType(), expected[i].first) << i;
            EXPECT_EQ(kw::cf::ToUTF8(pictures[i]->GetDescription()), expected[i].second) << i;
        }
        // Writes back all four pictures as they were read, which moves those from the ID3v2 tag
        // and the Vorbis comment into picture blocks.
        Write(*m);
    }
    // Two read-write cycles: the pictures do not multiply.
    for (int cycle = 0; cycle < 2; ++cycle) {
        auto m = Read(Trellum::Audio::FLACMetadata::CreateMetadata, path);
        // If a write left a picture in its old place as well as in a block, the next read would
        // count it twice and find more than four.
        EXPECT_EQ(m->GetAttachedPictures().size(), 4u) << "cycle " << cycle;
        Write(*m);
    }
    TagLib::FileStream stream(path.c_str(), true);
    TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
    EXPECT_TRUE(f.xiphComment()->pictureList().isEmpty()) << "pictures live in blocks only";
    ASSERT_EQ(f.pictureList().size(), 4u);
    // The blocks keep the order of reading: the first is the 16x8 PNG that came from the ID3v2
    // tag, the second the JPEG from the Vorbis comment.
    EXPECT_EQ(f.pictureList()[0]->mimeType(), "image/png");
    EXPECT_EQ(f.pictureList()[0]->width(), 16);
    EXPECT_EQ(f.pictureList()[0]->height(), 8);
    EXPECT_EQ(f.pictureList()[1]->mimeType(), "image/jpeg");
}

TEST(TagLibHandlers, FLACWriteSkipsNonImagePictures) {
    ScratchDir dir;
    const fs::path path = dir.copy("tags/pictures.flac");
    // Created before the write, so that the record made during it is caught.
    kw::asl::Capture log;
    {
        auto m = Read(Trellum::Audio::FLACMetadata::CreateMetadata, path);
        m->RemoveAllAttachedPictures();
        // The length is given by hand: "junk bytes" has 10 characters, and the terminator is left
        // out.
        CFWrapper<CFDataRef> junk(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("junk bytes"), 10));
        auto jpg = FileData(Fixture("images/cover-8x8.jpg"));
        // The unusable picture is attached first, so the test also shows that skipping it does not
        // stop the one behind it from being written.
        m->AttachPicture(std::make_shared<AttachedPicture>(junk, AttachedPicture::FrontCover));
        m->AttachPicture(std::make_shared<AttachedPicture>(jpg, AttachedPicture::BackCover));
        Write(*m);
    }
    TagLib::FileStream stream(path.c_str(), true);
    TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
    ASSERT_EQ(f.pictureList().size(), 1u) << "the old blocks are gone, the non-image skipped";
    const auto records = log.records();
    // Exactly one record: one for the junk, none for the JPEG, and nothing else logged along the
    // way.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(records[0].message, "Skipping album art (unable to create image)");
    ASSERT_TRUE(records[0].get("Facility"));
    EXPECT_EQ(*records[0].get("Facility"), "org.velmor.Vantrel.AudioMetadata.FLAC");
    ASSERT_TRUE(records[0].get("Function"));
    // The record carries the full signature of the writing method, so renaming the class or
    // changing the parameters changes this text too.
    EXPECT_EQ(*records[0].get("Function"), "virtual bool Trellum::Audio::FLACMetadata::_WriteMetadata(CFErrorRef *)");
    // The surviving block has to be the JPEG with its own type and size, not the junk picture's
    // entry.
    EXPECT_EQ(f.pictureList()[0]->type(), TagLib::FLAC::Picture::BackCover);
    EXPECT_EQ(f.pictureList()[0]->width(), 8);
    EXPECT_EQ(f.pictureList()[0]->height(), 8);
}

TEST(TagLibHandlers, MP3CoversInAPEAndID3v2DoNotMultiply) {
    ScratchDir dir;
    const fs::path path = dir.copy("tags/ape-id3v1-id3v2.mp3");
    auto png = FileData(Fixture("images/cover-16x8.png"));
    {
        auto m = Read(Trellum::Audio::MP3Metadata::CreateMetadata, path);
        // The fixture has both an APE and an ID3v2 tag, and each of them can hold a cover.
        m->AttachPicture(std::make_shared<AttachedPicture>(png, AttachedPicture::FrontCover, CFSTR("front")));
        Write(*m);
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
        auto m = Read(Trellum::Audio::MP3Metadata::CreateMetadata, path);
        // One picture must come back however many tags hold it. The second pass would expose
        // copies added by the write of the first.
        ASSERT_EQ(m->GetAttachedPictures().size(), 1u) << "cycle " << cycle;
        EXPECT_TRUE(CFEqual(m->GetAttachedPictures()[0]->GetData(), png));
        Write(*m);
    }
    // The APE and ID3v1 tags the file had are still there.
    TagLib::FileStream stream(path.c_str(), true);
    TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
    EXPECT_TRUE(f.hasAPETag() && f.hasID3v1Tag());
    // The APE tag does hold the cover, so the count of one above does not come from that tag
    // having been left without it.
    EXPECT_TRUE(f.APETag()->itemListMap().contains("COVER ART (FRONT)"));
}

TEST(TagLibHandlers, TrackerModules) {
    ScratchDir dir;
    // The same module under an upper-case extension, which must be recognised just like the
    // lower-case one.
    auto upper = Read(Trellum::Audio::MODMetadata::CreateMetadata, dir.copy("module.mod", "LOUD.MOD"));
    EXPECT_EQ(Text(*upper, Metadata::kFormatNameKey), Text_("MOD (Protracker)"));

    CFWrapper<CFErrorRef> error;
    // The bytes are a valid module, so the refusal comes from the extension alone, and it is
    // reported with an error record.
    auto mtm = Open(Trellum::Audio::MODMetadata::CreateMetadata, dir.copy("module.mod", "song.mtm"));
    EXPECT_FALSE(mtm->ReadMetadata(error.out()));
    EXPECT_EQ(ErrorTexts(error), "The file “song.mtm” is not a valid MOD file. | Not a MOD file");

    auto bare = Open(Trellum::Audio::MODMetadata::CreateMetadata, dir.copy("module.mod", "noextension"));
    EXPECT_FALSE(bare->ReadMetadata(error.out()));
    // Without an extension the read fails with no record. The null also shows that the error of
    // the .mtm read before it does not linger in the reused wrapper.
    EXPECT_EQ(error.get(), nullptr);

    const fs::path path = dir.copy("module.xm");
    const auto before = Bytes(path);
    kw::asl::Capture log;  // the notice is below the library's log level
    auto xm = Read(Trellum::Audio::MODMetadata::CreateMetadata, path);
    xm->SetTitle(CFSTR("changed"));
    // Writing a module fails quietly: it returns false with no error record, and the file keeps
    // its bytes. Callers therefore have to look at the result and not only at the error.
    EXPECT_FALSE(xm->WriteMetadata(error.out()));
    EXPECT_EQ(error.get(), nullptr);
    EXPECT_EQ(Bytes(path), before);
    EXPECT_TRUE(log.records().empty());

    // Zeros are no module of any kind, whatever their name: each format's signature is asked for.
    for (const char* name : {"zeros.mod", "zeros.it", "zeros.xm", "zeros.s3m"}) {
        SCOPED_TRACE(name);
        const fs::path zeros = dir.path() / name;
        // 65536 zero bytes reach well past the MOD signature at offset 1080, so the file is not
        // refused merely for being short. The temporary stream closes at the end of the statement,
        // before the handler opens the file.
        std::ofstream(zeros, std::ios::binary) << std::string(64 * 1024, '\0');
        auto m = Open(Trellum::Audio::MODMetadata::CreateMetadata, zeros);
        EXPECT_FALSE(m->ReadMetadata(error.out()));
        // The description contains the file name, which differs on each pass, so only the common
        // reason is searched for.
        EXPECT_NE(ErrorTexts(error).find("Not a MOD file"), std::string::npos) << ErrorTexts(error);
        EXPECT_FALSE(m->GetFormatName());
    }
}

// The factory walks the handlers in their registered order and keeps the first whose read
// succeeds: Ogg FLAC files, whose extensions the Ogg Vorbis handler claims first, end there.
TEST(TagLibHandlers, FactoryPicksTheHandlerByExtensionAndRead) {
    ScratchDir dir;
    // Each fixture is paired with the format name that its handler stores, and that name reveals
    // which handler the factory settled on.
    const std::pair<const char*, const char*> cases[] = {
        {"tone-44k-2ch.ogg", "Ogg Vorbis"},        {"tone-44k-2ch.oga", "Ogg FLAC"},
        {"tone-dsd64-2ch.dsf", "DSD Stream File"}, {"tone-44k-2ch.ape", "Monkey's Audio"},
        {"tone-44k-2ch.s16.wav", "WAVE"},          {"tone-44k-2ch.aiff", "AIFF"},
        {"module.it", "MOD (Impulse Tracker)"},    {"tone-44k-2ch.spx", "Ogg Speex"},
    };
    for (const auto& [fixture, name] : cases) {
        CFWrapper<CFURLRef> url(CreateURL(Fixture(fixture)));
        CFWrapper<CFErrorRef> error;
        auto m = Metadata::CreateMetadataForURL(url, error.out());
        ASSERT_TRUE(m) << fixture << ": " << ErrorTexts(error);
        EXPECT_EQ(Text(*m, Metadata::kFormatNameKey), Text_(name)) << fixture;
    }
    // An Ogg FLAC stream renamed .ogg is still found.
    CFWrapper<CFURLRef> url(CreateURL(dir.copy("tone-44k-2ch.oga", "flac-in-ogg.ogg")));
    // A null error pointer is allowed for callers that need no details.
    auto m = Metadata::CreateMetadataForURL(url, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(Text(*m, Metadata::kFormatNameKey), Text_("Ogg FLAC"));
}

TEST(TagLibHandlers, ErrorRecords) {
    ScratchDir dir;
    CFWrapper<CFErrorRef> error;

    // Creating the handler succeeds for a file that does not exist; the read is what fails.
    auto missing = Open(Trellum::Audio::FLACMetadata::CreateMetadata, dir.path() / "missing.flac");
    EXPECT_FALSE(missing->ReadMetadata(error.out()));
    ASSERT_NE(error.get(), nullptr);
    EXPECT_EQ(CFErrorGetCode(error), 2);
    EXPECT_TRUE(CFEqual(CFErrorGetDomain(error), Metadata::ErrorDomain));
    // The description names only the file and not its folder, and the reason is the general
    // input/output text even though the file is simply missing.
    EXPECT_EQ(ErrorTexts(error), "The file “missing.flac” could not be opened for reading. | Input/output error");

    // A sound WAVE file under a FLAC name: the extension suits the handler, so the contents alone
    // cause the refusal.
    auto renamed = Open(Trellum::Audio::FLACMetadata::CreateMetadata, dir.copy("tone-44k-2ch.s16.wav", "wave.flac"));
    EXPECT_FALSE(renamed->ReadMetadata(error.out()));
    EXPECT_EQ(ErrorTexts(error), "The file “wave.flac” is not a valid FLAC file. | Not a FLAC file");
    EXPECT_FALSE(renamed->GetValue(Metadata::kFormatNameKey)) << "a failed read stores nothing";

    // Each row holds a handler, a file name with its extension, and the full text expected. The
    // wording is not uniform: the Ogg FLAC handler speaks of an "Ogg file" and the MP3 handler of
    // an "MPEG file", each with "an" in the reason.
    const struct {
        Create create;
        const char *name, *text;
    } notValid[] = {
        {Trellum::Audio::OggFLACMetadata::CreateMetadata, "x.oga",
         "The file “x.oga” is not a valid Ogg file. | Not an Ogg file"},
        {Trellum::Audio::MP3Metadata::CreateMetadata, "x.mp3",
         "The file “x.mp3” is not a valid MPEG file. | Not an MPEG file"},
        {Trellum::Audio::MonkeysAudioMetadata::CreateMetadata, "x.ape",
         "The file “x.ape” is not a valid Monkey's Audio file. | Not a Monkey's Audio file"},
        {Trellum::Audio::DSFMetadata::CreateMetadata, "x.dsf",
         "The file “x.dsf” is not a valid DSF file. | Not a DSF file"},
        {Trellum::Audio::WAVEMetadata::CreateMetadata, "x.wav",
         "The file “x.wav” is not a valid WAVE file. | Not a WAVE file"},
        {Trellum::Audio::AIFFMetadata::CreateMetadata, "x.aiff",
         "The file “x.aiff” is not a valid AIFF file. | Not an AIFF file"},
        {Trellum::Audio::WavPack::CreateMetadata, "x.wv",
         "The file “x.wv” is not a valid WavPack file. | Not a WavPack file"},
        {Trellum::Audio::TrueAudioMetadata::CreateMetadata, "x.tta",
         "The file “x.tta” is not a valid True Audio file. | Not a True Audio file"},
        {Trellum::Audio::Musepack::CreateMetadata, "x.mpc",
         "The file “x.mpc” is not a valid Musepack file. | Not a Musepack file"},
        {Trellum::Audio::OggVorbisMetadata::CreateMetadata, "x.ogg",
         "The file “x.ogg” is not a valid Ogg Vorbis file. | Not an Ogg Vorbis file"},
        {Trellum::Audio::OggOpusMetadata::CreateMetadata, "x.opus",
         "The file “x.opus” is not a valid Ogg Opus file. | Not an Ogg Opus file"},
        {Trellum::Audio::OggSpeexMetadata::CreateMetadata, "x.spx",
         "The file “x.spx” is not a valid Ogg Speex file. | Not an Ogg Speex file"},
        {Trellum::Audio::FLACMetadata::CreateMetadata, "x.flac",
         "The file “x.flac” is not a valid FLAC file. | Not a FLAC file"},
    };
    for (const auto& c : notValid) {
        // The same PNG image is copied under every name, so the file opens normally and is then
        // refused for what it contains.
        auto m = Open(c.create, dir.copy("images/cover-16x8.png", c.name));
        EXPECT_FALSE(m->ReadMetadata(error.out()));
        EXPECT_EQ(ErrorTexts(error), c.text);
    }

    // A file that cannot be opened for writing.
    const fs::path locked = dir.copy("tone-44k-2ch.flac", "locked.flac");
    // Read while the file is still accessible, so that the later failure can only come from
    // opening it for writing.
    auto m = Read(Trellum::Audio::FLACMetadata::CreateMetadata, locked);
    // Replaces all permissions with read access for the owner. The scratch folder can still be
    // removed, since deleting a file depends on the rights of its folder.
    fs::permissions(locked, fs::perms::owner_read);
    m->SetTitle(CFSTR("x"));
    if (::geteuid() != 0) {  // root opens anything
        EXPECT_FALSE(m->WriteMetadata(error.out()));
        EXPECT_EQ(ErrorTexts(error), "The file “locked.flac” could not be opened for writing. | Input/output error");
    }

    // A path longer than any path the system can open: an error record, not a silent failure,
    // and the same record from every handler, the MPEG-4 one included.
    const fs::path tooLong = fs::path("/tmp") / (std::string(5000, 'a') + ".m4a");
    // Filled by the first read, which is the FLAC handler's; the MPEG-4 handler's read is then
    // compared with it.
    std::string expected;
    for (Create create :
         {Create(Trellum::Audio::FLACMetadata::CreateMetadata), Create(Trellum::Audio::MP4Metadata::CreateMetadata)}) {
        // Reading comes before writing, so the reference text exists before the second handler
        // needs it.
        for (const bool writing : {false, true}) {
            auto longPath = Open(create, tooLong);
            // Gives the object a pending change, so a write has something to save and cannot
            // succeed by having nothing to do.
            longPath->SetTitle(CFSTR("x"));
            EXPECT_FALSE(writing ? longPath->WriteMetadata(error.out()) : longPath->ReadMetadata(error.out()));
            ASSERT_NE(error.get(), nullptr);
            const std::string texts = ErrorTexts(error);
            // The system's own reason has to appear in the text, here for both reading and
            // writing.
            EXPECT_NE(texts.find("File name too long"), std::string::npos) << texts;
            EXPECT_EQ(CFErrorGetCode(error), 2);
            EXPECT_TRUE(CFEqual(CFErrorGetDomain(error), Metadata::ErrorDomain));
            if (!writing && expected.empty()) expected = texts;
            if (!writing) {
                // Only the reads are compared across handlers. The first comparison is between the
                // FLAC text and itself, so the one that counts comes in the second round.
                EXPECT_EQ(texts, expected);
            }
        }
    }
}
