#pragma once
// Our MPEG-4 file layer's entry: one file opened for reading or for changing its tags, its
// tracks and their sample descriptions, and its free-form items. It stands on TagLib's MP4
// support, with our own reader of the track atoms TagLib does not expose (MP4TrackAtoms.h),
// so that the handler needs no second MPEG-4 parser.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Metadata/MP4File/MP4Itmf.h"
#include "Metadata/MP4File/MP4TrackAtoms.h"

namespace TagLib {
class IOStream;
namespace MP4 {
class Tag;
}
}  // namespace TagLib

namespace kw::mp4 {

using TrackId = std::uint32_t;
constexpr TrackId kInvalidTrackId = 0;

/// An MPEG-4 file opened for reading or for modification. Tracks and their sample
/// descriptions are read once at open; tag changes are kept in memory and written by Close().
/// Not thread-safe: one thread uses one File at a time.
class File final {
public:
    /// Opens for reading; null when the file cannot be opened or is not an MPEG-4 file.
    static std::unique_ptr<File> Read(const char* path);
    /// Opens for reading and writing; null also when the file cannot be written.
    static std::unique_ptr<File> Modify(const char* path);
    /// The same on a stream the caller owns and keeps open while the File lives.
    static std::unique_ptr<File> Open(TagLib::IOStream* stream, bool forWriting);
    /// The same on a stream the File owns.
    static std::unique_ptr<File> OpenOwning(std::unique_ptr<TagLib::IOStream> stream, bool forWriting);

    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    /// Writes the changes of a file opened for modification. False when writing failed;
    /// a file opened for reading, or one without changes, closes with true.
    bool Close();

    bool IsModifiable() const;

    /// Tracks of the given handler type ("soun", "vide", ...), or of every type for null.
    std::uint32_t NumberOfTracks(const char* type = nullptr) const;
    /// Id of the index-th track of the type (every type for null), in file order; 0 for none.
    TrackId FindTrackId(std::uint16_t index = 0, const char* type = nullptr) const;
    /// The track's handler type ("soun" for sound); empty for an unknown id.
    std::string TrackType(TrackId id) const;
    /// Media duration in time-scale units, and the units per second, from the media header.
    std::uint64_t TrackDuration(TrackId id) const;
    std::uint32_t TrackTimeScale(TrackId id) const;
    /// Channels of a sound track: the AAC decoder configuration's when it states them, else the
    /// sample entry's. -1 for a track that is not sound.
    int TrackAudioChannels(TrackId id) const;
    /// Bits per second: the AAC average bit rate when stated, else the sample bytes over the
    /// duration. 0 when neither is known.
    std::uint32_t TrackBitRate(TrackId id) const;

    /// Whether the track has an atom at the dotted path below "trak", e.g.
    /// "mdia.minf.stbl.stsd.alac"; below "stsd" the names are sample-entry types and their children.
    bool HaveTrackAtom(TrackId id, std::string_view path) const;
    /// Sample-entry properties: "<stsd path>.<entry>.<child>.decoderConfig" is the child atom's
    /// payload; "<stsd path>.<entry>.sampleSize", ".channels" and ".sampleRate" are the entry's
    /// own fields.
    std::optional<Bytes> TrackBytesProperty(TrackId id, std::string_view path) const;
    std::optional<std::uint64_t> TrackIntegerProperty(TrackId id, std::string_view path) const;

    /// Free-form items with the mean and name (every name of the mean when name is empty).
    std::vector<ItmfItem> ItemsByMeaning(std::string_view mean, std::string_view name) const;
    /// Removes the file's item with the same code, mean and name. False when there is none.
    bool RemoveItem(const ItmfItem& item);
    /// Adds a free-form item; values join an existing item of the same mean and name. False when
    /// the file is read-only, the item has no mean, name or value, or its values' types differ.
    bool AddItem(const ItmfItem& item);

    /// The tag record's storage, for Tags::Fetch and Tags::Store.
    TagLib::MP4::Tag& tag() const;
    /// True when the only genre of the file is the numeric (ID3v1 index) atom, which the tag
    /// record does not show.
    bool HasNumericGenreOnly() const;
    /// The text genre, when the file also has a numeric one (TagLib shows only one of them).
    const std::optional<std::string>& TextGenre() const;
    /// Called once a text genre replaces the numeric one.
    void ForgetNumericGenre();
    void MarkChanged();

private:
    struct Impl;
    explicit File(std::unique_ptr<Impl> impl);
    static std::unique_ptr<File> Open(std::unique_ptr<Impl> impl, TagLib::IOStream* stream, bool forWriting);
    const TrackAtoms* Track(TrackId id) const;
    const SampleEntry* Entry(const TrackAtoms& track, std::string_view path, std::string_view& rest) const;

    std::unique_ptr<Impl> impl_;
};

}  // namespace kw::mp4
