/*
 * Holds an audio file's tags as saved values, pending changes and a list of pictures, and finds
 * the handler that can read a given file. The factory calls check the URL, walk a registry sorted
 * by priority and return the first matching handler whose read succeeds. Setters record pending
 * changes; a successful write merges them into the saved values, and a revert discards them.
 * Handler code for reads, writes and factory calls runs inside one guard that turns exceptions
 * into an error record. A read clears everything first, so edits worth keeping must be written
 * before it.
 */
#include "Metadata/Core/AudioMetadata.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "Metadata/Core/PendingValues.h"
#include "Utils/CFErrorUtilities.h"
#include "Utils/Logger.h"

namespace Trellum::Audio {

// With constinit the compiler rejects a constant that would need run-time initialisation, so
// static initialisers in other files can use these at any time.
constinit const CFStringRef Metadata::ErrorDomain = CFSTR("org.velmor.Vantrel.ErrorDomain.AudioMetadata");
// The seven keys from here to kBitrateKey describe the audio itself. They have group 0 in kKeys
// and no named setter, so copying or removing tags leaves them alone.
constinit const CFStringRef Metadata::kFormatNameKey = CFSTR("Format Name");
constinit const CFStringRef Metadata::kTotalFramesKey = CFSTR("Total Frames");
constinit const CFStringRef Metadata::kChannelsPerFrameKey = CFSTR("Channels Per Frame");
// The lower-case "per" matters, unlike in the key above: dictionary keys are compared exactly, so
// look-ups should use the constant and not a retyped string.
constinit const CFStringRef Metadata::kBitsPerChannelKey = CFSTR("Bits per Channel");
constinit const CFStringRef Metadata::kSampleRateKey = CFSTR("Sample Rate");
constinit const CFStringRef Metadata::kDurationKey = CFSTR("Duration");
constinit const CFStringRef Metadata::kBitrateKey = CFSTR("Bitrate");
constinit const CFStringRef Metadata::kTitleKey = CFSTR("Title");
constinit const CFStringRef Metadata::kAlbumTitleKey = CFSTR("Album Title");
constinit const CFStringRef Metadata::kArtistKey = CFSTR("Artist");
constinit const CFStringRef Metadata::kAlbumArtistKey = CFSTR("Album Artist");
constinit const CFStringRef Metadata::kGenreKey = CFSTR("Genre");
constinit const CFStringRef Metadata::kComposerKey = CFSTR("Composer");
// The stored string is shorter than the constant's name suggests; a look-up for "Release Date"
// finds nothing.
constinit const CFStringRef Metadata::kReleaseDateKey = CFSTR("Date");
constinit const CFStringRef Metadata::kCompilationKey = CFSTR("Compilation");
constinit const CFStringRef Metadata::kTrackNumberKey = CFSTR("Track Number");
constinit const CFStringRef Metadata::kTrackTotalKey = CFSTR("Track Total");
constinit const CFStringRef Metadata::kDiscNumberKey = CFSTR("Disc Number");
constinit const CFStringRef Metadata::kDiscTotalKey = CFSTR("Disc Total");
constinit const CFStringRef Metadata::kLyricsKey = CFSTR("Lyrics");
constinit const CFStringRef Metadata::kBPMKey = CFSTR("BPM");
constinit const CFStringRef Metadata::kRatingKey = CFSTR("Rating");
constinit const CFStringRef Metadata::kCommentKey = CFSTR("Comment");
constinit const CFStringRef Metadata::kISRCKey = CFSTR("ISRC");
constinit const CFStringRef Metadata::kMCNKey = CFSTR("MCN");
constinit const CFStringRef Metadata::kMusicBrainzReleaseIDKey = CFSTR("MusicBrainz Release ID");
constinit const CFStringRef Metadata::kMusicBrainzRecordingIDKey = CFSTR("MusicBrainz Recording ID");
constinit const CFStringRef Metadata::kTitleSortOrderKey = CFSTR("Title Sort Order");
constinit const CFStringRef Metadata::kAlbumTitleSortOrderKey = CFSTR("Album Title Sort Order");
constinit const CFStringRef Metadata::kArtistSortOrderKey = CFSTR("Artist Sort Order");
constinit const CFStringRef Metadata::kAlbumArtistSortOrderKey = CFSTR("Album Artist Sort Order");
constinit const CFStringRef Metadata::kComposerSortOrderKey = CFSTR("Composer Sort Order");
constinit const CFStringRef Metadata::kGroupingKey = CFSTR("Grouping");
constinit const CFStringRef Metadata::kAdditionalMetadataKey = CFSTR("Additional Metadata");
constinit const CFStringRef Metadata::kReferenceLoudnessKey = CFSTR("Replay Gain Reference Loudness");
constinit const CFStringRef Metadata::kTrackGainKey = CFSTR("Replay Gain Track Gain");
constinit const CFStringRef Metadata::kTrackPeakKey = CFSTR("Replay Gain Track Peak");
constinit const CFStringRef Metadata::kAlbumGainKey = CFSTR("Replay Gain Album Gain");
constinit const CFStringRef Metadata::kAlbumPeakKey = CFSTR("Replay Gain Album Peak");

// Kept in descending priority by AddSubclass. Read it through Registry(), which makes sure the
// built-in handlers have been added first.
std::vector<Metadata::SubclassInfo> Metadata::sRegisteredSubclasses;

namespace {

using Kind = Metadata::ValueKind;
using KeyInfo = Metadata::KeyDescription;

// Every key in table order, with its kind and group (0: neither copied nor removed).
constinit const KeyInfo kKeys[] = {
    {&Metadata::kFormatNameKey, Kind::String, 0},
    {&Metadata::kTotalFramesKey, Kind::Number, 0},
    {&Metadata::kChannelsPerFrameKey, Kind::Number, 0},
    {&Metadata::kBitsPerChannelKey, Kind::Number, 0},
    {&Metadata::kSampleRateKey, Kind::Number, 0},
    {&Metadata::kDurationKey, Kind::Number, 0},
    {&Metadata::kBitrateKey, Kind::Number, 0},
    {&Metadata::kTitleKey, Kind::String, 1},
    {&Metadata::kAlbumTitleKey, Kind::String, 1},
    {&Metadata::kArtistKey, Kind::String, 1},
    {&Metadata::kAlbumArtistKey, Kind::String, 1},
    {&Metadata::kGenreKey, Kind::String, 1},
    {&Metadata::kComposerKey, Kind::String, 1},
    {&Metadata::kReleaseDateKey, Kind::String, 1},
    {&Metadata::kCompilationKey, Kind::Boolean, 1},
    {&Metadata::kTrackNumberKey, Kind::Number, 1},
    {&Metadata::kTrackTotalKey, Kind::Number, 1},
    {&Metadata::kDiscNumberKey, Kind::Number, 1},
    {&Metadata::kDiscTotalKey, Kind::Number, 1},
    {&Metadata::kLyricsKey, Kind::String, 1},
    {&Metadata::kBPMKey, Kind::Number, 1},
    {&Metadata::kRatingKey, Kind::Number, 1},
    {&Metadata::kCommentKey, Kind::String, 1},
    {&Metadata::kISRCKey, Kind::String, 1},
    {&Metadata::kMCNKey, Kind::String, 1},
    {&Metadata::kMusicBrainzReleaseIDKey, Kind::String, 1},
    {&Metadata::kMusicBrainzRecordingIDKey, Kind::String, 1},
    {&Metadata::kTitleSortOrderKey, Kind::String, 2},
    {&Metadata::kAlbumTitleSortOrderKey, Kind::String, 2},
    {&Metadata::kArtistSortOrderKey, Kind::String, 2},
    {&Metadata::kAlbumArtistSortOrderKey, Kind::String, 2},
    {&Metadata::kComposerSortOrderKey, Kind::String, 2},
    {&Metadata::kGroupingKey, Kind::String, 4},
    {&Metadata::kAdditionalMetadataKey, Kind::Dictionary, 8},
    {&Metadata::kReferenceLoudnessKey, Kind::Number, 16},
    {&Metadata::kTrackGainKey, Kind::Number, 16},
    {&Metadata::kTrackPeakKey, Kind::Number, 16},
    {&Metadata::kAlbumGainKey, Kind::Number, 16},
    {&Metadata::kAlbumPeakKey, Kind::Number, 16},
};

// The groups CopyMetadata and RemoveMetadata go through, in this order. Each must equal the group
// number used in kKeys; a new group that is missing here would be ignored even when the caller's
// flags name it.
constexpr unsigned kGroupOrder[] = {Metadata::kGroupBasic, Metadata::kGroupSortOrders, Metadata::kGroupGrouping,
                                    Metadata::kGroupAdditional, Metadata::kGroupReplayGain};

CFMutableDictionaryRef NewDictionary() {
    // The 0 sets no limit on the number of entries. The CFType callbacks retain what is stored, so
    // a caller may release its own reference after setting a value.
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

template <class Ref>
Ref IfKind(CFTypeRef value, CFTypeID type) {
    // Checks the type before the cast: a number stored under a string key comes back as null from
    // GetStringValue, not as a bad CFStringRef.
    return CFGetTypeID(value) == type ? static_cast<Ref>(value) : nullptr;
}

constexpr const char* kFacility = "org.velmor.Vantrel.Metadata";

}  // namespace

// The span points at a constant table that lives as long as the program, so callers may keep it.
std::span<const Metadata::KeyDescription> Metadata::KeyDescriptions() { return kKeys; }

// ---- construction ----------------------------------------------------------------------

Metadata::Metadata() : metadata(NewDictionary()), changedMetadata(NewDictionary()) {}

// The retain gives this object its own reference, so the caller may release theirs. CFRetain does
// not accept null, so a URL is required here.
Metadata::Metadata(CFURLRef newURL) : Metadata() { url = static_cast<CFURLRef>(CFRetain(newURL)); }

Metadata::~Metadata() = default;

void Metadata::SetURL(CFURLRef newURL) {
    // Compares the references, not the URLs' text; setting the object already held changes
    // nothing.
    if (newURL == url.get()) return;
    url = static_cast<CFURLRef>(CFRetain(newURL));
}

// ---- reading and writing ---------------------------------------------------------------

namespace {

// The handlers run TagLib, which throws (for memory above all, when a damaged file states a
// huge size): no exception leaves the library's read, write and factory calls. It becomes the
// call's failure with a POSIX error record, ENOMEM for memory and EIO otherwise.
template <class Body>
auto Guarded(CFErrorRef* error, Body&& body) noexcept -> decltype(body()) {
    // EIO is the answer for anything thrown other than std::bad_alloc.
    int code = EIO;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        code = ENOMEM;
    } catch (...) {
    }
    // An error the handler already recorded before throwing is kept, as it says more than the
    // POSIX code. This reads *error, so callers must set it to null before the call.
    if (error && !*error) *error = CFErrorCreate(kCFAllocatorDefault, kCFErrorDomainPOSIX, code, nullptr);
    // The empty value of the body's return type: false for reads and writes, a null pointer for
    // the factory calls.
    return decltype(body()){};
}

}  // namespace

bool Metadata::ReadMetadata(CFErrorRef* error) {
    return Guarded(error, [&] {
        // Handlers add to the dictionary and the picture list, so without this a second read would
        // list the same pictures twice. It also means that a failed read does not bring the
        // earlier values back.
        ClearAllMetadata();
        return _ReadMetadata(error);
    });
}

bool Metadata::ReadMetadataFromFileDescriptor(int descriptor, CFErrorRef* error) {
    // A negative descriptor is refused before anything is cleared, so the values already held
    // survive this failure.
    if (descriptor < 0) {
        if (error) *error = CFErrorCreate(kCFAllocatorDefault, kCFErrorDomainPOSIX, EBADF, nullptr);
        return false;
    }
    ClearAllMetadata();
    // Handlers pick this up through GetFileDescriptor() while _ReadMetadata runs, so it has to be
    // set before the call.
    fileDescriptor = descriptor;
    const bool read = Guarded(error, [&] { return _ReadMetadata(error); });
    // Guarded lets no exception out, so this line is reached after a failure too. Otherwise a
    // later ReadMetadata would work on a descriptor that the caller may have closed by then.
    fileDescriptor = -1;
    return read;
}

bool Metadata::WriteMetadata(CFErrorRef* error) {
    // Pictures read without their bytes would be written empty.
    if (std::any_of(pictures.begin(), pictures.end(), [](const auto& p) { return p->GetLeftOutBytes() > 0; })) {
        // The check comes before the handler runs, so the file is not touched in this case.
        if (error) *error = CFErrorCreate(kCFAllocatorDefault, kCFErrorDomainPOSIX, EFBIG, nullptr);
        return false;
    }
    const bool written = Guarded(error, [&] { return _WriteMetadata(error); });
    // Merging only after success keeps the pending changes of a failed write, so the caller can
    // try again or revert.
    if (written) MergeChangedMetadataIntoMetadata();
    return written;
}

// Pending changes and attached pictures go too, not just what was read from the file.
void Metadata::ClearAllMetadata() {
    CFDictionaryRemoveAllValues(metadata);
    CFDictionaryRemoveAllValues(changedMetadata);
    pictures.clear();
}

// ---- values ----------------------------------------------------------------------------

CFTypeRef Metadata::GetValue(CFStringRef key) const { return CurrentValue(metadata, changedMetadata, key); }

void Metadata::SetValue(CFStringRef key, CFTypeRef value) {
    // In contrast to a picture's fields, setting the saved value leaves no pending change: with a
    // saved title of "A", setting "B" and then "A" leaves the title unchanged.
    SetPendingValue(metadata, changedMetadata, key, value, SavedValueSet::DropsTheChange);
}

CFStringRef Metadata::GetStringValue(CFStringRef key) const {
    return IfKind<CFStringRef>(GetValue(key), CFStringGetTypeID());
}

CFNumberRef Metadata::GetNumberValue(CFStringRef key) const {
    return IfKind<CFNumberRef>(GetValue(key), CFNumberGetTypeID());
}

CFBooleanRef Metadata::GetBooleanValue(CFStringRef key) const {
    return IfKind<CFBooleanRef>(GetValue(key), CFBooleanGetTypeID());
}

CFDictionaryRef Metadata::GetDictionaryValue(CFStringRef key) const {
    return IfKind<CFDictionaryRef>(GetValue(key), CFDictionaryGetTypeID());
}

// The named getters are typed look-ups through GetValue, so an edit is visible before it is
// written. Nothing is retained for the caller, who must retain a result that has to outlive the
// next change to this object.
CFStringRef Metadata::GetFormatName() const { return GetStringValue(kFormatNameKey); }
CFNumberRef Metadata::GetTotalFrames() const { return GetNumberValue(kTotalFramesKey); }
CFNumberRef Metadata::GetChannelsPerFrame() const { return GetNumberValue(kChannelsPerFrameKey); }
CFNumberRef Metadata::GetBitsPerChannel() const { return GetNumberValue(kBitsPerChannelKey); }
CFNumberRef Metadata::GetSampleRate() const { return GetNumberValue(kSampleRateKey); }
CFNumberRef Metadata::GetDuration() const { return GetNumberValue(kDurationKey); }
CFNumberRef Metadata::GetBitrate() const { return GetNumberValue(kBitrateKey); }
CFStringRef Metadata::GetTitle() const { return GetStringValue(kTitleKey); }
CFStringRef Metadata::GetAlbumTitle() const { return GetStringValue(kAlbumTitleKey); }
CFStringRef Metadata::GetArtist() const { return GetStringValue(kArtistKey); }
CFStringRef Metadata::GetAlbumArtist() const { return GetStringValue(kAlbumArtistKey); }
CFStringRef Metadata::GetGenre() const { return GetStringValue(kGenreKey); }
CFStringRef Metadata::GetComposer() const { return GetStringValue(kComposerKey); }
CFStringRef Metadata::GetReleaseDate() const { return GetStringValue(kReleaseDateKey); }
CFBooleanRef Metadata::GetCompilation() const { return GetBooleanValue(kCompilationKey); }
CFNumberRef Metadata::GetTrackNumber() const { return GetNumberValue(kTrackNumberKey); }
CFNumberRef Metadata::GetTrackTotal() const { return GetNumberValue(kTrackTotalKey); }
CFNumberRef Metadata::GetDiscNumber() const { return GetNumberValue(kDiscNumberKey); }
CFNumberRef Metadata::GetDiscTotal() const { return GetNumberValue(kDiscTotalKey); }
CFStringRef Metadata::GetLyrics() const { return GetStringValue(kLyricsKey); }
CFNumberRef Metadata::GetBPM() const { return GetNumberValue(kBPMKey); }
CFNumberRef Metadata::GetRating() const { return GetNumberValue(kRatingKey); }
CFStringRef Metadata::GetComment() const { return GetStringValue(kCommentKey); }
CFStringRef Metadata::GetISRC() const { return GetStringValue(kISRCKey); }
CFStringRef Metadata::GetMCN() const { return GetStringValue(kMCNKey); }
CFStringRef Metadata::GetMusicBrainzReleaseID() const { return GetStringValue(kMusicBrainzReleaseIDKey); }
CFStringRef Metadata::GetMusicBrainzRecordingID() const { return GetStringValue(kMusicBrainzRecordingIDKey); }
CFStringRef Metadata::GetTitleSortOrder() const { return GetStringValue(kTitleSortOrderKey); }
CFStringRef Metadata::GetAlbumTitleSortOrder() const { return GetStringValue(kAlbumTitleSortOrderKey); }
CFStringRef Metadata::GetArtistSortOrder() const { return GetStringValue(kArtistSortOrderKey); }
CFStringRef Metadata::GetAlbumArtistSortOrder() const { return GetStringValue(kAlbumArtistSortOrderKey); }
CFStringRef Metadata::GetComposerSortOrder() const { return GetStringValue(kComposerSortOrderKey); }
CFStringRef Metadata::GetGrouping() const { return GetStringValue(kGroupingKey); }
CFDictionaryRef Metadata::GetAdditionalMetadata() const { return GetDictionaryValue(kAdditionalMetadataKey); }
CFNumberRef Metadata::GetReplayGainReferenceLoudness() const { return GetNumberValue(kReferenceLoudnessKey); }
CFNumberRef Metadata::GetReplayGainTrackGain() const { return GetNumberValue(kTrackGainKey); }
CFNumberRef Metadata::GetReplayGainTrackPeak() const { return GetNumberValue(kTrackPeakKey); }
CFNumberRef Metadata::GetReplayGainAlbumGain() const { return GetNumberValue(kAlbumGainKey); }
CFNumberRef Metadata::GetReplayGainAlbumPeak() const { return GetNumberValue(kAlbumPeakKey); }

// The named setters only record a pending change under their key; the file changes when
// WriteMetadata runs.
void Metadata::SetTitle(CFStringRef value) { SetValue(kTitleKey, value); }
void Metadata::SetAlbumTitle(CFStringRef value) { SetValue(kAlbumTitleKey, value); }
void Metadata::SetArtist(CFStringRef value) { SetValue(kArtistKey, value); }
void Metadata::SetAlbumArtist(CFStringRef value) { SetValue(kAlbumArtistKey, value); }
void Metadata::SetGenre(CFStringRef value) { SetValue(kGenreKey, value); }
void Metadata::SetComposer(CFStringRef value) { SetValue(kComposerKey, value); }
void Metadata::SetReleaseDate(CFStringRef value) { SetValue(kReleaseDateKey, value); }
void Metadata::SetCompilation(CFBooleanRef value) { SetValue(kCompilationKey, value); }
void Metadata::SetTrackNumber(CFNumberRef value) { SetValue(kTrackNumberKey, value); }
void Metadata::SetTrackTotal(CFNumberRef value) { SetValue(kTrackTotalKey, value); }
void Metadata::SetDiscNumber(CFNumberRef value) { SetValue(kDiscNumberKey, value); }
void Metadata::SetDiscTotal(CFNumberRef value) { SetValue(kDiscTotalKey, value); }
void Metadata::SetLyrics(CFStringRef value) { SetValue(kLyricsKey, value); }
void Metadata::SetBPM(CFNumberRef value) { SetValue(kBPMKey, value); }
void Metadata::SetRating(CFNumberRef value) { SetValue(kRatingKey, value); }
void Metadata::SetComment(CFStringRef value) { SetValue(kCommentKey, value); }
void Metadata::SetISRC(CFStringRef value) { SetValue(kISRCKey, value); }
void Metadata::SetMCN(CFStringRef value) { SetValue(kMCNKey, value); }
void Metadata::SetMusicBrainzReleaseID(CFStringRef value) { SetValue(kMusicBrainzReleaseIDKey, value); }
void Metadata::SetMusicBrainzRecordingID(CFStringRef value) { SetValue(kMusicBrainzRecordingIDKey, value); }
void Metadata::SetTitleSortOrder(CFStringRef value) { SetValue(kTitleSortOrderKey, value); }
void Metadata::SetAlbumTitleSortOrder(CFStringRef value) { SetValue(kAlbumTitleSortOrderKey, value); }
void Metadata::SetArtistSortOrder(CFStringRef value) { SetValue(kArtistSortOrderKey, value); }
void Metadata::SetAlbumArtistSortOrder(CFStringRef value) { SetValue(kAlbumArtistSortOrderKey, value); }
void Metadata::SetComposerSortOrder(CFStringRef value) { SetValue(kComposerSortOrderKey, value); }
void Metadata::SetGrouping(CFStringRef value) { SetValue(kGroupingKey, value); }
void Metadata::SetAdditionalMetadata(CFDictionaryRef value) { SetValue(kAdditionalMetadataKey, value); }
void Metadata::SetReplayGainReferenceLoudness(CFNumberRef value) { SetValue(kReferenceLoudnessKey, value); }
void Metadata::SetReplayGainTrackGain(CFNumberRef value) { SetValue(kTrackGainKey, value); }
void Metadata::SetReplayGainTrackPeak(CFNumberRef value) { SetValue(kTrackPeakKey, value); }
void Metadata::SetReplayGainAlbumGain(CFNumberRef value) { SetValue(kAlbumGainKey, value); }
void Metadata::SetReplayGainAlbumPeak(CFNumberRef value) { SetValue(kAlbumPeakKey, value); }

// ---- change tracking -------------------------------------------------------------------

bool Metadata::HasUnsavedChanges() const {
    // A picture counts as unsaved for either of two reasons: it was attached or removed, or one of
    // its own fields was edited while its state stayed Saved.
    if (CFDictionaryGetCount(changedMetadata) > 0) return true;
    return std::any_of(pictures.begin(), pictures.end(), [](const auto& p) {
        return p->GetState() != AttachedPicture::ChangeState::Saved || p->HasUnsavedChanges();
    });
}

void Metadata::RevertUnsavedChanges() {
    CFDictionaryRemoveAllValues(changedMetadata);
    for (const auto& picture : pictures) {
        // Removed pictures are still in the list until a write succeeds, which is what makes it
        // possible to bring them back here. Pictures in state Added keep that state.
        if (picture->GetState() == AttachedPicture::ChangeState::Removed)
            picture->SetState(AttachedPicture::ChangeState::Saved);
        // Field edits are undone for every picture, whatever its state.
        picture->RevertUnsavedChanges();
    }
}

void Metadata::MergeChangedMetadataIntoMetadata() {
    // Called after a successful write, when the pending values are what the file holds.
    MergePendingValues(metadata, changedMetadata);

    // The list is brought in line with the written file: removed pictures leave it, and the others
    // take over their edits and become Saved. From then on, removing one of them marks it instead
    // of erasing it.
    for (auto it = pictures.begin(); it != pictures.end();) {
        if ((*it)->GetState() == AttachedPicture::ChangeState::Removed) {
            // erase returns the element after the erased one, so the iterator is not advanced in
            // this branch.
            it = pictures.erase(it);
        } else {
            (*it)->MergeChangedMetadataIntoMetadata();
            (*it)->SetState(AttachedPicture::ChangeState::Saved);
            ++it;
        }
    }
}

// Copies the chosen groups as pending changes of this object; nothing is written. The values come
// through the other object's getters, so its unsaved edits are copied as well. With kGroupGrouping
// alone, only the grouping is set.
void Metadata::CopyMetadata(const Metadata& other, unsigned flags) {
    for (unsigned group : kGroupOrder) {
        if (!(flags & group)) continue;
        for (const KeyInfo& info : kKeys) {
            if (info.group != group) continue;
            const CFStringRef key = *info.key;
            CFTypeRef value = nullptr;
            // The typed getter for the key's kind is used, so a value stored with the wrong type
            // is not carried over.
            switch (info.kind) {
            case Kind::String: value = other.GetStringValue(key); break;
            case Kind::Number: value = other.GetNumberValue(key); break;
            case Kind::Boolean: value = other.GetBooleanValue(key); break;
            case Kind::Dictionary: value = other.GetDictionaryValue(key); break;
            }
            SetValue(key, value);
        }
    }
}

// Records a null for each key in the chosen groups, which stands as a removal until the next write
// or revert. Pictures are not affected; they have their own remove calls.
void Metadata::RemoveMetadata(unsigned flags) {
    for (unsigned group : kGroupOrder) {
        if (!(flags & group)) continue;
        for (const KeyInfo& info : kKeys)
            if (info.group == group) SetValue(*info.key, nullptr);
    }
}

// ---- pictures --------------------------------------------------------------------------

std::vector<std::shared_ptr<AttachedPicture>> Metadata::GetAttachedPictures() const {
    // Copies the pointers, not the pictures: editing a returned picture edits this object's own,
    // while adding to or erasing from the returned vector has no effect here.
    std::vector<std::shared_ptr<AttachedPicture>> visible;
    for (const auto& picture : pictures)
        if (picture->GetState() != AttachedPicture::ChangeState::Removed) visible.push_back(picture);
    return visible;
}

std::vector<std::shared_ptr<AttachedPicture>> Metadata::GetAttachedPicturesOfType(AttachedPicture::Type type) const {
    std::vector<std::shared_ptr<AttachedPicture>> visible;
    // GetType sees pending changes, so a picture whose type was just edited is already listed
    // under its new type.
    for (const auto& picture : pictures)
        if (picture->GetState() != AttachedPicture::ChangeState::Removed && picture->GetType() == type)
            visible.push_back(picture);
    return visible;
}

void Metadata::AttachPicture(std::shared_ptr<AttachedPicture> picture) {
    if (!picture) return;
    // Compares pointers, not content, so two separate pictures with the same bytes can both be
    // attached.
    if (std::find(pictures.begin(), pictures.end(), picture) != pictures.end()) {
        // Attaching a picture that was marked for removal cancels the removal. It goes back to
        // Saved, not Added, because the file still holds it.
        if (picture->GetState() == AttachedPicture::ChangeState::Removed)
            picture->SetState(AttachedPicture::ChangeState::Saved);
        return;
    }
    // The state is set before the pointer is moved into the list; after the move, picture is
    // empty.
    picture->SetState(AttachedPicture::ChangeState::Added);
    pictures.push_back(std::move(picture));
}

void Metadata::RemoveAttachedPicture(std::shared_ptr<AttachedPicture> picture) {
    if (!picture) return;
    const auto it = std::find(pictures.begin(), pictures.end(), picture);
    // A picture that belongs to another object, or has already been erased, is ignored.
    if (it == pictures.end()) return;
    if (picture->GetState() == AttachedPicture::ChangeState::Added)
        pictures.erase(it);  // never written: nothing to remove from the file
    else
        picture->SetState(AttachedPicture::ChangeState::Removed);
}

void Metadata::RemoveAttachedPicturesOfType(AttachedPicture::Type type) {
    for (auto it = pictures.begin(); it != pictures.end();) {
        // The type compared is the current one, pending edits included, as in
        // GetAttachedPicturesOfType.
        if ((*it)->GetType() != type) {
            ++it;
        } else if ((*it)->GetState() == AttachedPicture::ChangeState::Added) {
            // Added pictures are erased at once and the rest only marked, as in
            // RemoveAttachedPicture; erase already gives the next position.
            it = pictures.erase(it);
        } else {
            (*it)->SetState(AttachedPicture::ChangeState::Removed);
            ++it;
        }
    }
}

void Metadata::RemoveAllAttachedPictures() {
    // Added pictures were never written: they leave at once, as with
    // RemoveAttachedPicture, so that a revert cannot turn one into a saved picture.
    for (auto it = pictures.begin(); it != pictures.end();) {
        if ((*it)->GetState() == AttachedPicture::ChangeState::Added) {
            it = pictures.erase(it);
        } else {
            (*it)->SetState(AttachedPicture::ChangeState::Removed);
            ++it;
        }
    }
}

void Metadata::CopyAttachedPictures(const Metadata& other) {
    // Taken before this object's pictures are removed: other may be this object.
    const auto sources = other.GetAttachedPictures();
    // The sources hold shared pointers, so pictures erased here stay alive until they have been
    // copied below.
    RemoveAllAttachedPictures();
    // Each copy is a new object, since a picture's state and pending edits belong to one list.
    // Copying an object with one saved picture onto itself leaves two entries: the old one marked
    // Removed and the new one Added.
    for (const auto& source : sources)
        AttachPicture(
            std::make_shared<AttachedPicture>(source->GetData(), source->GetType(), source->GetDescription()));
}

// ---- the registry ----------------------------------------------------------------------

namespace {
// Tells AddSubclass that the call comes from within Registry(). Calling Registry() again at that
// point would wait on a call_once that cannot finish.
bool gRegisteringBuiltIns = false;  // set while the built-in table runs, inside call_once
}  // namespace

void Metadata::AddSubclass(const SubclassInfo& info) {
    // Registration is explicit, in a fixed order: the built-in handlers come first and
    // every later registration (a test's own handler) goes after records of its priority.
    if (!gRegisteringBuiltIns) Registry();
    // Appending and then sorting stably keeps the order of registration among equal priorities:
    // with priorities 10 and 0 present, a new 10 lands between them.
    sRegisteredSubclasses.push_back(info);
    std::stable_sort(sRegisteredSubclasses.begin(), sRegisteredSubclasses.end(),
                     [](const SubclassInfo& a, const SubclassInfo& b) { return a.mPriority > b.mPriority; });
}

// Runs the built-in registration on first use and then returns the list itself, not a copy. Do not
// call AddSubclass while walking it, since growing or sorting the vector upsets the iteration.
const std::vector<Metadata::SubclassInfo>& Metadata::Registry() {
    static std::once_flag once;
    std::call_once(once, [] {
        gRegisteringBuiltIns = true;
        RegisterBuiltInHandlers();
        gRegisteringBuiltIns = false;
    });
    return sRegisteredSubclasses;
}

namespace {
// The first argument selects which of a record's list functions to call, so one loop serves both
// extensions and MIME types. The result follows registry order, belongs to the caller and repeats
// an entry that two handlers both name.
CFArrayRef ConcatenateLists(CFArrayRef (*Metadata::SubclassInfo::*list)(),
                            const std::vector<Metadata::SubclassInfo>& registry) {
    CFMutableArrayRef all = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (const auto& info : registry) {
        CFArrayRef one = (info.*list)();
        if (!one) continue;
        CFArrayAppendArray(all, one, CFRangeMake(0, CFArrayGetCount(one)));
        // Each handler's list is created for this call and must be released here; the joined array
        // has retained the entries by then.
        CFRelease(one);
    }
    return all;
}
}  // namespace

CFArrayRef Metadata::CreateSupportedFileExtensions() {
    return ConcatenateLists(&SubclassInfo::mCreateSupportedFileExtensions, Registry());
}

CFArrayRef Metadata::CreateSupportedMIMETypes() {
    return ConcatenateLists(&SubclassInfo::mCreateSupportedMIMETypes, Registry());
}

bool Metadata::HandlesFilesWithExtension(CFStringRef extension) {
    // Null is answered here, so handlers do not have to expect it.
    if (!extension) return false;
    for (const auto& info : Registry())
        if (info.mHandlesFilesWithExtension(extension)) return true;
    return false;
}

bool Metadata::HandlesMIMEType(CFStringRef mimeType) {
    if (!mimeType) return false;
    for (const auto& info : Registry())
        if (info.mHandlesMIMEType(mimeType)) return true;
    return false;
}

Metadata::unique_ptr Metadata::CreateMetadataForURL(CFURLRef url, CFErrorRef* error) {
    // The -1 means that there is no open descriptor and the file is reached through its URL.
    return Guarded(error, [&] { return CreateMetadata(url, -1, error); });
}

Metadata::unique_ptr Metadata::CreateMetadataForFileDescriptor(int descriptor, CFURLRef url, CFErrorRef* error) {
    // Returns null without recording an error, unlike ReadMetadataFromFileDescriptor, which
    // reports EBADF.
    if (descriptor < 0) return nullptr;
    return Guarded(error, [&] { return CreateMetadata(url, descriptor, error); });
}

Metadata::unique_ptr Metadata::CreateMetadataForURLWithCodecName(CFURLRef url, const char* codecName,
                                                                 CFErrorRef* error) {
    return Guarded(error, [&] { return CreateMetadataWithCodecName(url, -1, codecName, error); });
}

Metadata::unique_ptr Metadata::CreateMetadataForFileDescriptorWithCodecName(int descriptor, CFURLRef url,
                                                                            const char* codecName, CFErrorRef* error) {
    if (descriptor < 0) return nullptr;
    return Guarded(error, [&] { return CreateMetadataWithCodecName(url, descriptor, codecName, error); });
}

Metadata::unique_ptr Metadata::CreateMetadata(CFURLRef url, int descriptor, CFErrorRef* error) {
    // A null result does not always come with an error: a null URL, a scheme other than file, a
    // missing extension and a type without a handler all return null alone.
    if (!url) return nullptr;

    CFWrapper<CFStringRef> scheme(CFURLCopyScheme(url));
    if (!scheme) {
        if (error) *error = CFErrorCreate(kCFAllocatorDefault, kCFErrorDomainPOSIX, 22 /* EINVAL */, nullptr);
        return nullptr;
    }
    // Schemes are compared without regard to case, so "FILE" passes as well.
    if (CFStringCompare(scheme, CFSTR("file"), kCFCompareCaseInsensitive) != kCFCompareEqualTo) return nullptr;

    // An open descriptor is the file: whether its path still exists does not matter.
    SInt32 status = 0;
    CFWrapper<CFBooleanRef> exists =
        descriptor >= 0 ? CFWrapper<CFBooleanRef>(kCFBooleanTrue, false)
                        : CFWrapper<CFBooleanRef>(static_cast<CFBooleanRef>(
                              CFURLCreatePropertyFromResource(kCFAllocatorDefault, url, kCFURLFileExists, &status)));
    // Null means that the question itself failed, which is logged with its status; a file that
    // does not exist gives a false value and is handled below.
    if (!exists) {
        Logger::Write(Logger::warning, kFacility,
                      [&](std::ostream& s) { s << "CFURLCreatePropertyFromResource failed: " << status; });
        return nullptr;
    }
    if (!CFBooleanGetValue(exists)) {
        Logger::Write(Logger::warning, kFacility, [](std::ostream& s) { s << "The requested URL doesn't exist"; });
        if (error) {
            CFWrapper<CFStringRef> description(CFCopyLocalizedString(CFSTR("The file “%@” does not exist."), ""));
            CFWrapper<CFStringRef> failureReason(CFCopyLocalizedString(CFSTR("File not found"), ""));
            CFWrapper<CFStringRef> recoverySuggestion(
                CFCopyLocalizedString(CFSTR("The file may exist on removable media or may have been deleted."), ""));
            *error = CreateErrorForURL(ErrorDomain, 2, description, url, failureReason, recoverySuggestion);
        }
        return nullptr;
    }

    // The handler is chosen by the extension alone, also when a descriptor is given, so the URL
    // needs a meaningful name even then.
    CFWrapper<CFStringRef> extension(CFURLCopyPathExtension(url));
    if (!extension) return nullptr;

    // Remembers that a handler has already tried and failed, so that an error found in *error can
    // be recognised as that handler's.
    bool failedBefore = false;
    // Several handlers may accept one extension; they are tried in priority order until one can
    // read the file.
    for (const auto& info : Registry()) {
        if (!info.mHandlesFilesWithExtension(extension)) continue;
        unique_ptr metadata = info.mCreateMetadata(url);
        // A factory that returns null does not count as a failed read, so an earlier handler's
        // error is left in place.
        if (!metadata) continue;
        // Only the last failure's error is reported.
        if (failedBefore && error && *error) {
            // The old error is released and nulled before the next attempt. Otherwise it would
            // leak when overwritten, or keep Guarded from storing the new one, and a later success
            // would return with a stale error.
            CFRelease(*error);
            *error = nullptr;
        }
        // The read happens before the object is handed out, so a caller receives only metadata
        // that was read successfully.
        if (descriptor >= 0 ? metadata->ReadMetadataFromFileDescriptor(descriptor, error)
                            : metadata->ReadMetadata(error))
            return metadata;
        failedBefore = true;
    }
    return nullptr;
}

Metadata::unique_ptr Metadata::CreateMetadataWithCodecName(CFURLRef url, int descriptor, const char* codecName,
                                                           CFErrorRef* error) {
    if (!codecName) return nullptr;
    // Both paths below read through this, so the choice between descriptor and URL is made in one
    // place.
    const auto read = [&](Metadata& metadata) {
        return descriptor >= 0 ? metadata.ReadMetadataFromFileDescriptor(descriptor, error)
                               : metadata.ReadMetadata(error);
    };
    // This name goes straight to the Ogg Vorbis handler, whatever the file's extension. The
    // comparison is case-sensitive: "ogg" is not recognised.
    if (std::strcmp(codecName, "OGG") == 0) {
        unique_ptr metadata = CreateOggVorbisMetadata(url);
        if (!metadata || !read(*metadata)) return nullptr;
        return metadata;
    }
    // These names pick the handler by the file's extension, then read it once more with
    // the caller's error.
    static const char* const kByExtension[] = {"WAV",  "MP1",  "MP2", "MP3", "AIFF", "CA",  "AC3",
                                               "ALAC", "MOD",  "IT",  "XM",  "S3M",  "WV",  "APE",
                                               "AAC",  "FLAC", "MPC", "SPX", "TTA",  "OPUS"};
    const bool byExtension = std::any_of(std::begin(kByExtension), std::end(kByExtension),
                                         [&](const char* name) { return std::strcmp(codecName, name) == 0; });
    if (!byExtension)  // "MTM", "MO3", "MF" and unknown names
        return nullptr;
    // Passing null for the error means that a failure in this first pass returns null with nothing
    // recorded; only the second read below can report one.
    unique_ptr metadata = CreateMetadata(url, descriptor, nullptr);
    // Reading the same object again is harmless because both read calls clear it first, so
    // pictures are not listed twice.
    if (!metadata || !read(*metadata)) return nullptr;
    return metadata;
}

}  // namespace Trellum::Audio
