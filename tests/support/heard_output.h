// What a device heard, read back: the samples the file output (KWAUDIO_FILE_OUTPUT) wrote and
// where sound begins in them. Compare them with an independent decode (ffmpegDecode in
// tests/platform/audio/audio_test_util.h, or kwheard's decode for a whole program's output).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace kw::test {

// The samples of a float WAV written by an output (the file output's by default).
inline std::vector<float> readOutput(const char* path = std::getenv("KWAUDIO_FILE_OUTPUT")) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<char> bytes(f ? size_t(f.tellg()) : 0);
    f.seekg(0);
    f.read(bytes.data(), std::streamsize(bytes.size()));
    size_t at = 12;
    while (at + 8 <= bytes.size() && std::memcmp(&bytes[at], "data", 4) != 0) {
        uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        at += 8 + size + (size & 1);
    }
    if (at + 8 > bytes.size()) return {};
    std::vector<float> s((bytes.size() - at - 8) / 4);
    std::memcpy(s.data(), bytes.data() + at + 8, s.size() * 4);
    return s;
}

// The first frame (of interleaved stereo) that is not silent; the size when all is.
// `from` counts samples.
inline size_t firstSound(const std::vector<float>& s, size_t from = 0) {
    for (size_t i = from - from % 2; i + 1 < s.size(); i += 2)
        if (s[i] != 0 || s[i + 1] != 0) return i / 2;
    return s.size() / 2;
}

// The heard part of `output` (interleaved stereo) from one frame before its first sound: a sine
// starts at zero, so its first frame is silent and the sound shows from its second.
inline std::vector<float> fromTheFirstSound(const std::vector<float>& output) {
    const size_t first = firstSound(output);
    return std::vector<float>(output.begin() + std::ptrdiff_t(first ? 2 * (first - 1) : 0), output.end());
}

}  // namespace kw::test
