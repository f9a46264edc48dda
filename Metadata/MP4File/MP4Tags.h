#pragma once
// The iTunes-style tag record of an MPEG-4 file as plain fields, read from the file and
// handed back to it in one step each, so that the handler maps fields to keys in one table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Metadata/MP4File/MP4TrackAtoms.h"

namespace kw::mp4 {

class File;

/// A (number, total) pair as the track and disc items hold it.
struct TagPair {
    std::uint16_t index = 0;
    std::uint16_t total = 0;
};

enum class ArtworkType : std::uint8_t {
    Undefined = 0,
    BMP = 1,
    GIF = 2,
    JPEG = 3,
    PNG = 4,
};

struct Artwork {
    Bytes data;
    ArtworkType type = ArtworkType::Undefined;
};

/// The iTunes-style tag record: a field is absent (nullopt) when the file lacks the item.
/// Fetch fills it from a file; change the fields, then Store hands every field back to the file
/// (an absent field removes the item) and Close() writes it.
struct Tags {
    std::optional<std::string> name;             // ©nam
    std::optional<std::string> artist;           // ©ART
    std::optional<std::string> albumArtist;      // aART
    std::optional<std::string> album;            // ©alb
    std::optional<std::string> grouping;         // ©grp
    std::optional<std::string> composer;         // ©wrt
    std::optional<std::string> comments;         // ©cmt
    std::optional<std::string> genre;            // ©gen, the text genre only
    std::optional<std::string> releaseDate;      // ©day
    std::optional<std::string> lyrics;           // ©lyr
    std::optional<std::string> sortName;         // sonm
    std::optional<std::string> sortArtist;       // soar
    std::optional<std::string> sortAlbumArtist;  // soaa
    std::optional<std::string> sortAlbum;        // soal
    std::optional<std::string> sortComposer;     // soco
    std::optional<TagPair> track;                // trkn
    std::optional<TagPair> disk;                 // disk
    std::optional<std::uint16_t> tempo;          // tmpo
    std::optional<std::uint8_t> compilation;     // cpil
    std::vector<Artwork> artwork;                // covr, in file order

    void Fetch(const File& file);
    /// False when the file was opened for reading only.
    bool Store(File& file) const;
};

}  // namespace kw::mp4
