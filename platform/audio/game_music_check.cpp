#include "platform/audio/internal/game_music_check.h"

#include <cstring>

namespace kw::audio {

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// VGM: a 64-byte header, then chip commands up to an end command. The emulator takes the chip
// clocks as they stand (flag bits included): a clock beyond the chip's own overruns its sample
// buffer. It follows the loop offset, data blocks and PCM seeks without a bound, reads PCM
// bytes past a seek as far as the commands say, and reads commands past the end of the file
// when no end command comes, and YM2612 writes in a file without an FM chip reach state it never
// made. So the whole command stream is walked here first, as the emulator walks it (from where
// the header's data offset points). The length, stated and played, is bounded too: opening
// renders the whole track once to count it.
class VgmCheck {
public:
    VgmCheck(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool sound() const {
        constexpr size_t kHeader = 0x40;
        if (size_ <= kHeader) return false;
        // SN76489 (0 means the usual 3.58 MHz), YM2413, YM2612 and YM2151, each 0 for a chip
        // that is not used, else at most a little above the chip's real clock. The emulator
        // reads all four whatever the version says (before 1.10 it swaps the two FM clocks).
        const uint32_t clocks[4] = {le32(data_ + 0x0C), le32(data_ + 0x10), le32(data_ + 0x2C), le32(data_ + 0x30)};
        const uint32_t most[4] = {4200000, 8200000, 8200000, 8200000};
        for (int i = 0; i < 4; i++)
            if (clocks[i] != 0 && (clocks[i] < 1000000 || clocks[i] > most[i])) return false;
        // Samples (at 44.1 kHz) in all, and in the loop, which plays twice.
        if (le32(data_ + 0x18) > kMostSamples || le32(data_ + 0x20) > kMostSamples) return false;
        const uint32_t loop = le32(data_ + 0x1C);
        const uint64_t loopStart = loop ? uint64_t(loop) + 0x1C : 0;
        // Without an FM chip the emulator leaves the YM2612's state unmade, and a write to it
        // (other than to the DAC) reads that state.
        const bool fm = clocks[1] != 0 || clocks[2] != 0;
        size_t start = kHeader;
        if (le32(data_ + 0x08) >= 0x150 && le32(data_ + 0x34) != 0) {
            const uint64_t at = uint64_t(le32(data_ + 0x34)) + 0x34;
            if (at < kHeader || at >= size_) return false;
            start = size_t(at);
        }
        return commandsSound(start, loopStart, fm);
    }

private:
    // An hour: no game's track comes near it.
    static constexpr uint64_t kMostSamples = 44100ull * 3600;

    // The samples a command waits, before the next one.
    static uint64_t waitOf(const uint8_t* c) {
        if (c[0] == 0x61) return uint64_t(c[1]) | uint64_t(c[2]) << 8;
        if (c[0] == 0x62) return 735;
        if (c[0] == 0x63) return 882;
        if (c[0] >= 0x70 && c[0] <= 0x7F) return uint64_t(c[0] & 0x0F) + 1;
        if (c[0] >= 0x80 && c[0] <= 0x8F) return uint64_t(c[0] & 0x0F);
        return 0;
    }

    // The length of the command at `at`, as the emulator counts it; 0 where it does not fit.
    size_t commandLength(size_t at) const {
        const uint8_t c = data_[at];
        size_t n;
        if (c == 0x4F || c == 0x50) n = 2;
        else if (c >= 0x51 && c <= 0x5F) n = 3;
        else if (c == 0x61) n = 3;
        else if (c == 0x62 || c == 0x63 || c == 0x66 || (c >= 0x70 && c <= 0x8F)) n = 1;
        else if (c == 0x67) {
            if (at + 7 > size_ || data_[at + 1] != 0x66) return 0;
            n = 7 + size_t(le32(data_ + at + 3));
        } else {
            switch (c >> 4) {
            case 0x3: case 0x4: n = 2; break;
            case 0x5: case 0xA: case 0xB: n = 3; break;
            case 0xC: case 0xD: n = 4; break;
            case 0xE: case 0xF: n = 5; break;
            default: n = 1; break;
            }
        }
        return n <= size_ - at ? n : 0;
    }

    bool commandsSound(size_t start, uint64_t loopStart, bool fm) const {
        bool pcmData = false, loopMet = loopStart == 0, seekInLoop = false;
        uint64_t pcmSize = 0, pcmPos = 0, samples = 0;
        for (size_t at = start; at < size_;) {
            if (!loopMet && at == loopStart) loopMet = true;
            if (!loopMet && at > loopStart) return false;  // the loop starts inside a command
            const uint8_t c = data_[at];
            const size_t n = commandLength(at);
            if (n == 0) return false;
            if (c == 0x66) return loopMet;
            if (!fm && (c == 0x53 || (c == 0x52 && data_[at + 1] != 0x2A))) return false;
            samples += waitOf(data_ + at);
            if (samples > kMostSamples) return false;
            if (c == 0x67 && data_[at + 2] == 0x00) {  // YM2612 PCM: the bytes later commands play
                pcmData = true;
                pcmSize = le32(data_ + at + 3);
            } else if (c == 0xE0) {
                pcmPos = le32(data_ + at + 1);
                if (!pcmData || pcmPos > pcmSize) return false;
                if (loopStart && at >= loopStart) seekInLoop = true;
            } else if (c >= 0x80 && c <= 0x8F) {
                // Each plays the next PCM byte; in a loop only after a seek of its own, or the
                // position runs on with every pass.
                if (!pcmData || pcmPos >= pcmSize || (loopStart && at >= loopStart && !seekInLoop)) return false;
                pcmPos++;
            }
            at += n;
        }
        return false;  // no end command
    }

    const uint8_t* data_;
    size_t size_;
};

}  // namespace

bool gameMusicIsSound(const uint8_t* data, size_t size) {
    if (size >= 4 && std::memcmp(data, "Vgm ", 4) == 0) return VgmCheck(data, size).sound();
    // PC Engine music: the emulator's processor runs the file's own code and lets its program
    // counter run past the 64 KB address space, reading outside its page table. No header
    // check can tell which code does that, so these files are refused.
    if (size >= 4 && std::memcmp(data, "HESM", 4) == 0) return false;
    return true;
}

}  // namespace kw::audio
