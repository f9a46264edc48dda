// The MPEG-4 handler: properties of the first track with their number types, the tag record,
// cover art and free-form items, error records, and writes read back with mutagen.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cmath>
#include <fstream>
#include <variant>

#include "Metadata/MP4Metadata/MP4Metadata.h"
#include "Utils/Logger.h"
#include "platform/log/asl.h"
#include "tests/Metadata/MP4File/mp4_test_support.h"

using kw::test::Mp4Fixture;
using kw::test::ReadWithMutagen;
using kw::test::TempCopy;
using Trellum::CFWrapper;
using Trellum::Audio::AttachedPicture;
using Trellum::Audio::Metadata;
using Trellum::Audio::MP4Metadata;

namespace {

// The caller owns the returned URL. The last argument says that the path is not a directory.
CFURLRef CreateURL(const std::filesystem::path& path) {
    const std::string p = path.string();
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(p.data()),
                                                   static_cast<CFIndex>(p.size()), false);
}

CFStringRef Str(const char* utf8) {
    return CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8);
}

std::string Text(CFStringRef s) { return kw::cf::ToUTF8(s); }

// Reads a file with the handler; the error, when the read fails, lands in `error`.
std::unique_ptr<MP4Metadata> Read(const std::filesystem::path& path, CFErrorRef* error = nullptr) {
    CFWrapper<CFURLRef> url(CreateURL(path));
    auto m = std::make_unique<MP4Metadata>(url);
    // A failed read gives no object at all, so callers can test the pointer alone.
    if (!m->ReadMetadata(error)) return nullptr;
    return m;
}

// An expected value: its storage type and value, a text, a boolean, or absence.
struct Num {
    // The storage type is part of the expectation: a track number kept as 32 bits would fail
    // against I16 even with the right value.
    CFNumberType type;
    double value;
};
// A type of its own, so that a table row can demand that a key is missing.
struct Absent {};
using Expected = std::variant<Num, std::string, bool, Absent>;

// Looks the key up and checks it by the kind of value expected. An ASSERT here leaves only this
// function, so a caller goes on with its next key; the trace adds the key's name to each failure.
void ExpectValue(const Metadata& m, const char* key, const Expected& expected) {
    CFWrapper<CFStringRef> k(Str(key));
    CFTypeRef value = m.GetValue(k);
    SCOPED_TRACE(key);
    if (std::holds_alternative<Absent>(expected)) {
        EXPECT_EQ(value, nullptr);
        return;
    }
    ASSERT_NE(value, nullptr);
    if (auto* n = std::get_if<Num>(&expected)) {
        ASSERT_EQ(CFGetTypeID(value), CFNumberGetTypeID());
        auto number = static_cast<CFNumberRef>(value);
        EXPECT_EQ(CFNumberGetType(number), n->type);
        double d = 0;
        // A double can hold each number used in these tables exactly enough to compare, so one
        // read serves all the storage types.
        CFNumberGetValue(number, kCFNumberFloat64Type, &d);
        // A stored float is compared as a float: 0.988 rounded to a float is not the double 0.988,
        // and a comparison as doubles would fail.
        if (n->type == kCFNumberFloat32Type)
            EXPECT_FLOAT_EQ(static_cast<float>(d), static_cast<float>(n->value));
        else
            EXPECT_DOUBLE_EQ(d, n->value);
    } else if (auto* s = std::get_if<std::string>(&expected)) {
        ASSERT_EQ(CFGetTypeID(value), CFStringGetTypeID());
        EXPECT_EQ(Text(static_cast<CFStringRef>(value)), *s);
    } else {
        // Core Foundation has a single object each for true and false, so comparing pointers is
        // enough, and a number 1 would not pass as true.
        EXPECT_EQ(value, std::get<bool>(expected) ? static_cast<CFTypeRef>(kCFBooleanTrue) : kCFBooleanFalse);
    }
}

constexpr CFNumberType I32 = kCFNumberSInt32Type, I64 = kCFNumberSInt64Type, I8 = kCFNumberSInt8Type,
                       I16 = kCFNumberSInt16Type, F32 = kCFNumberFloat32Type, F64 = kCFNumberFloat64Type;

// Extensions and MIME types are matched without regard to case, and null is answered with false.
// The lists are compared by position, so their order counts too.
TEST(MP4Metadata, ClassQueries) {
    CFWrapper<CFArrayRef> extensions(MP4Metadata::CreateSupportedFileExtensions());
    ASSERT_EQ(CFArrayGetCount(extensions), 2);
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(extensions, 0))), "m4a");
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(extensions, 1))), "mp4");
    CFWrapper<CFArrayRef> types(MP4Metadata::CreateSupportedMIMETypes());
    ASSERT_EQ(CFArrayGetCount(types), 1);
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(types, 0))), "audio/mpeg-4");
    EXPECT_TRUE(MP4Metadata::HandlesFilesWithExtension(CFSTR("M4A")));
    EXPECT_TRUE(MP4Metadata::HandlesFilesWithExtension(CFSTR("mp4")));
    // Only the listed names are taken: m4b and audio/mp4 are refused although they are close to
    // the supported ones.
    EXPECT_FALSE(MP4Metadata::HandlesFilesWithExtension(CFSTR("m4b")));
    EXPECT_FALSE(MP4Metadata::HandlesFilesWithExtension(nullptr));
    EXPECT_TRUE(MP4Metadata::HandlesMIMEType(CFSTR("Audio/MPEG-4")));
    EXPECT_FALSE(MP4Metadata::HandlesMIMEType(CFSTR("audio/mp4")));
    EXPECT_FALSE(MP4Metadata::HandlesMIMEType(nullptr));
}

// A clip and the keys to check in it. Keys that are not listed are not looked at, so a row can be
// limited to the point it makes.
struct PropertyCase {
    const char* file;
    std::vector<std::pair<const char*, Expected>> values;
};

class Properties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(Properties, OfFirstTrack) {
    auto m = Read(Mp4Fixture(GetParam().file));
    ASSERT_TRUE(m);
    for (const auto& [key, expected] : GetParam().values) ExpectValue(*m, key, expected);
}

// Frames divided by the sample rate, about 2.023 seconds, written as a quotient so that it matches
// the double without rounding.
const double kAacSeconds = 89224.0 / 44100.0;

// Bit rates are in thousands of bits per second. For AAC the stated rate is cut to a whole number,
// so 255999 gives 255. For ALAC it is computed from the format: 16 bits times 2 channels times
// 44100 is 1411.2, one channel gives 705.6, and 24 bits at 48000 give 2304. AC-3 has neither of
// the two entries, so its format name and bit rate are absent while the general track values
// remain.
INSTANTIATE_TEST_SUITE_P(
    Clips, Properties,
    ::testing::Values(
        PropertyCase{"aac-2ch.m4a",
                     {{"Format Name", std::string("AAC")},
                      {"Total Frames", Num{I64, 89224}},
                      {"Sample Rate", Num{I32, 44100}},
                      {"Duration", Num{F64, kAacSeconds}},
                      {"Channels Per Frame", Num{I32, 2}},
                      {"Bitrate", Num{I32, 129}},
                      {"Bits per Channel", Absent{}}}},
        // Channels from the decoder configuration: the sample entry of a mono AAC file says 2.
        PropertyCase{"aac-1ch.m4a", {{"Channels Per Frame", Num{I32, 1}}}},
        PropertyCase{"aac-256000.m4a", {{"Bitrate", Num{I32, 256}}}},
        PropertyCase{"aac-255999.m4a", {{"Bitrate", Num{I32, 255}}}},
        PropertyCase{"alac16-2ch.m4a",
                     {{"Format Name", std::string("Apple Lossless")},
                      {"Bits per Channel", Num{I8, 16}},
                      {"Bitrate", Num{F64, 1411.2}},
                      {"Total Frames", Num{I64, 88200}},
                      {"Duration", Num{F64, 2.0}}}},
        PropertyCase{"alac16-1ch.m4a", {{"Channels Per Frame", Num{I32, 1}}, {"Bitrate", Num{F64, 705.6}}}},
        PropertyCase{
            "alac24-2ch.m4a",
            {{"Bits per Channel", Num{I8, 24}}, {"Sample Rate", Num{I32, 48000}}, {"Bitrate", Num{F64, 2304.0}}}},
        // A 27-byte decoder configuration: bits from the sample entry, as a 64-bit number.
        PropertyCase{"alac-short-config.m4a", {{"Bits per Channel", Num{I64, 16}}, {"Bitrate", Num{F64, 1411.2}}}},
        // Both entries: the name of the second, the bit rate of the first.
        PropertyCase{
            "aac-and-alac.m4a",
            {{"Format Name", std::string("AAC")}, {"Bitrate", Num{F64, 1411.2}}, {"Bits per Channel", Num{I8, 16}}}},
        PropertyCase{"ac3-2ch.m4a",
                     {{"Format Name", Absent{}},
                      {"Bitrate", Absent{}},
                      {"Bits per Channel", Absent{}},
                      {"Sample Rate", Num{I32, 48000}},
                      {"Channels Per Frame", Num{I32, 2}},
                      {"Total Frames", Num{I64, 96768}},
                      {"Duration", Num{F64, 2.016}}}},
        // No duration rather than inf or NaN, and no sample rate of 0.
        PropertyCase{"zero-time-scale.m4a",
                     {{"Duration", Absent{}}, {"Sample Rate", Absent{}}, {"Total Frames", Num{I64, 89224}}}}),
    [](const auto& info) {
        // Test names may not contain the dots and hyphens of the file names.
        std::string n = info.param.file;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// Each failing file must produce a full error record, and the same failure must also work without
// a place to put one.
TEST(MP4Metadata, ReadFailures) {
    TempCopy garbage(Mp4Fixture("aac-2ch.m4a"));
    {
        std::ofstream out(garbage.path(), std::ios::binary | std::ios::trunc);
        // 2048 equal letters contain no atom that could be read, and leaving the scope writes them
        // out before the read.
        out << std::string(2048, 'x');
    }
    // Code 0 belongs to a file that does not open as MPEG-4, code 1 to one that opens but whose
    // first track is missing or not sound.
    struct Case {
        std::filesystem::path path;
        CFIndex code;
        const char* name;
    } cases[] = {
        {Mp4Fixture("video-first.mp4"), 1, "video-first.mp4"},  // TagLib alone would take its second track
        {Mp4Fixture("no-tracks.m4a"), 1, "no-tracks.m4a"},
        {garbage.path(), 0, "aac-2ch.m4a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Reset for each case, so that an error left from the case before cannot pass for a new
        // one.
        CFErrorRef error = nullptr;
        EXPECT_FALSE(Read(c.path, &error));
        ASSERT_NE(error, nullptr);
        // The error belongs to the caller, and wrapping it here releases it even when a later
        // ASSERT leaves the test.
        CFWrapper<CFErrorRef> owned(error);
        EXPECT_EQ(Text(CFErrorGetDomain(error)), "org.velmor.Vantrel.ErrorDomain.AudioMetadata");
        EXPECT_EQ(CFErrorGetCode(error), c.code);
        CFWrapper<CFStringRef> description(CFErrorCopyDescription(error));
        CFWrapper<CFStringRef> reason(CFErrorCopyFailureReason(error));
        CFWrapper<CFStringRef> suggestion(CFErrorCopyRecoverySuggestion(error));
        // The message has the file's name and not its path, so the temporary directory of the
        // garbage copy must not show up.
        EXPECT_EQ(Text(description), std::string("The file “") + c.name + "” is not a valid MPEG-4 file.");
        EXPECT_EQ(Text(reason), "Not an MPEG-4 file");
        EXPECT_EQ(Text(suggestion), "The file's extension may not match the file's type.");
        EXPECT_FALSE(Read(c.path)) << "no error out-parameter";
    }

    // A URL without a file-system path fails without an error record.
    CFWrapper<CFURLRef> web(CFURLCreateWithString(kCFAllocatorDefault, CFSTR("http://example.com/a.m4a"), nullptr));
    MP4Metadata m(web);
    CFErrorRef error = nullptr;
    EXPECT_FALSE(m.ReadMetadata(&error));
    EXPECT_EQ(error, nullptr);
}

// Follows one fully tagged clip from its atoms to the handler's keys, with the number type of each
// value.
TEST(MP4Metadata, ReadsTagRecordPicturesAndFreeForms) {
    auto m = Read(Mp4Fixture("tagged.m4a"));
    ASSERT_TRUE(m);
    // A zero means different things here. In the track and disc pairs it marks a half that is not
    // set, so Track Total and Disc Number are absent. For Compilation and BPM it is a value, read
    // as false and 0. Replay gain texts become floats, and a text with no number in it gives no
    // value.
    const std::vector<std::pair<const char*, Expected>> expected = {
        {"Album Title", std::string("Generated Clips")},
        {"Artist", std::string("KW Fixtures")},
        {"Album Artist", std::string("Various")},
        {"Genre", std::string("Electronic")},
        {"Date", std::string("2024-05-01")},
        {"Composer", std::string("Composer Ä")},
        {"Comment", std::string("A comment")},
        {"Title", std::string("Test Tone ♪")},
        {"Track Number", Num{I16, 5}},
        {"Track Total", Absent{}},
        {"Disc Number", Absent{}},
        {"Disc Total", Num{I16, 12}},
        {"Compilation", false},
        {"BPM", Num{I16, 0}},
        {"Lyrics", std::string("la la")},
        {"Title Sort Order", std::string("Tone, Test")},
        {"Album Title Sort Order", std::string("Clips")},
        {"Artist Sort Order", std::string("Fixtures, KW")},
        {"Album Artist Sort Order", std::string("Various, The")},
        {"Composer Sort Order", std::string("Composer")},
        {"Grouping", std::string("Group")},
        {"MusicBrainz Release ID", std::string("0a1b2c3d-album")},
        {"MusicBrainz Recording ID", std::string("4e5f-track")},  // stored with type 0, read as text
        {"Replay Gain Reference Loudness", Num{F32, 89.0}},
        {"Replay Gain Track Gain", Num{F32, -7.5}},
        {"Replay Gain Track Peak", Num{F32, 0.988}},
        {"Replay Gain Album Gain", Absent{}},  // "abc"
        {"Replay Gain Album Peak", Absent{}},  // empty
        {"Rating", Absent{}},
        {"Additional Metadata", Absent{}},
    };
    for (const auto& [key, value] : expected) ExpectValue(*m, key, value);
    auto pictures = m->GetAttachedPictures();
    ASSERT_EQ(pictures.size(), 2u);
    // Cover atoms carry neither a picture type nor a description, so the type is 0 and the
    // description null for both.
    for (const auto& p : pictures) {
        EXPECT_EQ(p->GetType(), 0);
        EXPECT_EQ(p->GetDescription(), nullptr);
    }
    // Four signature bytes and the six letters of the word second.
    EXPECT_EQ(CFDataGetLength(pictures[1]->GetData()), 10);
    EXPECT_FALSE(m->HasUnsavedChanges()) << "read values are saved values";

    // A second atom of the same name, and a numeric genre, which is neither read nor shown as text.
    ExpectValue(*Read(Mp4Fixture("tagged-repeated.m4a")), "Replay Gain Track Gain", Num{F32, -7.5});
    auto numeric = Read(Mp4Fixture("numeric-genre.m4a"));
    ASSERT_TRUE(numeric);
    ExpectValue(*numeric, "Genre", Absent{});
    ExpectValue(*numeric, "Title", std::string("Numeric Genre"));
    ExpectValue(*Read(Mp4Fixture("both-genres.m4a")), "Genre", std::string("Electronic"));
}

// CFNumberCreate reads through the pointer in the size that the type names, so each kind needs a
// variable of its own. Every integer type is stored as 64 bits, whatever was asked for.
void SetNumber(Metadata& m, const char* key, CFNumberType type, double value) {
    CFWrapper<CFStringRef> k(Str(key));
    CFWrapper<CFNumberRef> n;
    if (type == F64) {
        n = CFNumberCreate(kCFAllocatorDefault, type, &value);
    } else if (type == F32) {
        float f = static_cast<float>(value);
        n = CFNumberCreate(kCFAllocatorDefault, type, &f);
    } else {
        SInt64 i = static_cast<SInt64>(value);
        n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &i);
    }
    m.SetValue(k, n);
}

void SetText(Metadata& m, const char* key, const char* value) {
    CFWrapper<CFStringRef> k(Str(key));
    // A null text becomes a null value, which removes the key instead of storing an empty text.
    CFWrapper<CFStringRef> v(value ? Str(value) : nullptr);
    m.SetValue(k, v);
}

// Returns the text of an iTunes free-form item, or a marker when there is none, so that absence
// can be compared like a text. It also checks that the item has one value of type 1; these checks
// must be EXPECT because the function returns a value.
std::string FreeFormText(const nlohmann::json& tags, const char* name) {
    std::string key = std::string("----:com.apple.iTunes:") + name;
    if (!tags.contains(key)) return "<absent>";
    EXPECT_EQ(tags[key].size(), 1u) << name;
    EXPECT_EQ(tags[key][0]["type"], 1) << name;
    return tags[key][0]["text"];
}

// Sets or removes every kind of field, writes, and checks the file twice: with mutagen for the
// atoms and with a new handler for the values. A last write after removing everything shows what
// stays behind.
TEST(MP4Metadata, WriteRoundTrip) {
    TempCopy copy(Mp4Fixture("tagged.m4a"));
    auto m = Read(copy.path());
    ASSERT_TRUE(m);
    // The order must match the atoms array further down, because the two are compared index by
    // index.
    const char* texts[][2] = {
        {"Album Title", "Album é"},
        {"Artist", "Artist"},
        {"Album Artist", "AA"},
        {"Genre", "Rock"},
        {"Date", "1999"},
        {"Composer", "Comp"},
        {"Comment", "Note"},
        {"Title", "Title ♫"},
        {"Lyrics", "Words"},
        {"Title Sort Order", "TSO"},
        {"Album Title Sort Order", "ATSO"},
        {"Artist Sort Order", "ASO"},
        {"Album Artist Sort Order", "AASO"},
        {"Composer Sort Order", "CSO"},
        {"Grouping", "G"},
    };
    for (auto& t : texts) SetText(*m, t[0], t[1]);
    SetNumber(*m, "Track Number", I64, 0);
    // Takes back the 0 set in the line before, so the number ends up absent and only the total is
    // left for the pair.
    m->SetValue(CFSTR("Track Number"), nullptr);
    SetNumber(*m, "Track Total", I64, 12);
    SetNumber(*m, "Disc Number", I64, 2);
    m->SetValue(CFSTR("Disc Total"), nullptr);
    m->SetValue(CFSTR("Compilation"), kCFBooleanTrue);
    SetNumber(*m, "BPM", I64, 120);
    SetText(*m, "MusicBrainz Release ID", nullptr);  // removes the item
    SetText(*m, "MusicBrainz Recording ID", "rec-id");
    SetNumber(*m, "Replay Gain Reference Loudness", F64, 89.0);
    // A whole number stored as a float must still get its sign and two decimals: +3.00 dB.
    SetNumber(*m, "Replay Gain Track Gain", F32, 3);
    SetNumber(*m, "Replay Gain Track Peak", F64, 0.988);
    SetNumber(*m, "Replay Gain Album Gain", F64, -6.5);
    SetNumber(*m, "Replay Gain Album Peak", F64, 1.0);
    // Three pictures over the file's two, and one without data that is skipped.
    m->RemoveAllAttachedPictures();
    for (const char* bytes : {"one", "two", "three"}) {
        // The length comes from strlen, so the closing zero byte is not part of the picture.
        CFWrapper<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes),
                                               static_cast<CFIndex>(std::strlen(bytes))));
        m->AttachPicture(std::make_shared<AttachedPicture>(data, AttachedPicture::FrontCover));
    }
    // A picture with null data must be passed over without failing the write: four are attached
    // and three arrive.
    m->AttachPicture(std::make_shared<AttachedPicture>(nullptr, AttachedPicture::FrontCover));

    CFErrorRef error = nullptr;
    ASSERT_TRUE(m->WriteMetadata(&error));
    EXPECT_EQ(error, nullptr);

    nlohmann::json tags = ReadWithMutagen(copy.path());
    const char* atoms[] = {
        "\xc2\xa9"
        "alb",
        "\xc2\xa9"
        "ART",
        "aART",
        "\xc2\xa9gen",
        "\xc2\xa9"
        "day",
        "\xc2\xa9wrt",
        "\xc2\xa9"
        "cmt",
        "\xc2\xa9nam",
        "\xc2\xa9lyr",
        "sonm",
        "soal",
        "soar",
        "soaa",
        "soco",
        "\xc2\xa9grp"};
    for (std::size_t i = 0; i < std::size(atoms); ++i) EXPECT_EQ(tags[atoms[i]][0], texts[i][1]) << texts[i][0];
    // A pair is written when either half is set, with 0 for the missing one. Here the number is
    // missing, and in the disc pair below it is the total.
    EXPECT_EQ(tags["trkn"][0], nlohmann::json::array({0, 12}));
    EXPECT_EQ(tags["disk"][0], nlohmann::json::array({2, 0}));
    EXPECT_EQ(tags["cpil"], true);
    EXPECT_EQ(tags["tmpo"][0], 120);
    ASSERT_EQ(tags["covr"].size(), 3u);
    // The pictures keep the order in which they were attached: 6f6e65 is one and 7468726565 is
    // three.
    EXPECT_EQ(tags["covr"][0]["hex"], "6f6e65");
    EXPECT_EQ(tags["covr"][2]["hex"], "7468726565");
    // Removing the value removes the item; it does not leave one with an empty text.
    EXPECT_EQ(FreeFormText(tags, "MusicBrainz Album Id"), "<absent>");
    EXPECT_EQ(FreeFormText(tags, "MusicBrainz Track Id"), "rec-id");
    EXPECT_EQ(FreeFormText(tags, "replaygain_reference_loudness"), "89.0 dB");
    EXPECT_EQ(FreeFormText(tags, "replaygain_track_gain"), "+3.00 dB");
    // The value was set as a double but goes through a float: the float nearest to 0.988 is
    // 0.98799998 when printed with eight decimals.
    EXPECT_EQ(FreeFormText(tags, "replaygain_track_peak"), "0.98799998");
    EXPECT_EQ(FreeFormText(tags, "replaygain_album_gain"), "-6.50 dB");
    EXPECT_EQ(FreeFormText(tags, "replaygain_album_peak"), "1.00000000");
    // A successful write turns pending changes into saved ones.
    EXPECT_FALSE(m->HasUnsavedChanges());

    // What we wrote reads back through the handler with the same values.
    auto again = Read(copy.path());
    ASSERT_TRUE(again);
    // The file holds 0 for the number, and a 0 in the pair reads as absent, so the round trip
    // gives back what was set.
    ExpectValue(*again, "Track Number", Absent{});
    ExpectValue(*again, "Track Total", Num{I16, 12});
    ExpectValue(*again, "Disc Number", Num{I16, 2});
    ExpectValue(*again, "Compilation", true);
    ExpectValue(*again, "BPM", Num{I16, 120});
    for (auto& t : texts) ExpectValue(*again, t[0], std::string(t[1]));
    // The eight decimals written are enough to get the same float back.
    ExpectValue(*again, "Replay Gain Track Peak", Num{F32, 0.988});
    ExpectValue(*again, "MusicBrainz Release ID", Absent{});
    EXPECT_EQ(again->GetAttachedPictures().size(), 3u);

    // Everything removed: neither track nor disc writes (0, 0); other fields go.
    m = std::move(again);
    // Tags and pictures are removed by separate calls, and both are needed for an empty result.
    m->RemoveAllMetadata();
    m->RemoveAllAttachedPictures();
    ASSERT_TRUE(m->WriteMetadata(nullptr));
    tags = ReadWithMutagen(copy.path());
    // An all-zero pair stays in the file here, unlike the other atoms, which disappear.
    EXPECT_EQ(tags["trkn"][0], nlohmann::json::array({0, 0}));
    for (const char* gone : {"\xc2\xa9nam", "cpil", "tmpo", "covr", "----:com.apple.iTunes:replaygain_track_gain"})
        EXPECT_FALSE(tags.contains(gone)) << gone;
}

// Replay-gain texts that read as no real number ("nan", "inf") store nothing.
TEST(MP4Metadata, ReplayGainThatIsNoRealNumberIsNotStored) {
    TempCopy copy(Mp4Fixture("tagged.m4a"));
    // The shell passes the script in double quotes, so the Python code itself uses single quotes
    // only. The path arrives as sys.argv[1].
    const std::string script =
        "import sys, mutagen.mp4 as m\n"
        "f = m.MP4(sys.argv[1])\n"
        "f['----:com.apple.iTunes:replaygain_track_gain'] = [m.MP4FreeForm(b'nan dB')]\n"
        "f['----:com.apple.iTunes:replaygain_album_peak'] = [m.MP4FreeForm(b'inf')]\n"
        "f.save()\n";
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + script + "\" '" + copy.path().string() + "'").c_str()), 0);
    auto m = Read(copy.path());
    ASSERT_TRUE(m);
    ExpectValue(*m, "Replay Gain Track Gain", Absent{});
    ExpectValue(*m, "Replay Gain Album Peak", Absent{});
    // An item that the script did not touch is still read, so the two absences come from their
    // texts and not from a failed read.
    ExpectValue(*m, "Replay Gain Reference Loudness", Num{F32, 89.0});
}

// Each replay gain text has a largest length, and a longer one is cut without failing the write.
TEST(MP4Metadata, ReplayGainTextsAreCutToTheirBuffers) {
    TempCopy copy(Mp4Fixture("aac-2ch.m4a"));
    auto m = Read(copy.path());
    ASSERT_TRUE(m);
    SetNumber(*m, "Replay Gain Reference Loudness", F64, -100.0);
    SetNumber(*m, "Replay Gain Track Gain", F64, -100.25);
    SetNumber(*m, "Replay Gain Album Peak", F64, 123.5);
    SetNumber(*m, "Replay Gain Album Gain", F64, 1.5);
    ASSERT_TRUE(m->WriteMetadata(nullptr));
    nlohmann::json tags = ReadWithMutagen(copy.path());
    // The full text -100.0 dB has nine characters and seven are kept, which is exactly enough for
    // 89.0 dB.
    EXPECT_EQ(FreeFormText(tags, "replaygain_reference_loudness"), "-100.0 ");
    // Of the ten characters of -100.25 dB nine are kept.
    EXPECT_EQ(FreeFormText(tags, "replaygain_track_gain"), "-100.25 d");
    // Eight decimals would make 123.50000000 twelve characters long; eleven are kept, so one zero
    // is lost.
    EXPECT_EQ(FreeFormText(tags, "replaygain_album_peak"), "123.5000000");
    EXPECT_EQ(FreeFormText(tags, "replaygain_album_gain"), "+1.50 dB");
}

TEST(MP4Metadata, WriteFailures) {
    // A file that cannot be opened for writing: code 2.
    TempCopy garbage(Mp4Fixture("aac-2ch.m4a"));
    std::filesystem::resize_file(garbage.path(), 100);
    CFWrapper<CFURLRef> url(CreateURL(garbage.path()));
    // Written without a read before it, so the failure comes from opening the file for the write.
    MP4Metadata broken(url);
    CFErrorRef error = nullptr;
    EXPECT_FALSE(broken.WriteMetadata(&error));
    ASSERT_NE(error, nullptr);
    CFWrapper<CFErrorRef> owned(error);
    EXPECT_EQ(CFErrorGetCode(error), 2);

    // A text with a lone surrogate cannot become UTF-8: the write fails and leaves the tags alone.
    const UniChar lone[] = {u'a', 0xD800};
    // 0xD800 is a high surrogate that needs a low one after it, and the text ends there.
    CFWrapper<CFStringRef> bad(CFStringCreateWithCharacters(kCFAllocatorDefault, lone, 2));
    TempCopy copy(Mp4Fixture("tagged.m4a"));
    auto m = Read(copy.path());
    ASSERT_TRUE(m);
    // A valid change next to the bad one: if the write stopped halfway, the new artist would show
    // up in the file.
    SetText(*m, "Artist", "Changed");
    m->SetValue(CFSTR("Title"), bad);
    error = nullptr;
    EXPECT_FALSE(m->WriteMetadata(&error));
    // Unlike the file that cannot be opened, a text that cannot be converted fails without an
    // error record, so a caller must go by the return value.
    EXPECT_EQ(error, nullptr);
    // The changes stay pending after a failure, so the caller can correct the bad value and write
    // again.
    EXPECT_TRUE(m->HasUnsavedChanges());
    nlohmann::json tags = ReadWithMutagen(copy.path());
    EXPECT_EQ(tags["\xc2\xa9"
                   "ART"][0],
              "KW Fixtures");

    // The same in a MusicBrainz id, which is written after the tag record: a failed write
    // changes nothing on disk, neither the record nor the old item.
    m->SetValue(CFSTR("Title"), nullptr);
    m->SetValue(CFSTR("MusicBrainz Release ID"), bad);
    // The title no longer stands in the way, but the changed artist is still pending from before,
    // so this write has something to lose if it is not all or nothing.
    EXPECT_FALSE(m->WriteMetadata(nullptr));
    tags = ReadWithMutagen(copy.path());
    EXPECT_EQ(tags["\xc2\xa9"
                   "ART"][0],
              "KW Fixtures");
    EXPECT_EQ(FreeFormText(tags, "MusicBrainz Album Id"), "0a1b2c3d-album");
}

TEST(MP4Metadata, NumericGenreSurvivesAWriteWithoutGenre) {
    TempCopy copy(Mp4Fixture("numeric-genre.m4a"));
    auto m = Read(copy.path());
    ASSERT_TRUE(m);
    // The genre is not touched: the handler shows none for this file, and writing another field
    // must not take that as a wish to remove it.
    SetText(*m, "Title", "Other");
    ASSERT_TRUE(m->WriteMetadata(nullptr));
    // Kept, though TagLib can only write it back as text.
    EXPECT_EQ(ReadWithMutagen(copy.path())["\xc2\xa9gen"][0], "Disco");
}

}  // namespace

namespace {

// The factory returns the base type, so the dynamic cast shows which handler it chose. The format
// name is there without a separate read by the test.
TEST(MP4Metadata, ChosenByTheFactory) {
    CFWrapper<CFURLRef> url(CreateURL(Mp4Fixture("alac16-2ch.m4a")));
    Metadata::unique_ptr m = Metadata::CreateMetadataForURL(url);
    ASSERT_TRUE(m);
    EXPECT_NE(dynamic_cast<MP4Metadata*>(m.get()), nullptr);
    EXPECT_EQ(Text(m->GetFormatName()), "Apple Lossless");
}

// The log lines of the write path, at the levels they are written with; none at the default level.
TEST(MP4Metadata, WriteLogLines) {
    TempCopy copy(Mp4Fixture("aac-2ch.m4a"));
    auto m = Read(copy.path());
    ASSERT_TRUE(m);
    const UniChar lone[] = {0xDC00};
    // A single low surrogate: a text with no part that can be converted.
    CFWrapper<CFStringRef> bad(CFStringCreateWithCharacters(kCFAllocatorDefault, lone, 1));
    // Compares level, message, facility and function of a record. The function name is searched
    // for and not compared whole, as it may come with its signature. An ASSERT in here leaves only
    // the lambda.
    auto expectRecord = [](const kw::asl::Record& r, int level, const char* message) {
        EXPECT_EQ(r.level, level);
        EXPECT_EQ(r.message, message);
        ASSERT_NE(r.get("Facility"), nullptr);
        EXPECT_EQ(*r.get("Facility"), "org.velmor.Vantrel.AudioMetadata.MP4");
        ASSERT_NE(r.get("Function"), nullptr);
        EXPECT_NE(r.get("Function")->find("MP4Metadata::_WriteMetadata"), std::string::npos);
    };
    // The level is shared by the whole process, so each change below is undone as soon as the
    // write returns.
    const std::int32_t saved = Trellum::Logger::currentLogLevel;

    // Converting this double to a float loses digits. CFNumberGetValue reports that with false but
    // still delivers the nearest float, so the write goes on and just logs it.
    SetNumber(*m, "Replay Gain Track Peak", F64, 0.988);  // not exactly a float
    {
        // Each block has a capture of its own, so the records of one write are not counted with
        // those of another.
        kw::asl::Capture capture;
        Trellum::Logger::currentLogLevel = 6;
        EXPECT_TRUE(m->WriteMetadata(nullptr));
        Trellum::Logger::currentLogLevel = saved;
        ASSERT_EQ(capture.records().size(), 1u);
        expectRecord(capture.records()[0], 6, "CFNumberGetValue returned an approximation");
    }
    m->SetValue(CFSTR("MusicBrainz Recording ID"), bad);
    {
        kw::asl::Capture capture;
        EXPECT_FALSE(m->WriteMetadata(nullptr));
        EXPECT_TRUE(capture.records().empty()) << "level 4 is above the default level";
        Trellum::Logger::currentLogLevel = 6;
        // The failed write left the bad id pending, so the same failure can be repeated with
        // logging turned up. Exactly one record is expected, so the approximation message of the
        // first write must not appear again.
        EXPECT_FALSE(m->WriteMetadata(nullptr));
        Trellum::Logger::currentLogLevel = saved;
        ASSERT_EQ(capture.records().size(), 1u);
        expectRecord(capture.records()[0], 4, "CFStringGetCString() failed");
    }
}

}  // namespace
