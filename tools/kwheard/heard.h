// What a recorded output holds: the WAV a file output wrote, read back; each played track found
// in it by comparison with its own decode; the silences in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kw::heard {

// Interleaved float frames.
struct Audio {
    uint32_t rate = 0;
    uint32_t channels = 0;
    std::vector<float> samples;
    int64_t frames() const { return channels ? int64_t(samples.size() / channels) : 0; }
};

// A WAV of 32-bit float or 16/24/32-bit integer samples; none (with the reason) otherwise.
std::optional<Audio> readWav(const std::string& path, std::string* error);

// The file decoded by the ffmpeg command at `rate` with `channels` channels; none when it fails.
std::optional<Audio> decode(const std::string& path, uint32_t rate, uint32_t channels, std::string* error);

// A track as it was played: a file, or a span of it (seconds; length 0 runs to the end).
struct TrackSpec {
    std::string path;
    double start = 0;
    double length = 0;
};

// Where a track was found in the output.
struct Heard {
    int64_t start = 0;   // the output frame of the track's first frame
    int64_t frames = 0;  // the track's length in frames
    double level = 0;    // output over decode (1: as decoded)
    // The largest difference between the output and the decode at that place, once every track
    // found is taken away (0: the output is the decode, sample for sample).
    double largestDifference = 0;
    // How much of the output where the track plays the tracks found account for: 1 less the
    // energy left there once they are all taken away over the energy there. Near 1 for a
    // track found in its place; far below it for a match in the wrong place.
    double accountedFor = 0;
};

// Finds the tracks in order, each after the start of the one before; each one found is taken
// out of the output before the next is looked for, so that a track that starts under the end
// of another (a cross-fade) is found too. False (with the reason) when a track cannot be
// decoded or is not in the output; `heard` then holds the tracks found before it.
bool findTracks(const Audio& output, const std::vector<TrackSpec>& tracks, std::vector<Heard>& heard,
                std::string* error);

// The same without taking the order as given: the clearest match among the tracks not yet
// found is placed and taken out first, anywhere in the output. `heard` holds the tracks in the
// order given; false (with the reason) when one cannot be decoded or is not in the output.
bool findTracksInAnyOrder(const Audio& output, const std::vector<TrackSpec>& tracks, std::vector<Heard>& heard,
                          std::string* error);

// Runs of digital silence (every channel exactly 0) of at least `minimum` frames: start, length.
std::vector<std::pair<int64_t, int64_t>> silences(const Audio& audio, int64_t minimum);

}  // namespace kw::heard
