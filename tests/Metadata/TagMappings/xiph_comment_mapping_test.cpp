// Vorbis comment mapping, on comments built in memory.

#include "tag_mapping_test_support.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/TagMappings/AddAPETagToDictionary.h"
#include "Metadata/TagMappings/AddXiphCommentToDictionary.h"
#include "Metadata/TagMappings/SetAPETagFromMetadata.h"
#include "Metadata/TagMappings/SetXiphCommentFromMetadata.h"
#include "Metadata/TagMappings/TagFieldTable.h"

#include <gtest/gtest.h>
#include <taglib/flacpicture.h>

using namespace kw::test;
using Trellum::Audio::AttachedPicture;
using Trellum::Audio::Metadata;

namespace {

Trellum::CFWrapper<CFMutableDictionaryRef> read(const TagLib::Ogg::XiphComment& tag, Pictures* pictures = nullptr) {
    return ReadTag(&Trellum::Audio::AddXiphCommentToDictionary, tag, pictures);
}

// The comment owns the picture once addPicture has it, so nothing is deleted here. The type is a
// plain int so that tests can use the format's own numbers, such as 3 for a front cover.
void addPicture(TagLib::Ogg::XiphComment& comment, const char* bytes, int type, const char* description) {
    auto* p = new TagLib::FLAC::Picture();
    p->setData(TagLib::ByteVector(bytes));
    p->setType(static_cast<TagLib::FLAC::Picture::Type>(type));
    p->setDescription(description);
    comment.addPicture(p);
}

}  // namespace

TEST(XiphCommentMapping, FieldsNumbersAndAdditionalMetadata) {
    TagLib::Ogg::XiphComment c;
    // XiphComment folds field names to upper case, so this lands under TRACKNUMBER. Of "5/12" only
    // the part before the slash becomes the track number.
    c.addField("tracknumber", "5/12");
    c.addField("DISCNUMBER", "two");
    c.addField("TITLE", "First");
    // The false keeps the existing value, giving TITLE two entries; the reader is expected to take
    // the first.
    c.addField("TITLE", "Second", false);
    c.addField("DESCRIPTION", "the comment");
    c.addField("COMMENT", "not the comment");
    c.addField("MOOD", "calm");
    c.addField("COMPILATION", "yes");
    c.addField("REPLAYGAIN_TRACK_GAIN", "-6.50 dB");
    c.addField("REPLAYGAIN_REFERENCE_LOUDNESS", "89.0 dB");
    auto d = read(c);
    EXPECT_EQ(Int(d, Metadata::kTrackNumberKey), 5);
    // The ID3v2 reader differs: there a text without digits leaves the key out.
    EXPECT_EQ(Int(d, Metadata::kDiscNumberKey), 0) << "no digits store 0";
    EXPECT_EQ(Text(d, Metadata::kTitleKey), Text_("First"));
    EXPECT_EQ(Text(d, Metadata::kCommentKey), Text_("the comment"));
    // "yes" is not taken as true, yet the key is still stored, as false.
    EXPECT_EQ(Bool(d, Metadata::kCompilationKey), false);
    EXPECT_EQ(Double(d, Metadata::kTrackGainKey), -6.5);
    // Here the loudness comes from its own field, which loses its " dB" in the same way as the
    // gain.
    EXPECT_EQ(Double(d, Metadata::kReferenceLoudnessKey), 89.0);
    auto additional = static_cast<CFDictionaryRef>(CFDictionaryGetValue(d, Metadata::kAdditionalMetadataKey));
    ASSERT_NE(additional, nullptr);
    // MOOD and COMMENT are the only fields no key claims. The comment key reads DESCRIPTION, which
    // is why COMMENT ends up here.
    EXPECT_EQ(CFDictionaryGetCount(additional), 2);
    EXPECT_EQ(Text(additional, CFSTR("MOOD")), Text_("calm"));
    EXPECT_EQ(Text(additional, CFSTR("COMMENT")), Text_("not the comment"));

    // Replay gain that reads as no real number is not stored.
    for (const char* text : {"nan", "inf dB", "-INFINITY"}) {
        TagLib::Ogg::XiphComment odd;
        odd.addField("REPLAYGAIN_TRACK_GAIN", text);
        odd.addField("REPLAYGAIN_ALBUM_PEAK", text);
        d = read(odd);
        EXPECT_FALSE(CFDictionaryContainsKey(d, Metadata::kTrackGainKey)) << text;
        EXPECT_FALSE(CFDictionaryContainsKey(d, Metadata::kAlbumPeakKey)) << text;
    }

    TagLib::Ogg::XiphComment known;
    known.addField("ARTIST", "A");
    d = read(known);
    // With nothing left over, the key is absent; no empty dictionary is stored.
    EXPECT_FALSE(CFDictionaryContainsKey(d, Metadata::kAdditionalMetadataKey));
}

TEST(XiphCommentMapping, PicturesInOrder) {
    TagLib::Ogg::XiphComment c;
    // "front bytes" is 11 bytes without the terminating zero, which the length check below
    // expects.
    addPicture(c, "front bytes", 3, "front");
    addPicture(c, "back", 4, "");
    Pictures pictures;
    read(c, &pictures);
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0]->GetType(), 3);
    EXPECT_EQ(kw::cf::ToUTF8(pictures[0]->GetDescription()), "front");
    EXPECT_EQ(CFDataGetLength(pictures[0]->GetData()), 11);
    EXPECT_EQ(pictures[1]->GetType(), 4);
    EXPECT_EQ(kw::cf::ToUTF8(pictures[1]->GetDescription()), "");
}

// Writes over a comment that already has fields, so each outcome shows up once: replaced, removed
// because the new value is empty, removed because it is unset, and kept because nothing names it.
TEST(XiphCommentMapping, WriterFieldsReplayGainAndRemovals) {
    auto m = NewMetadata();
    auto title = Str("Title");
    auto empty = Str("");
    auto mood = Str("calm");
    auto gain = DoubleNumber(-6.5);
    auto loudness = DoubleNumber(89.0);
    auto track = IntNumber(7);
    m->SetTitle(title);
    m->SetArtist(empty);
    m->SetTrackNumber(track);
    m->SetCompilation(kCFBooleanTrue);
    m->SetReplayGainTrackGain(gain);
    m->SetReplayGainReferenceLoudness(loudness);
    auto extra = NewDictionary();
    CFDictionarySetValue(extra, CFSTR("MOOD"), mood);
    CFDictionarySetValue(extra, CFSTR("STIMMUNG€"), mood);  // not ASCII: skipped
    m->SetAdditionalMetadata(extra);

    TagLib::Ogg::XiphComment c;
    c.addField("TITLE", "old one");
    // Kept beside the first value, so the writer has to clear the whole list and not just one
    // entry.
    c.addField("TITLE", "old two", false);
    c.addField("ARTIST", "old artist");
    c.addField("ALBUM", "old album");
    c.addField("ENCODER", "kept: neither the table nor the additional metadata names it");
    addPicture(c, "kept", 3, "");
    EXPECT_TRUE(Trellum::Audio::SetXiphCommentFromMetadata(*m, &c, false));

    const auto& fields = c.fieldListMap();
    EXPECT_EQ(fields["TITLE"], TagLib::StringList("Title"));
    EXPECT_FALSE(c.contains("ARTIST")) << "an empty value removes the field";
    // ALBUM was never set on the metadata object, and an unset table field is removed just like an
    // empty one.
    EXPECT_FALSE(c.contains("ALBUM"));
    EXPECT_EQ(fields["ENCODER"], TagLib::StringList("kept: neither the table nor the additional metadata names it"));
    EXPECT_EQ(fields["TRACKNUMBER"], TagLib::StringList("7"));
    EXPECT_EQ(fields["COMPILATION"], TagLib::StringList("1"));
    // Gains are written with two decimals and the loudness with one, each followed by " dB".
    EXPECT_EQ(fields["REPLAYGAIN_TRACK_GAIN"], TagLib::StringList("-6.50 dB"));
    EXPECT_EQ(fields["REPLAYGAIN_REFERENCE_LOUDNESS"], TagLib::StringList("89.0 dB"));
    EXPECT_EQ(fields["MOOD"], TagLib::StringList("calm"));
    // TITLE, ENCODER, TRACKNUMBER, COMPILATION, the two replay gain fields and MOOD make seven.
    // The total would expose a field written under the non-ASCII name or any other extra.
    EXPECT_EQ(c.fieldListMap().size(), 7u);
    EXPECT_EQ(c.pictureList().size(), 1u) << "without the picture flag, pictures are left alone";

    auto d = read(c);
    EXPECT_EQ(Double(d, Metadata::kTrackGainKey), -6.5);
    EXPECT_EQ(Double(d, Metadata::kReferenceLoudnessKey), 89.0);
    EXPECT_EQ(Bool(d, Metadata::kCompilationKey), true);
}

// A picture that is no image is skipped; the pictures after it are still written.
TEST(XiphCommentMapping, WriterSkipsNonImagePictures) {
    auto m = NewMetadata();
    auto png = FixtureData("images/cover-16x8.png");
    auto jpg = FixtureData("images/cover-8x8.jpg");
    auto junk = Data("junk", 4);
    auto description = Str("back");
    m->AttachPicture(std::make_shared<AttachedPicture>(png, AttachedPicture::FrontCover));
    // Placed between two real images, so stopping at the first bad picture would lose the JPEG.
    m->AttachPicture(std::make_shared<AttachedPicture>(junk, AttachedPicture::FrontCover));
    m->AttachPicture(std::make_shared<AttachedPicture>(jpg, AttachedPicture::BackCover, description));

    TagLib::Ogg::XiphComment c;
    addPicture(c, "old", 3, "");
    EXPECT_FALSE(Trellum::Audio::SetXiphCommentFromMetadata(*m, &c, true)) << "a skipped picture is reported";
    auto pictures = c.pictureList();
    // The old picture is gone and the junk skipped, which leaves the PNG and the JPEG in the order
    // they were attached.
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0]->mimeType(), "image/png");
    // The size was never passed in: the writer has to read it from the image bytes, here 16 by 8
    // as in the fixture's name.
    EXPECT_EQ(pictures[0]->width(), 16);
    EXPECT_EQ(pictures[0]->height(), 8);
    EXPECT_EQ(pictures[1]->mimeType(), "image/jpeg");
    EXPECT_EQ(pictures[1]->type(), TagLib::FLAC::Picture::BackCover);
    EXPECT_EQ(pictures[1]->description(), "back");
    // A FLAC picture uses 0 for images without a colour palette, and a JPEG has none.
    EXPECT_EQ(pictures[1]->numColors(), 0);
}

TEST(XiphCommentMapping, NullArgumentsGiveFalse) {
    Pictures pictures;
    TagLib::Ogg::XiphComment c;
    EXPECT_FALSE(Trellum::Audio::AddXiphCommentToDictionary(nullptr, pictures, &c));
    // Non-null, so that only the null comment can cause the next false.
    auto d = NewDictionary();
    EXPECT_FALSE(Trellum::Audio::AddXiphCommentToDictionary(d, pictures, nullptr));
    EXPECT_FALSE(Trellum::Audio::SetXiphCommentFromMetadata(*NewMetadata(), nullptr, true));
}

// Every row of the field table that Vorbis comments and APE tags share, on its own: both writers
// put the value under the row's name, and both readers give back what was written. A row one
// side skips fails here.
TEST(TagFieldTable, EveryRowRoundTripsInBothTagTypes) {
    using Trellum::Audio::TagMapping::FieldKind;
    for (const auto& row : Trellum::Audio::TagMapping::TagFields()) {
        SCOPED_TRACE(row.name);
        const auto text = Str("Value ☃");
        const auto number = IntNumber(7), gain = DoubleNumber(-6.5);
        CFTypeRef value = nullptr;
        // The value's type has to fit the row's kind, since one generic SetValue call serves all
        // rows.
        switch (row.kind) {
        case FieldKind::Text: value = text.get(); break;
        case FieldKind::Integer: value = number.get(); break;
        case FieldKind::Compilation: value = kCFBooleanTrue; break;
        case FieldKind::ReplayGain: value = gain.get(); break;
        }
        auto m = NewMetadata();
        m->SetValue(row.key, value);

        TagLib::Ogg::XiphComment comment;
        ASSERT_TRUE(Trellum::Audio::SetXiphCommentFromMetadata(*m, &comment, false));
        // One value exactly, under the row's own name; the map's keys are upper case, so the name
        // in the table must be too.
        EXPECT_EQ(comment.fieldListMap()[row.name].size(), 1u);
        // The dictionary from read is a temporary that owns the value looked up, so the comparison
        // has to finish within this same expression.
        EXPECT_TRUE(CFEqual(CFDictionaryGetValue(read(comment), row.key), value)) << "Vorbis comment";

        // Written from the same metadata object as the Vorbis comment, so a failure here alone
        // points to the APE side.
        TagLib::APE::Tag ape;
        ASSERT_TRUE(Trellum::Audio::SetAPETagFromMetadata(*m, &ape, false));
        EXPECT_TRUE(ape.itemListMap().contains(row.name));
        EXPECT_TRUE(CFEqual(CFDictionaryGetValue(ReadTag(&Trellum::Audio::AddAPETagToDictionary, ape), row.key), value))
            << "APE tag";
    }
}
