#include "platform/audio/decode/game_music_check.h"

#include <cstring>
#include <initializer_list>

namespace kw::audio {

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// VGM: a 64-byte header, then chip commands up to an end command. The emulator trusts all of
// it, and fuzzing found it crashing or asserting on: chip clocks beyond the chip's own (its
// sample buffer overruns), clock fields the version does not have, a loop offset inside a
// command or a loop that never waits, data blocks and PCM seeks and reads out of bounds,
// commands past the end of the file, writes to a chip the file does not declare, and commands
// for chips it does not emulate (second chips, other kinds). So a file is taken only when its
// header holds real clocks for the chips it declares and its whole command stream, walked as
// the emulator walks it (from where the header's data offset points), consists of commands
// for those chips, waits, PCM data within bounds and an end. The length, stated and played,
// is bounded too. The emulator plays a loop for ever: what is played of it is counted here.
class VgmCheck {
public:
    VgmCheck(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // The samples of the whole command stream, and of its loop (0 for none); set by sound().
    uint64_t samples() const { return samples_; }
    uint64_t loopSamples() const { return loopSamples_; }

    bool sound() {
        constexpr size_t kHeader = 0x40;
        if (size_ <= kHeader) return false;
        const uint32_t version = le32(data_ + 0x08);
        const uint32_t psg = le32(data_ + 0x0C), ym2413 = le32(data_ + 0x10), ym2612 = le32(data_ + 0x2C),
                       ym2151 = le32(data_ + 0x30);
        // SN76489 (0: the usual 3.58 MHz), then the FM chips; flag bits (dual chips) refused.
        if (psg != 0 && (psg < 1000000 || psg > 4200000)) return false;
        for (uint32_t fm : {ym2413, ym2612, ym2151})
            if (fm != 0 && (fm < 1000000 || fm > 8200000)) return false;
        if (version < 0x110) {
            // One FM clock then, for the YM2413 or the YM2612; the later fields do not exist.
            if (ym2612 != 0 || ym2151 != 0) return false;
            hasYm2413_ = hasYm2612_ = ym2413 != 0;
        } else {
            hasYm2413_ = ym2413 != 0;
            hasYm2612_ = ym2612 != 0;
        }
        // Samples (at 44.1 kHz) in all, and in the loop, which plays twice.
        if (le32(data_ + 0x18) > kMostSamples || le32(data_ + 0x20) > kMostSamples) return false;
        const uint32_t loop = le32(data_ + 0x1C);
        const uint64_t loopStart = loop ? uint64_t(loop) + 0x1C : 0;
        // A loop states its length; without it the emulator plays the loop for its default
        // track time, and opening renders all of that to count it.
        if (loop != 0 && le32(data_ + 0x20) == 0) return false;
        size_t start = kHeader;
        if (version >= 0x150 && le32(data_ + 0x34) != 0) {
            const uint64_t at = uint64_t(le32(data_ + 0x34)) + 0x34;
            if (at < kHeader || at >= size_) return false;
            start = size_t(at);
        }
        return commandsSound(start, loopStart);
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

    // The length of the command at `at`; 0 for a command the file may not hold, or one that
    // does not fit.
    size_t commandLength(size_t at) const {
        const uint8_t c = data_[at];
        size_t n = 0;
        if (c == 0x4F || c == 0x50)
            n = 2;  // SN76489
        else if (c == 0x51)
            n = hasYm2413_ ? 3 : 0;  // YM2413
        else if (c == 0x52 || c == 0x53)
            n = hasYm2612_ ? 3 : 0;  // YM2612, both ports
        else if (c == 0x61)
            n = 3;  // waits
        else if (c == 0x62 || c == 0x63 || c == 0x66 || (c >= 0x70 && c <= 0x7F))
            n = 1;
        else if (c >= 0x80 && c <= 0x8F)
            n = hasYm2612_ ? 1 : 0;  // a PCM byte to the DAC, then a wait
        else if (c == 0xE0)
            n = hasYm2612_ ? 5 : 0;  // PCM seek
        else if (c == 0x67) {        // data block
            if (size_ - at < 7 || data_[at + 1] != 0x66) return 0;
            n = 7 + size_t(le32(data_ + at + 3));
        }
        return n <= size_ - at ? n : 0;
    }

    bool commandsSound(size_t start, uint64_t loopStart) {
        bool pcmData = false, loopMet = loopStart == 0, seekInLoop = false;
        uint64_t pcmSize = 0, pcmPos = 0, samples = 0, loopSamples = 0;
        for (size_t at = start; at < size_;) {
            if (!loopMet && at == loopStart) loopMet = true;
            if (!loopMet && at > loopStart) return false;  // the loop starts inside a command
            const uint8_t c = data_[at];
            const size_t n = commandLength(at);
            if (n == 0) return false;
            // The end; a loop must wait somewhere, or the emulator spins in it for ever.
            if (c == 0x66) {
                samples_ = samples;
                loopSamples_ = loopSamples;
                return loopMet && (loopStart == 0 || loopSamples > 0);
            }
            const uint64_t wait = waitOf(data_ + at);
            samples += wait;
            if (loopStart && at >= loopStart) loopSamples += wait;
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
    bool hasYm2413_ = false, hasYm2612_ = false;
    uint64_t samples_ = 0, loopSamples_ = 0;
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

int64_t gameMusicPlayedSamples(const uint8_t* data, size_t size) {
    if (size < 4 || std::memcmp(data, "Vgm ", 4) != 0) return -1;
    VgmCheck check(data, size);
    if (!check.sound()) return -1;
    // Once through, then the loop once more, as players play it; without a loop the emulator
    // ends the track itself.
    if (check.loopSamples() == 0) return 0;
    return int64_t(check.samples() + check.loopSamples());
}

}  // namespace kw::audio
