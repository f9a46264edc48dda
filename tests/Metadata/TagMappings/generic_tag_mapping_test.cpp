// Generic tag, ID3v1 and audio-property mapping.

#include "tag_mapping_test_support.h"

#include "Metadata/TagMappings/AddAudioPropertiesToDictionary.h"
#include "Metadata/TagMappings/AddID3v1TagToDictionary.h"
#include "Metadata/TagMappings/AddTagToDictionary.h"
#include "Metadata/TagMappings/SetID3v1TagFromMetadata.h"
#include "Metadata/TagMappings/SetTagFromMetadata.h"

#include <gtest/gtest.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/modfile.h>
#include <taglib/tfilestream.h>

#include <cstdlib>

using namespace kw::test;
using Trellum::Audio::Metadata;

namespace {
// Fixtures come from the directory in KW_FIXTURES, or from "fixtures" under the working directory
// if it is unset. The null check matters, as a std::string must not be built from a null pointer.
std::string fixture(const char* name) {
    const char* dir = std::getenv("KW_FIXTURES");
    return std::string(dir ? dir : "fixtures") + "/" + name;
}
}  // namespace

TEST(GenericTagMapping, ReadsYearAsTextAndTrackAsInt) {
    TagLib::ID3v1::Tag tag;
    tag.setTitle("T");
    tag.setAlbum("A");
    tag.setYear(1999);
    tag.setTrack(7);
    auto d = NewDictionary();
    EXPECT_TRUE(Trellum::Audio::AddID3v1TagToDictionary(d, &tag));
    // The tag holds the year as a number, but the dictionary gets it as the text "1999", while the
    // track stays an integer.
    EXPECT_EQ(Text(d, Metadata::kReleaseDateKey), Text_("1999"));
    EXPECT_EQ(Int(d, Metadata::kTrackNumberKey), 7);
    EXPECT_EQ(Text(d, Metadata::kTitleKey), Text_("T"));
    EXPECT_EQ(Text(d, Metadata::kAlbumTitleKey), Text_("A"));
    EXPECT_FALSE(Text(d, Metadata::kArtistKey)) << "an absent field stores nothing";
}

// A later tag overrides only the fields it really has: zero year and track, and fields that
// TagLib 1.13 reports as empty strings, leave what an earlier tag stored.
TEST(GenericTagMapping, LaterTagKeepsEarlierValuesWhereItHasNone) {
    // Both tags go into the same dictionary, and the order of the calls decides which value
    // stands. The second tag has only an artist, so that is the one field replaced.
    auto d = NewDictionary();
    TagLib::ID3v1::Tag first;
    first.setTitle("Earlier");
    first.setArtist("Earlier Artist");
    first.setYear(2000);
    first.setTrack(5);
    Trellum::Audio::AddTagToDictionary(d, &first);
    TagLib::ID3v2::Tag second;
    second.setArtist("Later Artist");
    Trellum::Audio::AddTagToDictionary(d, &second);
    EXPECT_EQ(Text(d, Metadata::kTitleKey), Text_("Earlier"));
    EXPECT_EQ(Text(d, Metadata::kArtistKey), Text_("Later Artist"));
    EXPECT_EQ(Text(d, Metadata::kReleaseDateKey), Text_("2000"));
    EXPECT_EQ(Int(d, Metadata::kTrackNumberKey), 5);
}

TEST(GenericTagMapping, NullArgumentsGiveFalse) {
    TagLib::ID3v1::Tag tag;
    auto d = NewDictionary();
    EXPECT_FALSE(Trellum::Audio::AddTagToDictionary(nullptr, &tag));
    EXPECT_FALSE(Trellum::Audio::AddTagToDictionary(d, nullptr));
    EXPECT_FALSE(Trellum::Audio::AddAudioPropertiesToDictionary(d, nullptr));
    EXPECT_FALSE(Trellum::Audio::SetTagFromMetadata(*NewMetadata(), nullptr));
    // The calls that were given this dictionary and a null source must have left it untouched.
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
}

TEST(GenericTagMapping, AudioPropertiesStoredWhenNonZero) {
    auto d = NewDictionary();
    {
        // The stream is declared before the file that reads from it, so it is destroyed after it.
        // The audio properties belong to the file, so they are used inside this block; the
        // dictionary is checked once both are gone.
        TagLib::FileStream stream(fixture("tone-44k-2ch.flac").c_str(), true);
        TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
        EXPECT_TRUE(Trellum::Audio::AddAudioPropertiesToDictionary(d, f.audioProperties()));
    }
    EXPECT_EQ(Int(d, Metadata::kDurationKey), 2);
    EXPECT_EQ(Int(d, Metadata::kChannelsPerFrameKey), 2);
    EXPECT_EQ(Int(d, Metadata::kSampleRateKey), 44100);
    // This checks only that a bitrate is present, not its value: the optional is true whenever it
    // holds a number, even 0.
    EXPECT_TRUE(Int(d, Metadata::kBitrateKey));

    // A tracker module has no length: no "Duration", the rest still there.
    d = NewDictionary();
    {
        TagLib::FileStream stream(fixture("module.mod").c_str(), true);
        TagLib::Mod::File f(&stream);
        Trellum::Audio::AddAudioPropertiesToDictionary(d, f.audioProperties());
    }
    EXPECT_FALSE(CFDictionaryContainsKey(d, Metadata::kDurationKey));
    EXPECT_EQ(Int(d, Metadata::kChannelsPerFrameKey), 4);

    // Negative values come from damaged headers and cannot be true: none is stored.
    struct Damaged final : TagLib::AudioProperties {
        // The base class needs a read style, but it has no effect here, as the four overrides
        // return fixed values.
        Damaged() : TagLib::AudioProperties(Average) {}
        int length() const override { return -2147483; }
        int bitrate() const override { return -1; }
        int sampleRate() const override { return -44100; }
        int channels() const override { return -2; }
    } damaged;
    d = NewDictionary();
    // True is expected even though nothing gets stored: the result does not tell whether any
    // property was usable, so the count below has to.
    EXPECT_TRUE(Trellum::Audio::AddAudioPropertiesToDictionary(d, &damaged));
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
}

TEST(GenericTagMapping, WriterTakesYearFromDateAndClearsAbsentFields) {
    // The year is taken from the start of the date: "2004-05-01" gives 2004, while "May 2004"
    // starts with no digits and gives 0, the same as having no date.
    const struct {
        const char* date;
        unsigned year;
    } cases[] = {{"2004-05-01", 2004}, {"May 2004", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        auto m = NewMetadata();
        // Without a date an empty wrapper is passed, so the last row covers a release date set to
        // null.
        auto date = c.date ? Str(c.date) : Trellum::CFWrapper<CFStringRef>();
        m->SetReleaseDate(date);
        auto track = IntNumber(12);
        auto total = IntNumber(20);
        m->SetTrackNumber(track);
        m->SetTrackTotal(total);
        auto artist = Str("Ärtist");
        m->SetArtist(artist);

        // The old title and the year 1990 are there to be overwritten. On a blank tag, a year of 0
        // or an empty title would also appear if the writer had skipped those fields.
        TagLib::ID3v2::Tag tag;
        tag.setTitle("stale title");
        tag.setYear(1990);
        EXPECT_TRUE(Trellum::Audio::SetTagFromMetadata(*m, &tag));
        EXPECT_EQ(tag.year(), c.year) << (c.date ? c.date : "(none)");
        EXPECT_EQ(tag.track(), 12u);
        // The raw frame is checked because track() yields just a number: "12/20" would give 12
        // there as well.
        EXPECT_EQ(tag.frameListMap()["TRCK"].front()->toString(), "12") << "the total is not written";
        EXPECT_TRUE(tag.title().isEmpty()) << "an absent title clears the field";
        // Passing true asks for UTF-8, which the literal is compared in. Latin-1 would encode the
        // first letter as one byte instead of two, and the strings would differ.
        EXPECT_EQ(tag.artist().to8Bit(true), "Ärtist");
    }
}

// The ID3v1 writer follows the same rule as the generic one: a field present in the metadata is
// written, and an absent one is cleared, here the old comment.
TEST(GenericTagMapping, ID3v1WriterGoesThroughGenericFields) {
    auto m = NewMetadata();
    auto title = Str("Title");
    m->SetTitle(title);
    TagLib::ID3v1::Tag tag;
    tag.setComment("old");
    EXPECT_TRUE(Trellum::Audio::SetID3v1TagFromMetadata(*m, &tag));
    EXPECT_EQ(tag.title(), "Title");
    EXPECT_TRUE(tag.comment().isEmpty());
}
