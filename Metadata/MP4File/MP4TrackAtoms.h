#pragma once
// What TagLib's atom tree holds of each track but does not decode (track id, handler, media
// clock, sample descriptions, sample sizes, the elementary-stream descriptor), read by us:
// what the handler needs for a track's audio properties and to tell sound from other tracks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace TagLib {
class File;
namespace MP4 {
class Atom;
class Atoms;
}  // namespace MP4
}  // namespace TagLib

namespace kw::mp4 {

using Bytes = std::vector<std::uint8_t>;

/// One entry of a track's sample-description table ("stsd"), kept whole, with the fields of an
/// audio entry decoded. TagLib stops at the entry; its child atoms ("esds", "alac") are ours to read.
struct SampleEntry {
    std::string type;  // "mp4a", "alac", "avc1", ...
    Bytes bytes;       // the whole entry, header included
    bool isAudio = false;
    std::uint16_t channels = 0;      // the entry's own channel count
    std::uint16_t sampleSize = 0;    // bits per sample as the entry states it
    std::uint32_t sampleRate = 0;    // integer part of the 16.16 rate
    std::size_t childrenOffset = 0;  // where the child atoms start inside `bytes`

    /// The payload (after the 8-byte header) of the first child atom of that type.
    std::optional<std::span<const std::uint8_t>> Child(std::string_view childType) const;
};

/// What the layer knows of one "trak": identity, handler, media clock and sample descriptions.
struct TrackAtoms {
    TagLib::MP4::Atom* trak = nullptr;
    std::uint32_t id = 0;         // tkhd track id
    std::string handlerType;      // "soun", "vide", ...
    std::uint32_t timeScale = 0;  // mdhd units per second
    std::uint64_t duration = 0;   // mdhd, in time-scale units
    std::vector<SampleEntry> sampleEntries;
};

/// Sum of the track's sample sizes (stsz); read on demand, since the table can be large.
std::uint64_t ReadSampleBytes(TagLib::File& file, const TrackAtoms& track);

/// Reads every track of the movie, in file order.
std::vector<TrackAtoms> ReadTrackAtoms(TagLib::File& file, TagLib::MP4::Atoms& atoms);

/// The parts of an elementary-stream descriptor ("esds" payload) that describe the audio.
struct EsDescription {
    std::uint32_t maxBitrate = 0;
    std::uint32_t avgBitrate = 0;
    std::uint8_t channelConfiguration = 0;  // from the AudioSpecificConfig; 0 when absent
};

std::optional<EsDescription> ParseEsds(std::span<const std::uint8_t> payload);

}  // namespace kw::mp4
