#pragma once
// The chunks that hold a RIFF (WAVE) or IFF (AIFF, AIFF-C) file's audio: its format and its
// samples, as a reader finds them (the first of each, inside the container's stated length,
// cut at the end of the file). A tag write may move them, never change them or put them where
// a reader no longer looks: a cut-short file whose samples run past its end otherwise loses
// them to a container length made up from the chunks that fit.

#include <optional>
#include <string>
#include <vector>

namespace Trellum::Audio::AudioChunks {

struct Chunks {
    std::vector<char> format;   // "fmt " or "COMM", absent: empty
    std::vector<char> samples;  // "data" or "SSND"
    bool hasSamples = false;
};

/// The audio chunks of a RIFF or IFF file's bytes; nothing for a file of another kind.
std::optional<Chunks> Find(const std::vector<char>& file);

/// Whether `file` holds the chunks `before` found, byte for byte, where a reader looks.
bool Kept(const Chunks& before, const std::vector<char>& file);

}  // namespace Trellum::Audio::AudioChunks
