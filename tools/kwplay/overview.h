// kwplay's waveform overview: what the engine's overview builder makes of a file, shown to a
// person, as a row of level bars on the terminal or as a PNG picture.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kw::play {

// Builds the overview of `path` with `count` levels, as a host would: engine started (for its
// format plug-ins), builder on its own queue, updates drained on this thread's main queue.
// `progress` hears each update. False when the builder could not start.
using Progress = std::function<void(const std::vector<float>& levels)>;
bool buildOverview(const std::string& path, int64_t count, std::vector<float>& levels,
                   const Progress& progress = nullptr);

// One character per level: eighths of a block, from a blank for 0 to a full block for 1.
std::string levelBars(const std::vector<float>& levels);

// PNG bytes (8-bit RGB) of the levels as bars mirrored around a centre line, one bar per
// `barWidth` pixels with a pixel between bars.
std::vector<uint8_t> overviewPng(const std::vector<float>& levels, int height, int barWidth);

// The options: print the bars across the terminal, or write the picture. Exit codes.
int printOverview(const std::string& path);
int writeOverviewPng(const std::string& path, const std::string& out);

}  // namespace kw::play
