// APE tag mapping, on tags built in memory.

#include "tag_mapping_test_support.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/TagMappings/AddAPETagToDictionary.h"
#include "Metadata/TagMappings/SetAPETagFromMetadata.h"

#include <gtest/gtest.h>

using namespace kw::test;
using Trellum::Audio::AttachedPicture;
using Trellum::Audio::Metadata;

namespace {

// Runs the APE reader over a tag and hands back the resulting dictionary. Tests that check covers
// pass their own collection for pictures, the others leave it null.
Trellum::CFWrapper<CFMutableDictionaryRef> read(const TagLib::APE::Tag& tag, Pictures* pictures = nullptr) {
    return ReadTag(&Trellum::Audio::AddAPETagToDictionary, tag, pictures);
}

// Builds the bytes of a cover item: description, one zero byte, then imageBytes times 'x'.
// payload("desc", 100) gives 4 + 1 + 100 = 105 bytes. With zero set to false the separator is left
// out, so nothing marks where the description ends.
TagLib::ByteVector payload(const std::string& description, size_t imageBytes, bool zero = true) {
    TagLib::ByteVector v(description.data(), static_cast<unsigned>(description.size()));
    if (zero) v.append('\0');
    v.append(TagLib::ByteVector(static_cast<unsigned>(imageBytes), 'x'));
    return v;
}

}  // namespace

TEST(APETagMapping, TextItemsAndAdditionalMetadata) {
    TagLib::APE::Tag tag;
    tag.addValue("Album", "Mixed Case");
    // The item named DESCRIPTION fills the comment key, so the item named Comment below is free to
    // land in the additional metadata.
    tag.addValue("DESCRIPTION", "the comment");
    tag.addValue("Comment", "not the comment");
    // Of "3/9" the part before the slash must come out as the integer 3.
    tag.addValue("TRACKNUMBER", "3/9");
    tag.addValue("COMPILATION", "1");
    tag.addValue("REPLAYGAIN_ALBUM_PEAK", "0.50000000");
    tag.addValue("Mood", "calm");
    auto d = read(tag);
    EXPECT_EQ(Text(d, Metadata::kAlbumTitleKey), Text_("Mixed Case"));
    EXPECT_EQ(Text(d, Metadata::kCommentKey), Text_("the comment"));
    EXPECT_EQ(Int(d, Metadata::kTrackNumberKey), 3);
    EXPECT_EQ(Bool(d, Metadata::kCompilationKey), true);
    EXPECT_EQ(Double(d, Metadata::kAlbumPeakKey), 0.5);
    auto additional = static_cast<CFDictionaryRef>(CFDictionaryGetValue(d, Metadata::kAdditionalMetadataKey));
    // An ASSERT, because the lookups below need a real dictionary. The pointer is borrowed from d,
    // so it may only be used before d is assigned again further down.
    ASSERT_NE(additional, nullptr);
    EXPECT_EQ(Text(additional, CFSTR("Comment")), Text_("not the comment")) << "the file's own spelling of the key";
    EXPECT_EQ(Text(additional, CFSTR("Mood")), Text_("calm"));

    TagLib::APE::Tag odd;  // replay gain that reads as no real number is not stored
    odd.addValue("REPLAYGAIN_TRACK_GAIN", "nan");
    odd.addValue("REPLAYGAIN_TRACK_PEAK", "inf");
    d = read(odd);
    // "nan" and "inf" are spellings that C number parsing accepts, so a successful parse is not
    // enough to store a value. The zero count also shows that the rejected items do not turn up in
    // the additional metadata.
    EXPECT_EQ(CFDictionaryGetCount(d), 0);

    TagLib::APE::Tag empty;
    d = read(empty);
    EXPECT_EQ(CFDictionaryGetCount(d), 0) << "an empty tag stores nothing, not even an empty dictionary";
}

TEST(APETagMapping, CoverItems) {
    // The first two rows are well formed, and the lower-case key shows that case does not matter.
    // The other three each fail for one reason: no image bytes after the zero, no zero byte at
    // all, and a key that is neither front nor back. The explicit length 3 keeps the trailing zero
    // in "ab\0".
    const struct {
        const char* key;
        TagLib::ByteVector data;
        int type;  // -1: no picture
        const char* description;
    } cases[] = {
        {"cover art (front)", payload("desc", 100), 3, "desc"},
        {"Cover Art (Back)", payload("", 100), 4, ""},
        {"Cover Art (Front)", TagLib::ByteVector("ab\0", 3), -1, nullptr},
        {"Cover Art (Front)", payload("no zero byte", 20, false), -1, nullptr},
        {"Cover Art (Other)", payload("x", 10), -1, nullptr},
    };
    for (const auto& c : cases) {
        TagLib::APE::Tag tag;
        tag.setData(c.key, c.data);
        // A new collection for each row, so a picture from one row cannot satisfy the next.
        Pictures pictures;
        read(tag, &pictures);
        if (c.type < 0) {
            EXPECT_TRUE(pictures.empty()) << c.key;
            // Rows without a picture stop here, since the checks below index the first element.
            continue;
        }
        ASSERT_EQ(pictures.size(), 1u) << c.key;
        EXPECT_EQ(pictures[0]->GetType(), c.type);
        EXPECT_EQ(kw::cf::ToUTF8(pictures[0]->GetDescription()), c.description);
        // Only the image part counts: the first row's 105 bytes lose the four of "desc" and the
        // zero, which leaves 100.
        EXPECT_EQ(CFDataGetLength(pictures[0]->GetData()), 100);
    }
}

// Writes metadata over a tag that already holds items, so that replacing, removing and keeping can
// be told apart. It then reads the tag back, and finally writes empty metadata over the same tag.
TEST(APETagMapping, WriterTextLyricsAndCovers) {
    auto m = NewMetadata();
    auto title = Str("");
    auto lyrics = Str("new lyrics");
    auto description = Str("desc");
    auto disc = IntNumber(2);
    auto peak = DoubleNumber(0.25);
    m->SetTitle(title);
    m->SetLyrics(lyrics);
    m->SetDiscNumber(disc);
    m->SetCompilation(kCFBooleanFalse);
    m->SetReplayGainTrackPeak(peak);
    auto a = Data("AAAA", 4);
    auto b = Data("BBBB", 4);
    m->AttachPicture(std::make_shared<AttachedPicture>(a, AttachedPicture::FrontCover, description));
    m->AttachPicture(std::make_shared<AttachedPicture>(b, AttachedPicture::BackCover));
    m->AttachPicture(std::make_shared<AttachedPicture>(a, AttachedPicture::Other));
    m->AttachPicture(std::make_shared<AttachedPicture>(b, AttachedPicture::FrontCover));  // the later front cover wins

    TagLib::APE::Tag tag;
    tag.addValue("TITLE", "old");
    tag.addValue("LYRICS", "old lyrics");
    tag.addValue("Mood", "kept: neither the table nor the additional metadata names it");
    tag.setData("Some Binary", TagLib::ByteVector("kept"));
    ASSERT_TRUE(Trellum::Audio::SetAPETagFromMetadata(*m, &tag, true));

    // TagLib files APE items under upper-case keys, so "Mood" is looked up as "MOOD" and the
    // covers as "COVER ART (...)".
    const auto& items = tag.itemListMap();
    EXPECT_FALSE(items.contains("TITLE")) << "an empty title removes the item";
    EXPECT_EQ(items["LYRICS"].toString(), "new lyrics") << "lyrics are written like every text item";
    EXPECT_EQ(items["DISCNUMBER"].toString(), "2");
    // False is written as "0" rather than dropped, so reading back can tell it from a missing
    // value.
    EXPECT_EQ(items["COMPILATION"].toString(), "0");
    // Peaks are written with eight decimals: 0.25 becomes "0.25000000".
    EXPECT_EQ(items["REPLAYGAIN_TRACK_PEAK"].toString(), "0.25000000");
    EXPECT_EQ(items["MOOD"].toString(), "kept: neither the table nor the additional metadata names it");
    EXPECT_TRUE(items.contains("SOME BINARY")) << "binary items other than covers are left alone";
    // Neither the winning front cover nor the back cover has a description, so the data starts
    // with the zero byte, followed by four image bytes. The length 5 must be given, because a
    // plain C string would end at that first zero. "AAAA" and its "desc" are gone.
    EXPECT_EQ(items["COVER ART (FRONT)"].binaryData(), TagLib::ByteVector("\0BBBB", 5));
    EXPECT_EQ(items["COVER ART (BACK)"].binaryData(), TagLib::ByteVector("\0BBBB", 5));

    auto d = read(tag);
    EXPECT_EQ(Bool(d, Metadata::kCompilationKey), false);
    EXPECT_EQ(Text(d, Metadata::kLyricsKey), Text_("new lyrics"));

    // Metadata with nothing set must take out the covers and lyrics that the first write left in
    // the tag.
    auto none = NewMetadata();
    ASSERT_TRUE(Trellum::Audio::SetAPETagFromMetadata(*none, &tag, true));
    EXPECT_FALSE(tag.itemListMap().contains("COVER ART (FRONT)"));
    EXPECT_FALSE(tag.itemListMap().contains("COVER ART (BACK)"));
    EXPECT_FALSE(tag.itemListMap().contains("LYRICS"));
}

// Each call gets exactly one null argument and is otherwise valid, so each false can be traced to
// that argument.
TEST(APETagMapping, NullArgumentsGiveFalse) {
    Pictures pictures;
    TagLib::APE::Tag tag;
    EXPECT_FALSE(Trellum::Audio::AddAPETagToDictionary(nullptr, pictures, &tag));
    auto d = NewDictionary();
    EXPECT_FALSE(Trellum::Audio::AddAPETagToDictionary(d, pictures, nullptr));
    EXPECT_FALSE(Trellum::Audio::SetAPETagFromMetadata(*NewMetadata(), nullptr, true));
}
