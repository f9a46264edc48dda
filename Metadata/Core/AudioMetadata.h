#pragma once
// The tags and audio properties of one audio file: saved values, pending changes, the
// attached pictures, and the registry of format handlers with the factories that pick
// one for a URL.

#include <memory>
#include <span>
#include <vector>

#include "Metadata/Core/AttachedPicture.h"
#include "Utils/CFWrapper.h"

namespace Trellum::Audio {

class Metadata {
public:
    using unique_ptr = std::unique_ptr<Metadata>;

    // One registry record per format handler class.
    struct SubclassInfo {
        CFArrayRef (*mCreateSupportedFileExtensions)();
        CFArrayRef (*mCreateSupportedMIMETypes)();
        bool (*mHandlesFilesWithExtension)(CFStringRef);
        bool (*mHandlesMIMEType)(CFStringRef);
        unique_ptr (*mCreateMetadata)(CFURLRef);
        int mPriority;  // higher comes first
    };

    // ---- the registry and the factories --------------------------------------------
    // Registers handler class X (its static CreateSupportedFileExtensions,
    // CreateSupportedMIMETypes, HandlesFilesWithExtension, HandlesMIMEType and
    // CreateMetadata). Higher priorities come first; equal ones keep registration order.
    // The built-in handlers are registered first, in their fixed order.
    template <class X>
    static void RegisterSubclass(int priority = 0) {
        AddSubclass(SubclassInfo{X::CreateSupportedFileExtensions, X::CreateSupportedMIMETypes,
                                 X::HandlesFilesWithExtension, X::HandlesMIMEType, X::CreateMetadata, priority});
    }

    // New arrays (the caller releases them): every record's list in registry order,
    // duplicates kept.
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);

    // A read metadata object for the file, chosen by extension (the first handler whose
    // read succeeds), or null; error (may be null) receives the reason when there is one.
    static unique_ptr CreateMetadataForURL(CFURLRef url, CFErrorRef* error = nullptr);
    static unique_ptr CreateMetadataForURLWithCodecName(CFURLRef url, const char* codecName,
                                                        CFErrorRef* error = nullptr);
    // The same for a file the caller has opened: the handler is still chosen by the URL's
    // extension (the URL also names the file in error records), but every read goes through
    // `descriptor`, never through the path, so a file swapped in after the caller checked its
    // descriptor is never opened. The descriptor stays the caller's: it is neither closed nor
    // kept, and its file offset is not relied on.
    static unique_ptr CreateMetadataForFileDescriptor(int descriptor, CFURLRef url, CFErrorRef* error = nullptr);
    static unique_ptr CreateMetadataForFileDescriptorWithCodecName(int descriptor, CFURLRef url, const char* codecName,
                                                                   CFErrorRef* error = nullptr);

    // ---- keys --------------------------------------------------------------------------
    enum class ValueKind { String, Number, Boolean, Dictionary };
    struct KeyDescription {
        const CFStringRef* key;
        ValueKind kind;
        unsigned group;  // 0 for the format name and the audio properties
    };
    // Every key in table order, with the kind of its value and its group.
    static std::span<const KeyDescription> KeyDescriptions();

    static const CFStringRef ErrorDomain;  // "org.velmor.Vantrel.ErrorDomain.AudioMetadata"

    static const CFStringRef kFormatNameKey;              // "Format Name"
    static const CFStringRef kTotalFramesKey;             // "Total Frames"
    static const CFStringRef kChannelsPerFrameKey;        // "Channels Per Frame"
    static const CFStringRef kBitsPerChannelKey;          // "Bits per Channel"
    static const CFStringRef kSampleRateKey;              // "Sample Rate"
    static const CFStringRef kDurationKey;                // "Duration"
    static const CFStringRef kBitrateKey;                 // "Bitrate"
    static const CFStringRef kTitleKey;                   // "Title"
    static const CFStringRef kAlbumTitleKey;              // "Album Title"
    static const CFStringRef kArtistKey;                  // "Artist"
    static const CFStringRef kAlbumArtistKey;             // "Album Artist"
    static const CFStringRef kGenreKey;                   // "Genre"
    static const CFStringRef kComposerKey;                // "Composer"
    static const CFStringRef kReleaseDateKey;             // "Date"
    static const CFStringRef kCompilationKey;             // "Compilation"
    static const CFStringRef kTrackNumberKey;             // "Track Number"
    static const CFStringRef kTrackTotalKey;              // "Track Total"
    static const CFStringRef kDiscNumberKey;              // "Disc Number"
    static const CFStringRef kDiscTotalKey;               // "Disc Total"
    static const CFStringRef kLyricsKey;                  // "Lyrics"
    static const CFStringRef kBPMKey;                     // "BPM"
    static const CFStringRef kRatingKey;                  // "Rating"
    static const CFStringRef kCommentKey;                 // "Comment"
    static const CFStringRef kISRCKey;                    // "ISRC"
    static const CFStringRef kMCNKey;                     // "MCN"
    static const CFStringRef kMusicBrainzReleaseIDKey;    // "MusicBrainz Release ID"
    static const CFStringRef kMusicBrainzRecordingIDKey;  // "MusicBrainz Recording ID"
    static const CFStringRef kTitleSortOrderKey;          // "Title Sort Order"
    static const CFStringRef kAlbumTitleSortOrderKey;     // "Album Title Sort Order"
    static const CFStringRef kArtistSortOrderKey;         // "Artist Sort Order"
    static const CFStringRef kAlbumArtistSortOrderKey;    // "Album Artist Sort Order"
    static const CFStringRef kComposerSortOrderKey;       // "Composer Sort Order"
    static const CFStringRef kGroupingKey;                // "Grouping"
    static const CFStringRef kAdditionalMetadataKey;      // "Additional Metadata"
    static const CFStringRef kReferenceLoudnessKey;       // "Replay Gain Reference Loudness"
    static const CFStringRef kTrackGainKey;               // "Replay Gain Track Gain"
    static const CFStringRef kTrackPeakKey;               // "Replay Gain Track Peak"
    static const CFStringRef kAlbumGainKey;               // "Replay Gain Album Gain"
    static const CFStringRef kAlbumPeakKey;               // "Replay Gain Album Peak"

    // Groups of keys for CopyMetadata and RemoveMetadata.
    enum : unsigned {
        kGroupBasic = 1,
        kGroupSortOrders = 2,
        kGroupGrouping = 4,
        kGroupAdditional = 8,
        kGroupReplayGain = 16,
        kGroupAll = 31,
    };

    // ---- construction ------------------------------------------------------------------
    Metadata();
    explicit Metadata(CFURLRef url);  // retains url
    virtual ~Metadata();
    Metadata(const Metadata&) = delete;
    Metadata& operator=(const Metadata&) = delete;

    CFURLRef GetURL() const { return url; }
    void SetURL(CFURLRef newURL);

    // ---- reading and writing -----------------------------------------------------------
    // Discards everything (pending changes and pictures included), then reads the file.
    bool ReadMetadata(CFErrorRef* error = nullptr);
    // The same, reading through an open descriptor of the file instead of its path.
    bool ReadMetadataFromFileDescriptor(int descriptor, CFErrorRef* error = nullptr);
    // Writes; on success the pending changes become the saved values.
    bool WriteMetadata(CFErrorRef* error = nullptr);
    void ClearAllMetadata();

    // ---- values ------------------------------------------------------------------------
    // A pending change wins over the saved value; a pending removal gives null.
    CFTypeRef GetValue(CFStringRef key) const;
    // Records a pending change, or drops it when value equals the saved one; null marks a
    // saved key for removal and drops a pending addition.
    void SetValue(CFStringRef key, CFTypeRef value);
    CFStringRef GetStringValue(CFStringRef key) const;
    CFNumberRef GetNumberValue(CFStringRef key) const;

    CFStringRef GetFormatName() const;
    CFNumberRef GetTotalFrames() const;
    CFNumberRef GetChannelsPerFrame() const;
    CFNumberRef GetBitsPerChannel() const;
    CFNumberRef GetSampleRate() const;
    CFNumberRef GetDuration() const;
    CFNumberRef GetBitrate() const;
    CFStringRef GetTitle() const;
    CFStringRef GetAlbumTitle() const;
    CFStringRef GetArtist() const;
    CFStringRef GetAlbumArtist() const;
    CFStringRef GetGenre() const;
    CFStringRef GetComposer() const;
    CFStringRef GetReleaseDate() const;
    CFBooleanRef GetCompilation() const;
    CFNumberRef GetTrackNumber() const;
    CFNumberRef GetTrackTotal() const;
    CFNumberRef GetDiscNumber() const;
    CFNumberRef GetDiscTotal() const;
    CFStringRef GetLyrics() const;
    CFNumberRef GetBPM() const;
    CFNumberRef GetRating() const;
    CFStringRef GetComment() const;
    CFStringRef GetISRC() const;
    CFStringRef GetMCN() const;
    CFStringRef GetMusicBrainzReleaseID() const;
    CFStringRef GetMusicBrainzRecordingID() const;
    CFStringRef GetTitleSortOrder() const;
    CFStringRef GetAlbumTitleSortOrder() const;
    CFStringRef GetArtistSortOrder() const;
    CFStringRef GetAlbumArtistSortOrder() const;
    CFStringRef GetComposerSortOrder() const;
    CFStringRef GetGrouping() const;
    CFDictionaryRef GetAdditionalMetadata() const;
    CFNumberRef GetReplayGainReferenceLoudness() const;
    CFNumberRef GetReplayGainTrackGain() const;
    CFNumberRef GetReplayGainTrackPeak() const;
    CFNumberRef GetReplayGainAlbumGain() const;
    CFNumberRef GetReplayGainAlbumPeak() const;

    void SetTitle(CFStringRef value);
    void SetAlbumTitle(CFStringRef value);
    void SetArtist(CFStringRef value);
    void SetAlbumArtist(CFStringRef value);
    void SetGenre(CFStringRef value);
    void SetComposer(CFStringRef value);
    void SetReleaseDate(CFStringRef value);
    void SetCompilation(CFBooleanRef value);
    void SetTrackNumber(CFNumberRef value);
    void SetTrackTotal(CFNumberRef value);
    void SetDiscNumber(CFNumberRef value);
    void SetDiscTotal(CFNumberRef value);
    void SetLyrics(CFStringRef value);
    void SetBPM(CFNumberRef value);
    void SetRating(CFNumberRef value);
    void SetComment(CFStringRef value);
    void SetISRC(CFStringRef value);
    void SetMCN(CFStringRef value);
    void SetMusicBrainzReleaseID(CFStringRef value);
    void SetMusicBrainzRecordingID(CFStringRef value);
    void SetTitleSortOrder(CFStringRef value);
    void SetAlbumTitleSortOrder(CFStringRef value);
    void SetArtistSortOrder(CFStringRef value);
    void SetAlbumArtistSortOrder(CFStringRef value);
    void SetComposerSortOrder(CFStringRef value);
    void SetGrouping(CFStringRef value);
    void SetAdditionalMetadata(CFDictionaryRef value);
    void SetReplayGainReferenceLoudness(CFNumberRef value);
    void SetReplayGainTrackGain(CFNumberRef value);
    void SetReplayGainTrackPeak(CFNumberRef value);
    void SetReplayGainAlbumGain(CFNumberRef value);
    void SetReplayGainAlbumPeak(CFNumberRef value);

    // ---- change tracking ---------------------------------------------------------------
    bool HasUnsavedChanges() const;
    // Drops pending changes; Removed pictures return to Saved, Added ones stay listed.
    void RevertUnsavedChanges();
    void MergeChangedMetadataIntoMetadata();
    // For each group in flags (1, 2, 4, 8, 16), each key in table order: SetValue with
    // other's value read through the key's typed getter (a wrong kind arrives as null).
    void CopyMetadata(const Metadata& other, unsigned flags);
    void CopyAllMetadata(const Metadata& other) { CopyMetadata(other, kGroupAll); }
    void RemoveMetadata(unsigned flags);
    void RemoveAllMetadata() { RemoveMetadata(kGroupAll); }

    // ---- pictures ----------------------------------------------------------------------
    // Pictures not in state Removed, in list order.
    std::vector<std::shared_ptr<AttachedPicture>> GetAttachedPictures() const;
    std::vector<std::shared_ptr<AttachedPicture>> GetAttachedPicturesOfType(AttachedPicture::Type type) const;
    // A picture already listed is not added again (a Removed one returns to Saved);
    // otherwise it is appended as Added.
    void AttachPicture(std::shared_ptr<AttachedPicture> picture);
    // An Added picture leaves the list at once; any other becomes Removed.
    void RemoveAttachedPicture(std::shared_ptr<AttachedPicture> picture);
    void RemoveAttachedPicturesOfType(AttachedPicture::Type type);
    void RemoveAllAttachedPictures();
    // Replaces this object's pictures with new ones made from other's visible pictures
    // (values shared, not copied). other may be this object.
    void CopyAttachedPictures(const Metadata& other);

protected:
    // Reads the file named by url into metadata and pictures; through GetFileDescriptor()
    // when that is not -1.
    virtual bool _ReadMetadata(CFErrorRef* error) = 0;
    // Writes the current values (pending changes applied) and pictures to the file.
    virtual bool _WriteMetadata(CFErrorRef* error) = 0;

    // The descriptor a read in progress goes through, or -1 to open the URL's path.
    int GetFileDescriptor() const { return fileDescriptor; }

    CFWrapper<CFURLRef> url;
    CFWrapper<CFMutableDictionaryRef> metadata;         // saved values
    CFWrapper<CFMutableDictionaryRef> changedMetadata;  // pending changes; kCFNull removes
    std::vector<std::shared_ptr<AttachedPicture>> pictures;

private:
    static unique_ptr CreateMetadata(CFURLRef url, int descriptor, CFErrorRef* error);
    static unique_ptr CreateMetadataWithCodecName(CFURLRef url, int descriptor, const char* codecName,
                                                  CFErrorRef* error);

    int fileDescriptor = -1;

    CFBooleanRef GetBooleanValue(CFStringRef key) const;
    CFDictionaryRef GetDictionaryValue(CFStringRef key) const;

    static void AddSubclass(const SubclassInfo& info);
    // The registry, with the built-in handlers registered on first use.
    static const std::vector<SubclassInfo>& Registry();
    static std::vector<SubclassInfo> sRegisteredSubclasses;
};

// The built-in handlers, in their fixed order (Metadata/RegisterHandlers.cpp).
void RegisterBuiltInHandlers();
// The Ogg Vorbis handler's create function, for the forced codec name "OGG"; null while
// that handler is not built in.
Metadata::unique_ptr CreateOggVorbisMetadata(CFURLRef url);

}  // namespace Trellum::Audio
