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

}  // namespace kw::audio
