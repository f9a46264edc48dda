#pragma once
// One picture embedded in an audio file's tags: its bytes, type and description, with
// saved values, pending changes and a change state kept for its metadata object.

#include <cstddef>
#include <cstdint>
#include <memory>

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

    // Whether a picture of `bytes` is built as it is read on this thread (see
    // PictureSizeLimitScope); a handler that knows the size first asks before it builds one.
    static bool WithinSizeLimit(std::size_t bytes);
    // A picture over that limit, kept as its type and description alone with its size noted:
    // its bytes are never built. No data; a write of its metadata object is refused.
    static std::shared_ptr<AttachedPicture> LeftOut(Type type, CFStringRef description, std::size_t bytes);
    // A picture read from `size` bytes: built, or left out over the limit.
    static std::shared_ptr<AttachedPicture> FromBytes(const void* bytes, std::size_t size, Type type,
                                                      CFStringRef description = nullptr);
    // The size of a picture left out so; 0 for any other.
    std::size_t GetLeftOutBytes() const { return leftOutBytes; }

private:
    friend class Metadata;
    void SetState(ChangeState newState) { state = newState; }
    void RevertUnsavedChanges();

    CFWrapper<CFMutableDictionaryRef> metadata;
    CFWrapper<CFMutableDictionaryRef> changedMetadata;
    ChangeState state;
    std::size_t leftOutBytes = 0;
};

// While one lives on a thread, pictures larger than `bytes` read there are left out
// (AttachedPicture::LeftOut): a reader that can take no larger value (the metadata service)
// does not wait for a picture of a hundred megabytes to be built only to refuse it.
class PictureSizeLimitScope final {
public:
    explicit PictureSizeLimitScope(std::size_t bytes);
    ~PictureSizeLimitScope();
    PictureSizeLimitScope(const PictureSizeLimitScope&) = delete;
    PictureSizeLimitScope& operator=(const PictureSizeLimitScope&) = delete;

private:
    std::size_t outer;
};

}  // namespace Trellum::Audio
