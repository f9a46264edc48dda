/*
 * Finds the format and sample chunks in the bytes of a WAVE or AIFF file and tells whether a later
 * version of the file still holds the same ones. Locate does the chunk walk for both calls: Find
 * copies what it located, and Kept locates again in the new bytes and compares content, not
 * position.
 */
#include "Metadata/AudioChunks.h"

#include <cstdint>
#include <cstring>

namespace Trellum::Audio::AudioChunks {

namespace {

struct Layout {
    const char* container;
    // RIFF has one accepted form, so its entry repeats it; both slots are compared.
    const char* forms[2];
    bool bigEndian;
    const char* format;
    const char* samples;
};

constexpr Layout kLayouts[] = {
    {"RIFF", {"WAVE", "WAVE"}, false, "fmt ", "data"},
    {"FORM", {"AIFF", "AIFC"}, true, "COMM", "SSND"},
};

std::uint64_t Size(const char* at, bool bigEndian) {
    std::uint64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        // The most significant byte is taken first in either order: the little-endian bytes 24 08
        // 00 00 (hex) are read from the last to the first and give 0x824, or 2084.
        const auto byte = static_cast<unsigned char>(at[bigEndian ? i : 3 - i]);
        v = v << 8 | byte;
    }
    return v;
}

// When nothing was found both ends stay 0, so Copy yields an empty vector and Same matches only
// empty bytes.
struct Range {
    std::uint64_t from = 0, to = 0;
    bool found = false;
};

struct Located {
    Range format, samples;
};

std::optional<Located> Locate(const std::vector<char>& file) {
    if (file.size() < 12) return std::nullopt;
    for (const Layout& layout : kLayouts) {
        if (std::memcmp(file.data(), layout.container, 4) != 0 ||
            (std::memcmp(file.data() + 8, layout.forms[0], 4) != 0 &&
             std::memcmp(file.data() + 8, layout.forms[1], 4) != 0))
            continue;
        Located located;
        // The stated length does not count the first 8 bytes. Sizes are 64-bit, so adding 8 to the
        // largest 32-bit length cannot wrap.
        const std::uint64_t end = std::min<std::uint64_t>(file.size(), 8 + Size(file.data() + 4, layout.bigEndian));
        for (std::uint64_t at = 12; at + 8 <= end;) {
            const std::uint64_t size = Size(file.data() + at + 4, layout.bigEndian);
            const Range range{at + 8, std::min(end, at + 8 + size), true};
            if (!located.format.found && std::memcmp(file.data() + at, layout.format, 4) == 0)
                located.format = range;
            else if (!located.samples.found && std::memcmp(file.data() + at, layout.samples, 4) == 0)
                located.samples = range;
            // Chunks start at even offsets: one at 12 with 5 bytes of data is followed by the next
            // at 12 + 8 + 5 + 1 = 26.
            at += 8 + size + (size & 1);
        }
        return located;
    }
    return std::nullopt;
}

std::vector<char> Copy(const std::vector<char>& file, const Range& range) {
    return {file.begin() + static_cast<std::ptrdiff_t>(range.from),
            file.begin() + static_cast<std::ptrdiff_t>(range.to)};
}

bool Same(const std::vector<char>& bytes, const std::vector<char>& file, const Range& range) {
    return bytes.size() == range.to - range.from &&
           std::memcmp(bytes.data(), file.data() + range.from, bytes.size()) == 0;
}

}  // namespace

std::optional<Chunks> Find(const std::vector<char>& file) {
    const auto located = Locate(file);
    if (!located) return std::nullopt;
    return Chunks{Copy(file, located->format), Copy(file, located->samples), located->samples.found};
}

bool Kept(const Chunks& before, const std::vector<char>& file) {
    const auto after = Locate(file);
    // The found flag is compared as well, because an empty sample chunk and a missing one have the
    // same bytes.
    return after && after->samples.found == before.hasSamples && Same(before.format, file, after->format) &&
           Same(before.samples, file, after->samples);
}

}  // namespace Trellum::Audio::AudioChunks
