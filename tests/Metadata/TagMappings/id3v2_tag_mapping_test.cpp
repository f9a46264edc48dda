// ID3v2 tag mapping, on tags built in memory.

#include "tag_mapping_test_support.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/TagMappings/AddID3v2TagToDictionary.h"
#include "Metadata/TagMappings/ID3v2FrameTable.h"
#include "Metadata/TagMappings/SetID3v2TagFromMetadata.h"

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>

using namespace kw::test;
using Trellum::Audio::AttachedPicture;
using Trellum::Audio::Metadata;

namespace {

// Builds one text frame. The tag owns what addFrame receives, so the raw new needs no delete. The
// encoding is named for the bytes as well as for the frame because TagLib::String reads a plain
// char pointer as Latin-1, which would garble Cyrillic text.
void addText(TagLib::ID3v2::Tag& tag, const char* id, const char* text) {
    auto* f = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
    f->setText(TagLib::String(text, TagLib::String::UTF8));
    tag.addFrame(f);
}

// Adds a TXXX frame without looking for one of the same description, so repeated calls leave
// duplicates, which the writer and replay gain tests depend on. Both arguments convert to
// TagLib::String as Latin-1, so pass ASCII only.
void addUserText(TagLib::ID3v2::Tag& tag, const char* description, const char* text) {
    auto* f = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
    f->setDescription(description);
    f->setText(text);
    tag.addFrame(f);
}

// Adds an RVA2 frame that sets a single channel. The frame keeps the adjustment in steps of 1/512
// dB, so pass multiples of that where the result is compared exactly: -3.5 is -1792 steps and
// comes back unchanged.
void addVolume(
    TagLib::ID3v2::Tag& tag, const char* identification, float db,
    TagLib::ID3v2::RelativeVolumeFrame::ChannelType channel = TagLib::ID3v2::RelativeVolumeFrame::MasterVolume) {
    auto* f = new TagLib::ID3v2::RelativeVolumeFrame();
    f->setIdentification(identification);
    f->setVolumeAdjustment(db, channel);
    tag.addFrame(f);
}

// Reads the tag into a fresh dictionary; the caller releases it.
Trellum::CFWrapper<CFMutableDictionaryRef> read(const TagLib::ID3v2::Tag& tag, Pictures* pictures = nullptr) {
    // ReadTag checks the reader's result with EXPECT_TRUE, so a failed read marks the test as
    // failed but still returns the dictionary and lets the later checks run.
    return ReadTag(&Trellum::Audio::AddID3v2TagToDictionary, tag, pictures);
}

}  // namespace

// Puts the same text in TRCK and TPOS and expects the same split at the slash from both. "7/12"
// gives 7 and 12, while "/12" gives a total with no number.
TEST(ID3v2TagMapping, TrackAndDiscTexts) {
    const struct {
        const char* text;
        // An empty optional means the key must be absent, which differs from a stored 0: "x" must
        // store nothing at all.
        std::optional<int> number, total;
    } cases[] = {
        {"7", 7, {}},  {"7/12", 7, 12}, {"/12", {}, 12}, {"7/", 7, {}},  {"7/x", 7, {}},
        {"x", {}, {}}, {"", {}, {}},    {" 7", {}, {}},  {"+7", {}, {}}, {"-2/3", -2, 3},
    };
    // Only some signs and spacing are accepted: "-2/3" gives -2 and 3, but a leading space or plus
    // sign leaves the number out. In "7/x" the bad total does not spoil the 7.
    for (const auto& c : cases) {
        // A new tag for each case, because addFrame appends and an earlier TRCK frame would
        // otherwise stay in front.
        TagLib::ID3v2::Tag tag;
        addText(tag, "TRCK", c.text);
        addText(tag, "TPOS", c.text);
        auto d = read(tag);
        EXPECT_EQ(Int(d, Metadata::kTrackNumberKey), c.number) << c.text;
        EXPECT_EQ(Int(d, Metadata::kTrackTotalKey), c.total) << c.text;
        EXPECT_EQ(Int(d, Metadata::kDiscNumberKey), c.number) << c.text;
        EXPECT_EQ(Int(d, Metadata::kDiscTotalKey), c.total) << c.text;
    }
}

TEST(ID3v2TagMapping, TextFramesCompilationAndBPM) {
    TagLib::ID3v2::Tag tag;
    addText(tag, "TDRC", "2004-05-01");
    addText(tag, "TCOM", "Пётр Чайковский");
    addText(tag, "TBPM", "120");
    addText(tag, "TCMP", "1");
    addText(tag, "TSOT", "Sort");
    addText(tag, "TIT1", "Group");
    addUserText(tag, "MusicBrainz Album Id", "release-id");
    auto d = read(tag);
    EXPECT_EQ(Text(d, Metadata::kReleaseDateKey), Text_("2004-05-01")) << "the full date, not only the year";
    EXPECT_EQ(Text(d, Metadata::kComposerKey), Text_("Пётр Чайковский"));
    EXPECT_EQ(Int(d, Metadata::kBPMKey), 120);
    EXPECT_EQ(Bool(d, Metadata::kCompilationKey), true);
    EXPECT_EQ(Text(d, Metadata::kTitleSortOrderKey), Text_("Sort"));
    EXPECT_EQ(Text(d, Metadata::kGroupingKey), Text_("Group"));
    EXPECT_EQ(Text(d, Metadata::kMusicBrainzReleaseIDKey), Text_("release-id"));
    // The one TXXX frame here is claimed by the release ID key, so it must not appear a second
    // time as additional metadata.
    EXPECT_FALSE(CFDictionaryContainsKey(d, Metadata::kAdditionalMetadataKey));

    TagLib::ID3v2::Tag other;
    // "0" has to be stored as an explicit false, not left out; Bool would return an empty optional
    // for a missing key.
    addText(other, "TCMP", "0");
    // Not a whole number, so the key is left out instead of being cut to 12.
    addText(other, "TBPM", "12.5");
    d = read(other);
    EXPECT_EQ(Bool(d, Metadata::kCompilationKey), false);
    EXPECT_FALSE(CFDictionaryContainsKey(d, Metadata::kBPMKey));

    // An empty tag still counts as a successful read, and the reader must not add default entries
    // of its own.
    TagLib::ID3v2::Tag empty;
    d = read(empty);
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
}

TEST(ID3v2TagMapping, ReplayGainPrefersUpperCaseThenRelativeVolume) {
    TagLib::ID3v2::Tag tag;
    addUserText(tag, "replaygain_track_gain", "-1.00 dB");
    // Added after the lower-case frame on purpose: a reader that took the first match would give
    // -1.0 instead of -6.5.
    addUserText(tag, "REPLAYGAIN_TRACK_GAIN", "-6.50 dB");
    // Has no upper-case partner, so the lower-case name is used. The " dB" after the peak must not
    // disturb the number.
    addUserText(tag, "replaygain_album_peak", "0.98765432 dB");
    addVolume(tag, "track", -9.0f);  // ignored: a user-text gain exists
    auto d = read(tag);
    EXPECT_EQ(Double(d, Metadata::kTrackGainKey), -6.5);
    // No frame holds a loudness. The reader adds 89.0 by itself when it takes a gain from user
    // text.
    EXPECT_EQ(Double(d, Metadata::kReferenceLoudnessKey), 89.0);
    EXPECT_EQ(Double(d, Metadata::kAlbumPeakKey), 0.98765432);

    // A gain that reads as no real number is not stored, nor the loudness it would imply.
    TagLib::ID3v2::Tag odd;
    addUserText(odd, "REPLAYGAIN_TRACK_GAIN", "nan dB");
    addUserText(odd, "REPLAYGAIN_TRACK_PEAK", "inf");
    d = read(odd);
    // A count of zero covers the gain, the peak and the implied loudness together.
    EXPECT_EQ(CFDictionaryGetCount(d), 0);

    // Each row is one RVA2 frame. "track" goes to the track gain, and the other identifications,
    // "anything" included, go to the album gain. The -0.5 and -1.0 rows sit on either side of the
    // limit below which a small track adjustment is not stored.
    const struct {
        const char* identification;
        float db;
        CFStringRef key;
        bool stored;
    } volumes[] = {
        {"track", -3.5f, Metadata::kTrackGainKey, true},    {"track", -0.5f, Metadata::kTrackGainKey, false},
        {"track", -1.0f, Metadata::kTrackGainKey, true},    {"album", 2.25f, Metadata::kAlbumGainKey, true},
        {"anything", -4.0f, Metadata::kAlbumGainKey, true},
    };
    for (const auto& v : volumes) {
        TagLib::ID3v2::Tag t;
        addUserText(t, "REPLAYGAIN_TRACK_PEAK", "0.5");  // a peak does not stop the RVA2 frames
        addVolume(t, v.identification, v.db);
        d = read(t);
        // Float accepts only a Float32 number, so this also fixes the stored type: RVA2 gains are
        // Float32, while gains from user text are read above as Float64.
        if (v.stored)
            EXPECT_EQ(Float(d, v.key), v.db) << v.identification << " " << v.db;
        else
            EXPECT_FALSE(CFDictionaryContainsKey(d, v.key)) << v.db;
        // Unlike a user-text gain, an RVA2 gain brings no reference loudness with it.
        EXPECT_FALSE(CFDictionaryContainsKey(d, Metadata::kReferenceLoudnessKey));
    }

    // No master channel: the lowest-numbered channel carries the gain.
    TagLib::ID3v2::Tag t;
    auto* f = new TagLib::ID3v2::RelativeVolumeFrame();
    f->setIdentification("track");
    // BackRight is set first but has a higher channel number (4) than FrontLeft (3), so -2.0 can
    // only come from ordering by number, not by insertion.
    f->setVolumeAdjustment(-7.0f, TagLib::ID3v2::RelativeVolumeFrame::BackRight);
    f->setVolumeAdjustment(-2.0f, TagLib::ID3v2::RelativeVolumeFrame::FrontLeft);
    t.addFrame(f);
    d = read(t);
    EXPECT_EQ(Float(d, Metadata::kTrackGainKey), -2.0f);
}

TEST(ID3v2TagMapping, PicturesInTagOrder) {
    TagLib::ID3v2::Tag tag;
    for (int i = 0; i < 2; ++i) {
        auto* f = new TagLib::ID3v2::AttachedPictureFrame();
        // The ByteVector takes the characters without the terminating zero, so "first" is the 5
        // bytes expected below.
        f->setPicture(TagLib::ByteVector(i == 0 ? "first" : "second"));
        f->setType(i == 0 ? TagLib::ID3v2::AttachedPictureFrame::FrontCover
                          : TagLib::ID3v2::AttachedPictureFrame::LeadArtist);
        f->setDescription(i == 0 ? "" : "artist");
        tag.addFrame(f);
    }
    Pictures pictures;
    read(tag, &pictures);
    // Has to stop the test on a mismatch, since the lines below index both elements.
    ASSERT_EQ(pictures.size(), 2u);
    // 3 and 7 are the ID3v2 numbers of FrontCover and LeadArtist, so the type passes through
    // unchanged.
    EXPECT_EQ(pictures[0]->GetType(), 3);
    EXPECT_EQ(kw::cf::ToUTF8(pictures[0]->GetDescription()), "");
    EXPECT_EQ(CFDataGetLength(pictures[0]->GetData()), 5);
    EXPECT_EQ(pictures[1]->GetType(), 7);
    EXPECT_EQ(kw::cf::ToUTF8(pictures[1]->GetDescription()), "artist");
}

// Fills a metadata object, writes it over a tag that already holds stale frames, and reads the tag
// back. A second write from an almost empty object to the same tag then checks removal.
TEST(ID3v2TagMapping, WriterRoundTripsEveryKey) {
    auto m = NewMetadata();
    // The lambdas below return bare references, so these vectors keep the objects alive until the
    // test ends. Whole numbers and doubles share one vector.
    std::vector<Trellum::CFWrapper<CFStringRef>> strings;
    std::vector<Trellum::CFWrapper<CFNumberRef>> numbers;
    auto s = [&](const char* t) { return strings.emplace_back(Str(t)).get(); };
    auto n = [&](int v) { return numbers.emplace_back(IntNumber(v)).get(); };
    auto g = [&](double v) { return numbers.emplace_back(DoubleNumber(v)).get(); };
    m->SetTitle(s("Title ☃"));
    m->SetAlbumTitle(s("Album"));
    m->SetArtist(s("Artist"));
    m->SetAlbumArtist(s("Album Artist"));
    m->SetGenre(s("Genre"));
    m->SetComposer(s("Пётр"));
    m->SetReleaseDate(s("2011"));
    // False is the more telling value: it must come back as a stored false, not as a missing key.
    m->SetCompilation(kCFBooleanFalse);
    m->SetTrackNumber(n(3));
    m->SetTrackTotal(n(12));
    m->SetDiscNumber(n(1));
    m->SetDiscTotal(n(2));
    m->SetLyrics(s("la la\nla"));
    m->SetBPM(n(128));
    m->SetRating(n(196));
    m->SetComment(s("Comment"));
    m->SetISRC(s("USRC17607839"));
    m->SetMusicBrainzReleaseID(s("rel"));
    m->SetMusicBrainzRecordingID(s("rec"));
    m->SetTitleSortOrder(s("TS"));
    m->SetAlbumTitleSortOrder(s("ATS"));
    m->SetArtistSortOrder(s("AS"));
    m->SetAlbumArtistSortOrder(s("AAS"));
    m->SetComposerSortOrder(s("CS"));
    m->SetGrouping(s("Grouping"));
    m->SetReplayGainTrackGain(g(-6.5));
    m->SetReplayGainTrackPeak(g(0.98765432));
    m->SetReplayGainAlbumGain(g(-7.25));
    m->SetReplayGainAlbumPeak(g(1.0));

    TagLib::ID3v2::Tag tag;
    // Stale duplicates that a first-match removal would leave behind.
    addUserText(tag, "REPLAYGAIN_TRACK_GAIN", "+3.00 dB");
    addUserText(tag, "REPLAYGAIN_TRACK_GAIN", "+4.00 dB");
    addUserText(tag, "MusicBrainz Album Id", "old");
    addUserText(tag, "MusicBrainz Album Id", "older");
    addUserText(tag, "Other", "kept");
    ASSERT_TRUE(Trellum::Audio::SetID3v2TagFromMetadata(*m, &tag, false));

    auto d = read(tag);
    const std::pair<CFStringRef, const char*> texts[] = {
        {Metadata::kTitleKey, "Title ☃"},
        {Metadata::kAlbumTitleKey, "Album"},
        {Metadata::kArtistKey, "Artist"},
        {Metadata::kAlbumArtistKey, "Album Artist"},
        {Metadata::kGenreKey, "Genre"},
        {Metadata::kComposerKey, "Пётр"},
        {Metadata::kReleaseDateKey, "2011"},
        {Metadata::kLyricsKey, "la la\nla"},
        {Metadata::kCommentKey, "Comment"},
        {Metadata::kISRCKey, "USRC17607839"},
        {Metadata::kMusicBrainzReleaseIDKey, "rel"},
        {Metadata::kMusicBrainzRecordingIDKey, "rec"},
        {Metadata::kTitleSortOrderKey, "TS"},
        {Metadata::kAlbumTitleSortOrderKey, "ATS"},
        {Metadata::kArtistSortOrderKey, "AS"},
        {Metadata::kAlbumArtistSortOrderKey, "AAS"},
        {Metadata::kComposerSortOrderKey, "CS"},
        {Metadata::kGroupingKey, "Grouping"},
    };
    // Text returns an empty optional for a missing key or a value that is no string, so a lost
    // field cannot pass as an empty text.
    for (const auto& [key, text] : texts) EXPECT_EQ(Text(d, key), Text_(text)) << kw::cf::ToUTF8(key);
    EXPECT_EQ(Bool(d, Metadata::kCompilationKey), false);
    EXPECT_EQ(Int(d, Metadata::kTrackNumberKey), 3);
    EXPECT_EQ(Int(d, Metadata::kTrackTotalKey), 12);
    EXPECT_EQ(Int(d, Metadata::kDiscNumberKey), 1);
    EXPECT_EQ(Int(d, Metadata::kDiscTotalKey), 2);
    EXPECT_EQ(Int(d, Metadata::kBPMKey), 128);
    EXPECT_EQ(Int(d, Metadata::kRatingKey), 196);
    EXPECT_EQ(Double(d, Metadata::kTrackGainKey), -6.5);
    EXPECT_EQ(Double(d, Metadata::kTrackPeakKey), 0.98765432);
    EXPECT_EQ(Double(d, Metadata::kAlbumGainKey), -7.25);
    EXPECT_EQ(Double(d, Metadata::kAlbumPeakKey), 1.0);
    // Never set on the metadata object; the reader supplies it along with the track and album
    // gains.
    EXPECT_EQ(Double(d, Metadata::kReferenceLoudnessKey), 89.0);

    // The writer uses lower-case descriptions, but the reader prefers upper case, so a surviving
    // "+3.00 dB" frame would override the new -6.5.
    EXPECT_EQ(TagLib::ID3v2::UserTextIdentificationFrame::find(&tag, "REPLAYGAIN_TRACK_GAIN"), nullptr);
    // The field list of a TXXX frame starts with its description, so the value is the last entry.
    // Eight decimals are needed for the peak to read back exactly.
    EXPECT_EQ(TagLib::ID3v2::UserTextIdentificationFrame::find(&tag, "replaygain_track_peak")->fieldList().back(),
              "0.98765432 dB");
    // Counted by hand because find returns only the first match and could not reveal a leftover
    // duplicate.
    int musicBrainz = 0;
    for (auto* f : tag.frameList("TXXX"))
        if (static_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(f)->description() == "MusicBrainz Album Id")
            ++musicBrainz;
    EXPECT_EQ(musicBrainz, 1);
    EXPECT_NE(TagLib::ID3v2::UserTextIdentificationFrame::find(&tag, "Other"), nullptr) << "other TXXX untouched";
    // The two gains are also written as RVA2 frames. The Double lookups above still succeed
    // because the reader prefers the user text.
    EXPECT_EQ(tag.frameList("RVA2").size(), 2u);

    // Everything removed: the frames go, and a track total alone is written as "/N".
    auto empty = NewMetadata();
    CFNumberRef total = n(12);
    empty->SetTrackTotal(total);
    // Writes to the tag filled above, so unset values have to remove existing frames and not
    // merely be skipped.
    ASSERT_TRUE(Trellum::Audio::SetID3v2TagFromMetadata(*empty, &tag, true));
    // The reader takes this form back as a total without a number, as the "/12" case of
    // TrackAndDiscTexts shows.
    EXPECT_EQ(tag.frameList("TRCK").front()->toString(), "/12");
    for (const char* id : {"TIT2", "TCOM", "TPOS", "USLT", "TCMP", "POPM", "TBPM", "RVA2", "TSOT", "TIT1", "TDRC"})
        EXPECT_TRUE(tag.frameList(id).isEmpty()) << id;
    EXPECT_EQ(TagLib::ID3v2::UserTextIdentificationFrame::find(&tag, "MusicBrainz Album Id"), nullptr);
}

// Every row of the frame table on its own: the writer puts the value in the frame the row
// names, and the reader gives back what was written. A row one side skips, or whose accessors
// point at another frame, fails here.
TEST(ID3v2TagMapping, EveryTableRowRoundTripsThroughItsFrame) {
    using Trellum::Audio::TagMapping::FrameKind;
    for (const auto& row : Trellum::Audio::TagMapping::ID3v2Frames()) {
        SCOPED_TRACE(row.id);
        // A Date row gets a plain year; the other texts carry a character outside Latin-1, so a
        // lossy encoding shows up.
        const auto text = Str(row.kind == FrameKind::Date ? "2011" : "Value ☃");
        // The number and the total differ, so a row that swaps its two keys fails.
        const auto number = IntNumber(196), count = IntNumber(12), gain = DoubleNumber(-6.5);
        CFTypeRef value = nullptr, total = nullptr;
        switch (row.kind) {
        case FrameKind::TagText:
        case FrameKind::Date:
        case FrameKind::Text:
        case FrameKind::Lyrics:
        case FrameKind::UserText: value = text.get(); break;
        // Sets the total and then falls through on purpose to share the number: such a row is
        // written with 196 and 12.
        case FrameKind::NumberAndTotal: total = count.get(); [[fallthrough]];
        case FrameKind::Integer:
        case FrameKind::Rating: value = number.get(); break;
        case FrameKind::Compilation: value = kCFBooleanTrue; break;
        case FrameKind::ReplayGain: value = gain.get(); break;
        }
        auto m = NewMetadata();
        m->SetValue(row.key, value);
        if (total) m->SetValue(row.totalKey, total);

        TagLib::ID3v2::Tag tag;
        ASSERT_TRUE(Trellum::Audio::SetID3v2TagFromMetadata(*m, &tag, false));
        // These two kinds live in TXXX frames, so they are looked up by description and not by
        // frame ID. Replay gain rows are written under the lower-case form of theirs.
        if (row.kind == FrameKind::UserText || row.kind == FrameKind::ReplayGain) {
            const std::string description =
                row.kind == FrameKind::UserText ? row.id : Trellum::Audio::TagMapping::LowerCaseID(row);
            EXPECT_NE(TagLib::ID3v2::UserTextIdentificationFrame::find(&tag, description), nullptr);
        } else {
            // Exactly one frame: this catches a missing frame as well as a value written twice.
            EXPECT_EQ(tag.frameList(row.id).size(), 1u);
        }
        auto d = read(tag);
        EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, row.key), value)) << kw::cf::ToUTF8(row.key);
        if (total) EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, row.totalKey), total));
    }
}

TEST(ID3v2TagMapping, WriterPictures) {
    TagLib::ID3v2::Tag tag;
    auto* old = new TagLib::ID3v2::AttachedPictureFrame();
    old->setPicture(TagLib::ByteVector("old"));
    tag.addFrame(old);

    auto m = NewMetadata();
    auto png = FixtureData("images/cover-16x8.png");
    auto junk = Data("not an image", 12);
    auto description = Str("front");
    // The non-image comes first, so the test also shows that dropping it does not end the loop
    // before the PNG.
    m->AttachPicture(std::make_shared<AttachedPicture>(junk, AttachedPicture::FrontCover));
    m->AttachPicture(std::make_shared<AttachedPicture>(png, AttachedPicture::FrontCover, description));

    ASSERT_TRUE(Trellum::Audio::SetID3v2TagFromMetadata(*m, &tag, false));
    ASSERT_EQ(tag.frameList("APIC").size(), 1u) << "without the picture flag, pictures are left alone";

    // The Vorbis comment writer differs here: it returns false when it skips a picture, though it
    // too writes the rest.
    EXPECT_TRUE(Trellum::Audio::SetID3v2TagFromMetadata(*m, &tag, true)) << "a non-image is dropped, not a failure";
    const auto frames = tag.frameList("APIC");
    // The old frame is replaced and the non-image dropped, which leaves the PNG alone.
    ASSERT_EQ(frames.size(), 1u);
    auto* apic = static_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
    // No MIME type was given to the AttachedPicture, so the writer has to work it out from the
    // image bytes.
    EXPECT_EQ(apic->mimeType(), "image/png");
    EXPECT_EQ(apic->type(), TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    EXPECT_EQ(apic->description(), "front");
    EXPECT_EQ(apic->picture().size(), static_cast<unsigned>(CFDataGetLength(png)));
}

TEST(ID3v2TagMapping, NullArgumentsGiveFalse) {
    Pictures pictures;
    TagLib::ID3v2::Tag tag;
    EXPECT_FALSE(Trellum::Audio::AddID3v2TagToDictionary(nullptr, pictures, &tag));
    // A real dictionary, so that the null tag is the only possible reason for the next false.
    auto d = NewDictionary();
    EXPECT_FALSE(Trellum::Audio::AddID3v2TagToDictionary(d, pictures, nullptr));
    EXPECT_FALSE(Trellum::Audio::SetID3v2TagFromMetadata(*NewMetadata(), nullptr, true));
}
