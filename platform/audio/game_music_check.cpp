#include "platform/audio/internal/game_music_check.h"

#include <cstring>

namespace kw::audio {

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// VGM: a 64-byte header (more from version 1.50 on) and the chip commands after it. The chip
// clocks are used as they stand (flag bits included), and a frame of commands at a clock far
// beyond any chip's overruns the emulator's sample buffer; the loop offset is followed
// unchecked.
bool vgmIsSound(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 0x40;
    constexpr uint32_t kMinClock = 100000, kMaxClock = 16000000;  // real chips run at 1 to 8 MHz
    if (size <= kHeader) return false;
    const uint32_t version = le32(data + 0x08);
    // SN76489, YM2413, and (from 1.10 on) YM2612 and YM2151; 0 for a chip that is not used.
    uint32_t clocks[4] = {le32(data + 0x0C), le32(data + 0x10), 0, 0};
    if (version >= 0x110) {
        clocks[2] = le32(data + 0x2C);
        clocks[3] = le32(data + 0x30);
    }
    for (uint32_t clock : clocks)
        if (clock != 0 && (clock < kMinClock || clock > kMaxClock)) return false;
    const uint32_t loop = le32(data + 0x1C);
    if (loop != 0 && (uint64_t(loop) + 0x1C >= size || uint64_t(loop) + 0x1C < kHeader)) return false;
    return true;
}

}  // namespace

bool gameMusicIsSound(const uint8_t* data, size_t size) {
    if (size >= 4 && std::memcmp(data, "Vgm ", 4) == 0) return vgmIsSound(data, size);
    return true;
}

}  // namespace kw::audio
