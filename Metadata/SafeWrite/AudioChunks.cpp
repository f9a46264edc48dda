/*
 * Walks the chunk list of a RIFF or IFF file held in memory to locate its format and sample
 * payloads, and tells whether a rewritten file still holds the same ones. Kept runs Find on the
 * new bytes and compares each range with the earlier one, reading the old payload through the
 * descriptor in pieces. The descriptor must therefore still give the contents `before` was
 * computed from.
 */
#include "Metadata/SafeWrite/AudioChunks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Trellum::Audio::AudioChunks {

namespace {

struct Layout {
    const char* container;
    const char* forms[2];
    bool bigEndian;
    const char* format;
    const char* samples;
};

constexpr Layout kLayouts[] = {
    {"RIFF", {"WAVE", "WAVE"}, false, "fmt ", "data"},
    {"FORM", {"AIFF", "AIFC"}, true, "COMM", "SSND"},
};

// Takes the bytes most significant first: 10 00 00 00 in hex reads as 16 when little-endian. The
// 64-bit result keeps the sums Find makes from it from wrapping.
std::uint64_t Size(const char* at, bool bigEndian) {
    std::uint64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(at[bigEndian ? i : 3 - i]);
        v = v << 8 | byte;
    }
    return v;
}

}  // namespace

std::optional<Chunks> Find(const std::vector<char>& file) {
    if (file.size() < 12) return std::nullopt;
    for (const Layout& layout : kLayouts) {
        if (std::memcmp(file.data(), layout.container, 4) != 0 ||
            (std::memcmp(file.data() + 8, layout.forms[0], 4) != 0 &&
             std::memcmp(file.data() + 8, layout.forms[1], 4) != 0))
            continue;
        Chunks located;
        // The stated length leaves out the first 8 bytes. A file of 60 bytes that states 100 ends
        // at 60, one of 200 at 108.
        const std::uint64_t end = std::min<std::uint64_t>(file.size(), 8 + Size(file.data() + 4, layout.bigEndian));
        for (std::uint64_t at = 12; at + 8 <= end;) {
            const std::uint64_t size = Size(file.data() + at + 4, layout.bigEndian);
            const Range range{at + 8, std::min(end, at + 8 + size), true};
            if (!located.format.found && std::memcmp(file.data() + at, layout.format, 4) == 0)
                located.format = range;
            else if (!located.samples.found && std::memcmp(file.data() + at, layout.samples, 4) == 0)
                located.samples = range;
            // An odd payload is followed by a padding byte its size leaves out: size 5 at 12 puts
            // the next chunk at 26.
            at += 8 + size + (size & 1);
        }
        return located;
    }
    return std::nullopt;
}

namespace {

// Whether `size` bytes of the file behind `fd` from `at` equal `bytes`.
bool SameAsFile(int fd, std::uint64_t at, const char* bytes, std::uint64_t size) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
    for (std::uint64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        const ssize_t got = ::pread(fd, buffer.data(), n, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || std::memcmp(buffer.data(), bytes + done, static_cast<std::size_t>(got)) != 0) return false;
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool Same(int fd, const Range& before, const std::vector<char>& file, const Range& after) {
    // Two missing chunks count as equal: both ranges are empty, so SameAsFile reads nothing.
    return before.found == after.found && before.to - before.from == after.to - after.from &&
           SameAsFile(fd, before.from, file.data() + after.from, after.to - after.from);
}

}  // namespace

bool Kept(int fd, const Chunks& before, const std::vector<char>& file) {
    const auto after = Find(file);
    return after && Same(fd, before.format, file, after->format) && Same(fd, before.samples, file, after->samples);
}

}  // namespace Trellum::Audio::AudioChunks
