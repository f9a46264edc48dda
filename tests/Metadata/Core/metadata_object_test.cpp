/*
 * Tests how a metadata object keeps saved values apart from pending changes. TestMetadata gives
 * access to both sides: Saved stores a value as if it came from a file, and Pending shows what is
 * recorded for a key but not yet written. Setters record a difference, getters let a pending value
 * cover the saved one, and a write, a read or a revert then settles or drops what is pending. A
 * removal is pending as kCFNull, while a null from Pending means no change at all.
 */
#include "Utils/CFWrapper.h"
#include "test_metadata.h"

using Trellum::CFWrapper;
namespace {

using Trellum::Audio::Metadata;
using MetadataObject = LiveObjectTest;

// Gives EXPECT_EQ something to print for every value. Null and objects of another type become
// marker texts, so a wrong value ends in a readable mismatch and is never cast to a string it is
// not.
std::string Text(CFTypeRef s) {
    if (!s) return "<null>";
    if (CFGetTypeID(s) != CFStringGetTypeID()) return "<not text>";
    return kw::cf::ToUTF8(static_cast<CFStringRef>(s));
}

TEST_F(MetadataObject, KeysHaveTheirExactTextsAndGroups) {
    EXPECT_EQ(Text(Metadata::kBitsPerChannelKey), "Bits per Channel");
    EXPECT_EQ(Text(Metadata::kChannelsPerFrameKey), "Channels Per Frame");
    EXPECT_EQ(Text(Metadata::kReleaseDateKey), "Date");
    EXPECT_EQ(Text(Metadata::kAlbumTitleKey), "Album Title");
    EXPECT_EQ(Text(Metadata::kReferenceLoudnessKey), "Replay Gain Reference Loudness");
    EXPECT_EQ(Text(Metadata::ErrorDomain), "org.velmor.Vantrel.ErrorDomain.AudioMetadata");

    // Which keys each group removes: set every key, remove one group, count what is pending.
    const struct {
        // The group as RemoveMetadata takes it.
        unsigned group;
        // How many of the 39 keys must be marked for removal afterwards. The single groups add up
        // to kGroupAll: 20 + 5 + 1 + 1 + 5 = 32.
        int keys;
    } groups[] = {{Metadata::kGroupBasic, 20},     {Metadata::kGroupSortOrders, 5}, {Metadata::kGroupGrouping, 1},
                  {Metadata::kGroupAdditional, 1}, {Metadata::kGroupReplayGain, 5}, {Metadata::kGroupAll, 32}};
    const CFStringRef all[] = {Metadata::kFormatNameKey,
                               Metadata::kTotalFramesKey,
                               Metadata::kChannelsPerFrameKey,
                               Metadata::kBitsPerChannelKey,
                               Metadata::kSampleRateKey,
                               Metadata::kDurationKey,
                               Metadata::kBitrateKey,
                               Metadata::kTitleKey,
                               Metadata::kAlbumTitleKey,
                               Metadata::kArtistKey,
                               Metadata::kAlbumArtistKey,
                               Metadata::kGenreKey,
                               Metadata::kComposerKey,
                               Metadata::kReleaseDateKey,
                               Metadata::kCompilationKey,
                               Metadata::kTrackNumberKey,
                               Metadata::kTrackTotalKey,
                               Metadata::kDiscNumberKey,
                               Metadata::kDiscTotalKey,
                               Metadata::kLyricsKey,
                               Metadata::kBPMKey,
                               Metadata::kRatingKey,
                               Metadata::kCommentKey,
                               Metadata::kISRCKey,
                               Metadata::kMCNKey,
                               Metadata::kMusicBrainzReleaseIDKey,
                               Metadata::kMusicBrainzRecordingIDKey,
                               Metadata::kTitleSortOrderKey,
                               Metadata::kAlbumTitleSortOrderKey,
                               Metadata::kArtistSortOrderKey,
                               Metadata::kAlbumArtistSortOrderKey,
                               Metadata::kComposerSortOrderKey,
                               Metadata::kGroupingKey,
                               Metadata::kAdditionalMetadataKey,
                               Metadata::kReferenceLoudnessKey,
                               Metadata::kTrackGainKey,
                               Metadata::kTrackPeakKey,
                               Metadata::kAlbumGainKey,
                               Metadata::kAlbumPeakKey};
    // Seven audio property keys, from the format name to the bitrate, and the 32 that the groups
    // cover. A key added here or taken out fails the build until the counts above are looked at
    // again.
    static_assert(std::size(all) == 39);
    for (const auto& g : groups) {
        // A new object for each group, because marks left by the group before would be counted
        // again.
        TestMetadata m;
        // Every key needs a saved value first: removing a key that has none leaves nothing
        // pending, and the count would fall short.
        for (CFStringRef key : all) m.Saved(key, CFSTR("v"));
        m.RemoveMetadata(g.group);
        int pending = 0;
        // There is one kCFNull object, so comparing pointers is enough; each match adds 1 to the
        // count.
        for (CFStringRef key : all) pending += m.Pending(key) == kCFNull;
        EXPECT_EQ(pending, g.keys) << g.group;
        EXPECT_TRUE(CFEqual(m.GetFormatName(), CFSTR("v")));  // audio properties are never removed
    }
}

// Pending entries are differences from the saved values, so a title that goes from A to B and back
// to A must end with no entry.
TEST_F(MetadataObject, SetValueKeepsOnlyRealChanges) {
    TestMetadata m;
    m.Saved(Metadata::kTitleKey, CFSTR("A"));
    CFWrapper a(S("A")), b(S("B"));

    m.SetTitle(a);  // equal to the saved value (another object)
    EXPECT_FALSE(m.HasUnsavedChanges());
    m.SetTitle(b);
    EXPECT_TRUE(m.HasUnsavedChanges());
    EXPECT_EQ(Text(m.GetTitle()), "B");
    // Going back to the saved text has to take the pending B out. An A stored as pending would
    // read the same through GetTitle but still count as a change.
    m.SetTitle(a);
    EXPECT_FALSE(m.HasUnsavedChanges());

    m.SetArtist(b);  // an unsaved key: setting it to null drops the addition
    m.SetArtist(nullptr);
    EXPECT_FALSE(m.HasUnsavedChanges());
    EXPECT_EQ(m.Pending(Metadata::kArtistKey), nullptr);

    m.SetTitle(nullptr);  // a saved key: null marks removal
    EXPECT_EQ(m.GetTitle(), nullptr);
    EXPECT_EQ(m.Pending(Metadata::kTitleKey), kCFNull);
    // The removal left the saved A in place under its kCFNull mark, so dropping the mark is enough
    // to bring the title back.
    m.RevertUnsavedChanges();
    EXPECT_EQ(Text(m.GetTitle()), "A");

    m.SetValue(nullptr, a);  // a null key is ignored everywhere
    EXPECT_EQ(m.GetValue(nullptr), nullptr);
    EXPECT_FALSE(m.HasUnsavedChanges());
}

TEST_F(MetadataObject, StoringABorrowedPendingValueBack) {
    TestMetadata m;
    // The wrapper is a temporary: once it is gone, the pending entry is what keeps the string
    // alive, which makes the next line a real test of the order of retain and release.
    m.SetTitle(CFWrapper(S("only pending")));
    m.SetTitle(m.GetTitle());  // the dictionary's own value, retained before the old is released
    EXPECT_EQ(Text(m.GetTitle()), "only pending");
}

// A typed getter looks at the kind of the stored object and answers null on a mismatch, while
// GetValue returns the object whatever it is.
TEST_F(MetadataObject, TypedGettersGiveNullForAnotherKind) {
    TestMetadata m;
    CFWrapper three(N(3));
    CFWrapper dict(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    m.Saved(Metadata::kTitleKey, three);
    m.Saved(Metadata::kTrackNumberKey, CFSTR("3"));
    m.Saved(Metadata::kCompilationKey, three);  // a number is not a boolean
    m.Saved(Metadata::kAdditionalMetadataKey, dict);
    m.Saved(Metadata::kGenreKey, kCFBooleanTrue);
    EXPECT_EQ(m.GetTitle(), nullptr);
    // The same pointer comes back, so the mismatch hides the number from GetTitle but does not
    // drop it.
    EXPECT_EQ(m.GetValue(Metadata::kTitleKey), three.get());
    EXPECT_EQ(m.GetTrackNumber(), nullptr);
    EXPECT_EQ(m.GetCompilation(), nullptr);
    EXPECT_EQ(m.GetGenre(), nullptr);
    EXPECT_EQ(m.GetAdditionalMetadata(), dict.get());
    // The pending boolean covers the saved number of the wrong kind, and the getter answers again.
    m.SetCompilation(kCFBooleanTrue);
    EXPECT_EQ(m.GetCompilation(), kCFBooleanTrue);
}

// A copy sets each key of the chosen groups to what the source's typed getter returns. A null from
// there acts like any null given to a setter: it marks a saved value for removal and does nothing
// where none is saved.
TEST_F(MetadataObject, CopyMetadataReadsThroughTheTypedGetters) {
    TestMetadata source, target;
    const CFStringRef sortKeys[] = {Metadata::kTitleSortOrderKey, Metadata::kAlbumTitleSortOrderKey,
                                    Metadata::kArtistSortOrderKey, Metadata::kAlbumArtistSortOrderKey,
                                    Metadata::kComposerSortOrderKey};
    // Different values show a copy that mixes up two sort keys; one common value would hide it.
    for (CFStringRef key : sortKeys) source.Saved(key, key);  // each value is its own key's text
    source.Saved(Metadata::kTitleKey, CFSTR("not copied"));
    CFWrapper number(N(1));
    source.Saved(Metadata::kGenreKey, number);  // wrong kind: arrives as null
    target.Saved(Metadata::kGenreKey, CFSTR("Rock"));
    target.Saved(Metadata::kComposerKey, CFSTR("Kept"));

    target.CopyMetadata(source, Metadata::kGroupSortOrders);
    for (CFStringRef key : sortKeys) EXPECT_TRUE(CFEqual(target.GetValue(key), key));
    // The title belongs to the basic group, so copying the sort orders must leave it behind.
    EXPECT_EQ(target.GetTitle(), nullptr);

    target.CopyMetadata(source, Metadata::kGroupBasic);
    EXPECT_EQ(target.Pending(Metadata::kGenreKey), kCFNull);     // wrong kind there: removed here
    EXPECT_EQ(target.Pending(Metadata::kComposerKey), kCFNull);  // missing there, saved here: removed
    EXPECT_EQ(target.Pending(Metadata::kLyricsKey), nullptr);    // missing on both sides: nothing
    EXPECT_EQ(Text(target.GetTitle()), "not copied");
    EXPECT_EQ(target.GetFormatName(), nullptr);
}

// A successful write folds the pending entries into the saved values: New replaces Old, and the
// kCFNull on the genre takes that key out.
TEST_F(MetadataObject, WriteMergesOnlyOnSuccessAndReadDiscardsEverything) {
    TestMetadata m;
    m.Saved(Metadata::kTitleKey, CFSTR("Old"));
    m.Saved(Metadata::kGenreKey, CFSTR("Gone"));
    m.SetTitle(CFSTR("New"));
    m.SetGenre(nullptr);

    m.writeSucceeds = false;
    EXPECT_FALSE(m.WriteMetadata());
    EXPECT_TRUE(m.HasUnsavedChanges());  // kept for a retry
    m.writeSucceeds = true;
    EXPECT_TRUE(m.WriteMetadata());
    EXPECT_FALSE(m.HasUnsavedChanges());
    EXPECT_EQ(Text(m.GetTitle()), "New");
    EXPECT_EQ(m.GetValue(Metadata::kGenreKey), nullptr);

    // A pending value and an added picture, so that the failing read has both to discard besides
    // the saved title.
    m.SetArtist(CFSTR("pending"));
    m.AttachPicture(std::make_shared<Trellum::Audio::AttachedPicture>());
    m.readSucceeds = false;
    m.fileValues = {{Metadata::kFormatNameKey, CFSTR("Partial")}};
    // Reading starts from an empty object: saved values, pending ones and pictures are gone even
    // when the read then fails.
    EXPECT_FALSE(m.ReadMetadata());
    EXPECT_EQ(m.GetArtist(), nullptr);
    EXPECT_EQ(m.GetTitle(), nullptr);
    EXPECT_EQ(m.ListedPictures(), 0u);
    EXPECT_EQ(Text(m.GetFormatName()), "Partial");  // what the failed read stored
}

TEST_F(MetadataObject, URLIsRetainedAndReplaced) {
    CFWrapper a(CFURLCreateWithString(nullptr, CFSTR("file:///a.flac"), nullptr));
    CFWrapper b(CFURLCreateWithString(nullptr, CFSTR("file:///b.flac"), nullptr));
    {
        TestMetadata m;
        EXPECT_EQ(m.GetURL(), nullptr);
        m.SetURL(a);
        m.SetURL(a);
        // One reference is the wrapper's and one the object's. Setting the same URL twice must not
        // add another, which would make this 3.
        EXPECT_EQ(CFGetRetainCount(a), 2);
        m.SetURL(b);
        EXPECT_EQ(CFGetRetainCount(a), 1);
        EXPECT_EQ(m.GetURL(), b.get());
        m.SetURL(nullptr);
        // Checked while m still exists, so it is setting null, and not the destructor, that gave
        // the reference back.
        EXPECT_EQ(CFGetRetainCount(b), 1);
    }
}

}  // namespace
