/*
 * Computes the waveform overview of an audio file and shows it as a row of block characters or
 * writes it as a PNG picture. Both commands go through buildOverview(), which starts the engine,
 * runs the histogram builder and drains the main queue itself until the levels are complete. The
 * levels are then drawn by levelBars() for the terminal or by overviewPng() for the picture, both
 * of which clamp them to 0 to 1. buildOverview() has to run on the thread that may drain the main
 * queue.
 */
#include "tools/kwplay/overview.h"

#include "engine/KWBass.h"
#include "engine/KWBassHistogramBuilder.h"
#include "platform/dispatch/dispatch.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kw::play {

namespace {

// The engine is started only for its format plug-ins; it reports nothing here.
class QuietDelegate final : public KWBassPlayDelegate {
public:
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
};

// In a pipe the ioctl fails, so COLUMNS decides if it holds a positive number, and 80 otherwise.
int terminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS"); columns && std::atoi(columns) > 0) return std::atoi(columns);
    return 80;
}

// A PNG chunk is the big-endian data length, four type letters, the data, and a CRC over type and
// data but not the length. `start` is an index, since the inserts may move the vector's storage.
void appendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(uint8_t(v >> shift));
    };
    be32(uint32_t(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

}  // namespace

bool buildOverview(const std::string& path, int64_t count, std::vector<float>& levels, const Progress& progress) {
    // Not used by name again, but held until the function returns so that the engine outlives the
    // build.
    auto engine = KWBass::initWithDelegate(std::make_shared<QuietDelegate>());
    auto builder = KWBassHistogramBuilder::init();
    const bool started = builder->startCreatingHistoForPath(
        path, count,
        [&](int64_t, const KWBassHistogramBuilder::Levels& soFar) {
            if (soFar && progress) progress(*soFar);
        },
        nullptr);
    if (!started) return false;
    // The main queue carries the updates; the build is over when the builder says so, and
    // its last update is queued before that.
    while (builder->isBuilding())
        kw_dispatch_main_drain(std::chrono::milliseconds(20), [&] { return !builder->isBuilding(); });
    // A marker behind the last update: the main queue runs its blocks in order, so once this one
    // has run, no update is left that could call `progress` after the return. The loop also keeps
    // `drained` alive until the block has set it.
    std::atomic<bool> drained{false};
    dispatch_async(dispatch_get_main_queue(), [&] { drained = true; });
    while (!drained) kw_dispatch_main_drain(std::chrono::milliseconds(20), [&] { return drained.load(); });
    levels = builder->levels();
    return true;
}

std::string levelBars(const std::vector<float>& levels) {
    static const char* const kEighths[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                           "\u2585", "\u2586", "\u2587", "\u2588"};
    std::string row;
    for (float v : levels) {
        float clamped = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
        // Rounds to the nearest of nine steps, 0 to 8: a level of 0.5 gives index 4, the half
        // block, and 0.05 gives 0, a blank.
        row += kEighths[std::lround(clamped * 8)];
    }
    return row;
}

std::vector<uint8_t> overviewPng(const std::vector<float>& levels, int height, int barWidth) {
    // Each level takes its bar and one column of gap: 400 levels with bars of 2 make 1200 pixels.
    // No levels still give a width of 1, as PNG does not allow 0.
    const int width = std::max<int>(1, int(levels.size()) * (barWidth + 1));
    const uint8_t background[3] = {0x1c, 0x1f, 0x24}, bar[3] = {0x5a, 0xb4, 0xe6}, centre[3] = {0x3a, 0x40, 0x4a};
    // For a height of 160 the middle is row 80 and the reach 78, which leaves a margin above and
    // below a full bar.
    const int middle = height / 2, reach = std::max(1, height / 2 - 2);
    // Rows of RGB pixels, each after a filter byte of 0 (none).
    std::vector<uint8_t> raw(size_t(height) * (1 + size_t(width) * 3));
    for (int y = 0; y < height; y++) {
        uint8_t* row = raw.data() + size_t(y) * (1 + size_t(width) * 3);
        row[0] = 0;
        for (int x = 0; x < width; x++) {
            // With bars of 2, columns 3 and 4 belong to level 1 and column 5 is the gap after it.
            const size_t index = size_t(x) / size_t(barWidth + 1);
            const bool inBar = index < levels.size() && x % (barWidth + 1) < barWidth;
            const float v = inBar && std::isfinite(levels[index]) ? std::clamp(levels[index], 0.0f, 1.0f) : 0.0f;
            // The bar extends this far both ways from the middle: 0.5 with a reach of 78 gives 39,
            // rows 41 to 119. At 0 no bar is drawn and the centre line shows through.
            const int half = int(std::lround(v * float(reach)));
            const uint8_t* colour = inBar && std::abs(y - middle) <= half && half > 0 ? bar
                                    : y == middle                                     ? centre
                                                                                      : background;
            std::copy(colour, colour + 3, row + 1 + size_t(x) * 3);
        }
    }
    // compressBound gives the largest size the result can have, so one call suffices; compress2
    // then replaces packedSize with the size really used.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), Z_BEST_COMPRESSION) != Z_OK) return {};
    packed.resize(packedSize);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    for (uint32_t v : {uint32_t(width), uint32_t(height)})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(uint8_t(v >> shift));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter method, no interlace
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", {});
    return png;
}

int printOverview(const std::string& path) {
    const int columns = std::max(2, terminalColumns());
    const bool live = isatty(STDOUT_FILENO);
    std::vector<float> levels;
    // On a terminal the row grows as the levels come in; the final, scaled row replaces it.
    auto progress = [live](const std::vector<float>& soFar) {
        if (!live) return;
        std::printf("\r%s", levelBars(soFar).c_str());
        // The row has no newline, so without the flush it could stay in the buffer.
        std::fflush(stdout);
    };
    if (!buildOverview(path, columns, levels, progress)) {
        if (live) std::printf("\r");
        std::fprintf(stderr, "kwplay: no overview of %s (the file cannot be opened as audio)\n", path.c_str());
        return 1;
    }
    // The last position lies at the very end of the stream: one level more than the columns
    // may come, and would wrap the row.
    if (levels.size() > size_t(columns)) levels.resize(size_t(columns));
    std::printf("%s%s\n", live ? "\r" : "", levelBars(levels).c_str());
    return 0;
}

int writeOverviewPng(const std::string& path, const std::string& out) {
    constexpr int kBars = 400, kBarWidth = 2, kHeight = 160;
    std::vector<float> levels;
    if (!buildOverview(path, kBars, levels)) {
        std::fprintf(stderr, "kwplay: no overview of %s (the file cannot be opened as audio)\n", path.c_str());
        return 1;
    }
    const std::vector<uint8_t> png = overviewPng(levels, kHeight, kBarWidth);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    file.close();
    // Tested after close(), which flushes, so a write that fails only then is noticed too. An
    // empty picture means that compression failed; by now the output file has already been created
    // or truncated.
    if (png.empty() || !file) {
        std::fprintf(stderr, "kwplay: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("%s: %zu levels, %s\n", path.c_str(), levels.size(), out.c_str());
    return 0;
}

}  // namespace kw::play
