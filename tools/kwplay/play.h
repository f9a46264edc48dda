// kwplay's player: plays a list of tracks through the engine as a host does. In a pipe (or with
// --reports) it prints every report the engine sends as one line on standard output; on a
// terminal one line per track. On a terminal it keeps a status line and takes keys.
#pragma once

#include "platform/foundation/url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kw::play {

// One track of the list: a file, a span of a file, or a network URL.
struct Track {
    std::string argument;  // as given on the command line
    kw::URLRef url;
    float start = 0;   // seconds into the file (spans only)
    float length = 0;  // seconds; 0 runs to the end
    bool span = false;
};

// Channel modes as the engine numbers them.
inline constexpr int64_t kChannelsNormal = 0;
inline constexpr int64_t kChannelsDoubleMono = 1;
inline constexpr int64_t kChannelsCrossfeed = 2;

// What makes sense for a player: a cross-fade or silent gap of up to five minutes, a volume up
// to twice the recording's (the keys go as far), equaliser gains the equaliser can make.
inline constexpr double kMaxCrossfade = 300;
inline constexpr float kMaxVolume = 200;
inline constexpr double kMaxEqGain = 60;
// The equaliser's bands, in Hz.
inline constexpr int kEqBands[10] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};

struct Settings {
    std::optional<std::string> device;  // none: the system's default
    std::optional<double> crossfade;    // seconds; negative: a silent gap that long
    bool autopause = false;
    float volume = 100;  // percent
    bool mute = false;
    std::optional<float> pan;  // -100 (left) to 100 (right)
    std::optional<int64_t> channels;
    uint64_t crossfeed = 0;  // 0 off, 1 to 3
    std::optional<float> eqPreamp;
    std::vector<double> eqGains;  // ten bands, dB
    bool followRate = false;
    double start = 0;      // seconds into the first track
    bool quiet = false;    // no status line
    bool reports = false;  // report lines even on a terminal
    std::vector<Track> tracks;
};

// Plays the tracks in order. Exit code: 0 once the last track finished (or the listener asked
// to stop), 1 when a track could not be played (the others still are), the device could not
// be used or --start lies past the first track's end.
int play(const Settings& settings);

// Whether an output device has that name.
bool hasDevice(const std::string& name);

// Prints the names of the output devices, one a line, as --device takes them.
int listDevices();

}  // namespace kw::play
