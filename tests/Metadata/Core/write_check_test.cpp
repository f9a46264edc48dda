// The check a written file must pass before it replaces the original: what it lets through
// (what a tag family may respell or cannot hold) and what it does not (a lost value, changed
// audio properties, a lost cover).

#include "Metadata/Core/WriteCheck.h"
#include "Utils/CFWrapper.h"
#include "test_metadata.h"

#include <cstring>

using Trellum::CFWrapper;
using Trellum::Audio::AttachedPicture;
using Trellum::Audio::Metadata;
using Trellum::Audio::ReadsBackAsWritten;
using Trellum::Audio::TagFamily;

namespace {

using WriteCheck = LiveObjectTest;

// CFNumberCreate copies the number out of the parameter, so its address need not outlive the call.
CFWrapper<CFNumberRef> Double(double value) {
    return CFWrapper<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberDoubleType, &value));
}

// strlen leaves out the closing zero byte, so the data holds the text alone.
CFWrapper<CFDataRef> Bytes(const char* text) {
    return CFWrapper<CFDataRef>(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text), CFIndex(strlen(text))));
}

// Compares one set of written values with seven possible read-backs. The first passes; each of the
// others drops or changes a single value that must survive, so a failure points at one rule.
TEST_F(WriteCheck, ValuesAndPropertiesMustReadBack) {
    CFWrapper<CFStringRef> title(S("Title")), other(S("Other")), rock(S("Rock")), number(S("17"));
    CFWrapper<CFNumberRef> rate(N(44100)), otherRate(N(48000)), bitrate(N(320)), rating(N(300)), three(N(3));
    // With two decimals -6.537 becomes -6.54, which is off by 0.003 and must pass; -6.6 is off by
    // 0.063 and must not.
    CFWrapper<CFNumberRef> gain(Double(-6.537)), rounded(Double(-6.54)), far(Double(-6.6));

    TestMetadata before, written;
    // The sample rate is known from the earlier read and is not among the written values: audio
    // properties are compared with before.
    before.Saved(Metadata::kSampleRateKey, rate);
    written.SetTitle(title);
    // The text 17 is the ID3 genre number of Rock, so a read-back of Rock must count as the same
    // genre.
    written.SetGenre(number);
    // No case reads a rating back, yet the first must pass: 300 does not fit the one-byte rating
    // of ID3v2, so its absence is accepted.
    written.SetRating(rating);
    written.SetTrackNumber(three);
    written.SetReplayGainTrackGain(gain);

    struct Case {
        const char* what;
        std::vector<std::pair<CFStringRef, CFTypeRef>> readBack;
        bool passes;
    };
    // The rows hold bare pointers; the wrappers above keep the objects alive while the table is in
    // use. The first row also has a bit rate that neither before nor written holds, and such an
    // extra value must not fail the check.
    const Case cases[] = {
        {"everything as written",
         {{Metadata::kSampleRateKey, rate.get()},
          {Metadata::kTitleKey, title.get()},
          {Metadata::kGenreKey, rock.get()},
          {Metadata::kTrackNumberKey, three.get()},
          {Metadata::kTrackGainKey, rounded.get()},
          {Metadata::kBitrateKey, bitrate.get()}},
         true},
        {"title lost",
         {{Metadata::kSampleRateKey, rate.get()},
          {Metadata::kGenreKey, rock.get()},
          {Metadata::kTrackNumberKey, three.get()},
          {Metadata::kTrackGainKey, rounded.get()}},
         false},
        {"another title",
         {{Metadata::kSampleRateKey, rate.get()},
          {Metadata::kTitleKey, other.get()},
          {Metadata::kGenreKey, rock.get()},
          {Metadata::kTrackNumberKey, three.get()},
          {Metadata::kTrackGainKey, rounded.get()}},
         false},
        {"genre lost",
         {{Metadata::kSampleRateKey, rate.get()},
          {Metadata::kTitleKey, title.get()},
          {Metadata::kTrackNumberKey, three.get()},
          {Metadata::kTrackGainKey, rounded.get()}},
         false},
        {"sample rate changed",
         {{Metadata::kSampleRateKey, otherRate.get()},
          {Metadata::kTitleKey, title.get()},
          {Metadata::kGenreKey, rock.get()},
          {Metadata::kTrackNumberKey, three.get()},
          {Metadata::kTrackGainKey, rounded.get()}},
         false},
        {"gain beyond its text's precision",
         {{Metadata::kSampleRateKey, rate.get()},
          {Metadata::kTitleKey, title.get()},
          {Metadata::kGenreKey, rock.get()},
          {Metadata::kTrackNumberKey, three.get()},
          {Metadata::kTrackGainKey, far.get()}},
         false},
        {"track number lost",
         {{Metadata::kSampleRateKey, rate.get()},
          {Metadata::kTitleKey, title.get()},
          {Metadata::kGenreKey, rock.get()},
          {Metadata::kTrackGainKey, rounded.get()}},
         false},
    };
    for (const auto& c : cases) {
        // A new object for each case, since values saved for the previous one would otherwise stay
        // and hide a loss.
        TestMetadata readBack;
        for (const auto& [key, value] : c.readBack) readBack.Saved(key, value);
        EXPECT_EQ(ReadsBackAsWritten(written, before, readBack, TagFamily::ID3v2), c.passes) << c.what;
    }
}

// Pictures: each family keeps what its writer keeps. APE tags hold the last front and back
// cover only; ID3v2 and Vorbis comments skip bytes that are no image.
TEST_F(WriteCheck, PicturesTheFamilyKeepsMustReadBack) {
    CFWrapper<CFDataRef> a(Bytes("first")), b(Bytes("second")), junk(Bytes("no image"));
    TestMetadata before, written;
    written.AttachPicture(std::make_shared<AttachedPicture>(a, AttachedPicture::FrontCover));
    written.AttachPicture(std::make_shared<AttachedPicture>(b, AttachedPicture::FrontCover));
    written.AttachPicture(std::make_shared<AttachedPicture>(junk, AttachedPicture::Other));

    TestMetadata lastFront;
    // Holds what an APE tag would have kept, the later of the two front covers. For MPEG-4 the
    // same read-back is two pictures short.
    lastFront.SavedPicture(std::make_shared<AttachedPicture>(b, AttachedPicture::FrontCover));
    EXPECT_TRUE(ReadsBackAsWritten(written, before, lastFront, TagFamily::APE));
    EXPECT_FALSE(ReadsBackAsWritten(written, before, lastFront, TagFamily::MP4)) << "MPEG-4 keeps every picture";
    TestMetadata none;
    // APE may drop the first cover and the Other picture, but the last front cover has to be
    // there.
    EXPECT_FALSE(ReadsBackAsWritten(written, before, none, TagFamily::APE));
    // Neither "first" nor "second" is an image: an ID3v2 tag keeps none of the three.
    EXPECT_TRUE(ReadsBackAsWritten(written, before, none, TagFamily::ID3v2));
}

}  // namespace
