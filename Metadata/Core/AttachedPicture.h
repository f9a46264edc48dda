#pragma once
// One picture embedded in an audio file's tags: its bytes, type and description, with
// saved values, pending changes and a change state kept for its metadata object.

#include <cstdint>

#include "Utils/CFWrapper.h"

namespace Trellum::Audio {

class Metadata;

class AttachedPicture final {
public:
    // The picture-type numbering of ID3v2 attached-picture frames (shared by FLAC).
    enum Type : std::int32_t {
        Other = 0,
        FileIcon = 1,
        OtherFileIcon = 2,
        FrontCover = 3,
        BackCover = 4,
        LeafletPage = 5,
        Media = 6,
        LeadArtist = 7,
        Artist = 8,
        Conductor = 9,
        Band = 10,
        Composer = 11,
        Lyricist = 12,
        RecordingLocation = 13,
        DuringRecording = 14,
        DuringPerformance = 15,
        MovieScreenCapture = 16,
        ColouredFish = 17,
        Illustration = 18,
        BandLogo = 19,
        PublisherLogo = 20,
    };

    // Where the picture stands in its metadata object's list.
    enum class ChangeState : std::int32_t {
        Saved = 0,    // read from the file or written to it
        Added = 1,    // attached since the last write
        Removed = 2,  // dropped at the next write; hidden from the list getters
    };

    static const CFStringRef kTypeKey;         // "Picture Type": an int number
    static const CFStringRef kDescriptionKey;  // "Picture Description"
    static const CFStringRef kDataKey;         // "Picture Data"

    // Retains data and description; the type is always stored. State Saved.
    explicit AttachedPicture(CFDataRef data = nullptr, Type type = Other, CFStringRef description = nullptr);
    AttachedPicture(const AttachedPicture&) = delete;
    AttachedPicture& operator=(const AttachedPicture&) = delete;

    // A pending change wins over the saved value; a pending removal gives null.
    CFTypeRef GetValue(CFStringRef key) const;
    CFNumberRef GetNumberValue(CFStringRef key) const;
    CFStringRef GetStringValue(CFStringRef key) const;
    CFDataRef GetDataValue(CFStringRef key) const;

    Type GetType() const;  // 0 when missing or not a number
    CFStringRef GetDescription() const;
    CFDataRef GetData() const;

    // Unlike Metadata::SetValue, setting a field to its saved value while no change is
    // pending records a change; setting it once more drops that change again. Callers
    // may rely on this, so it stays.
    void SetValue(CFStringRef key, CFTypeRef value);
    void SetType(Type type);
    void SetDescription(CFStringRef description);
    void SetData(CFDataRef data);

    bool HasUnsavedChanges() const;
    void MergeChangedMetadataIntoMetadata();

    ChangeState GetState() const { return state; }

private:
    friend class Metadata;
    void SetState(ChangeState newState) { state = newState; }
    void RevertUnsavedChanges();

    CFWrapper<CFMutableDictionaryRef> metadata;
    CFWrapper<CFMutableDictionaryRef> changedMetadata;
    ChangeState state;
};

}  // namespace Trellum::Audio
