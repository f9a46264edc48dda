// kwplay's plain words: why a track cannot be played, said as a person understands it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kw::play {

// Why the local file at `path` cannot be played before any decoder looks at it: "No such file
// or directory", "Is a directory", "Permission denied", ...; none when it can be read.
std::optional<std::string> unreadable(const std::string& path);

// What a code the engine gives up with means, in words ("not an audio file kwplay can play",
// "the secure connection failed", ...), for every code the audio library sets.
std::string errorWords(uint32_t code);
// The code's name ("BASS_ERROR_FILEFORM"), for every code the audio library sets.
std::string errorName(uint32_t code);

}  // namespace kw::play
