// Checks a game-music file before the emulator library sees it: the library trusts the clocks,
// rates and offsets of a file's header and asserts (ending the process) on values that no real
// file has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kw::audio {

// Whether the file's header holds only values that the emulator handles. Formats without
// known faults pass unchecked.
bool gameMusicIsSound(const uint8_t* data, size_t size);

// What a player plays of a game-music file that loops, in samples at 44.1 kHz: for a VGM file,
// its commands' waits to the end with the loop played twice; 0 for one without a loop (the
// emulator ends it at its end); -1 where the file's own data does not tell (other formats, or
// a file that is not sound).
int64_t gameMusicPlayedSamples(const uint8_t* data, size_t size);

}  // namespace kw::audio
