#pragma once
// The chunks that hold a RIFF (WAVE) or IFF (AIFF, AIFF-C) file's audio: its format and its
// samples, as a reader finds them (the first of each, inside the container's stated length,
// cut at the end of the file). A tag write may move them, never change them or put them where
// a reader no longer looks: a cut-short file whose samples run past its end otherwise loses
// them to a container length made up from the chunks that fit.

#include <cstdint>
#include <optional>
#include <vector>

namespace Trellum::Audio::AudioChunks {

/// Where the format and the samples lie in a file's bytes (offsets of their payloads).
struct Range {
    std::uint64_t from = 0, to = 0;
    bool found = false;
};
struct Chunks {
    Range format;   // "fmt " or "COMM"
    Range samples;  // "data" or "SSND"
};

/// The audio chunks of a RIFF or IFF file's bytes; nothing for a file of another kind.
std::optional<Chunks> Find(const std::vector<char>& file);

/// Whether `file` holds, byte for byte and where a reader looks, the chunks `before` found in
/// the file behind `fd` (read from there: the old bytes need not stay in memory).
bool Kept(int fd, const Chunks& before, const std::vector<char>& file);

}  // namespace Trellum::Audio::AudioChunks
