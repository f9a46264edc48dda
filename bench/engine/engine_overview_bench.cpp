// The waveform overview of a ten-minute FLAC file: the time of one whole build, on the clock
// and in processor time of the whole process (the builder's worker and the library's decoding
// thread together), for bar counts from a small to a wide view. The worker sleeps 2 ms per
// position by design, so the clock time holds count × 2 ms of sleep.
//
// Run from the build folder: bench/engine/engine_overview_bench (taskset -c N for one core).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/KWBass.h"
#include "engine/KWBassHistogramBuilder.h"
#include "platform/audio/audiolib.h"
#include "platform/dispatch/dispatch.h"

namespace {

// Ten minutes of music-like stereo sound (a chord with noise, so that FLAC has work to do),
// encoded once per run; KW_BENCH_FILE names another file to take instead.
const std::string& tenMinuteFlac() {
    static const std::string path = []() -> std::string {
        if (const char* file = std::getenv("KW_BENCH_FILE")) return file;
        auto dir = std::filesystem::temp_directory_path() / ("kw-histogram-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::string file = (dir / "ten-minutes.flac").string();
        std::string cmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i "
            "\"aevalsrc=0.2*sin(2*PI*220*t)*(1+sin(t))+0.2*sin(2*PI*277*t)+0.05*(random(0)-0.5)|"
            "0.2*sin(2*PI*221*t)*(1+cos(t))+0.2*sin(2*PI*331*t)+0.05*(random(1)-0.5):s=44100:d=600\" "
            "-c:a flac " +
            file;
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::atexit([] { std::filesystem::remove_all(std::filesystem::path(tenMinuteFlac()).parent_path()); });
        return file;
    }();
    return path;
}

void loadFlacPlugin() {
    static bool done = [] {
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        return BASS_PluginLoad((KWBass::pluginFolder() + "/libbassflac.so").c_str(), 0) != 0;
    }();
    if (!done) std::abort();
}

void BM_OverviewOfTenMinuteFlac(benchmark::State& state) {
    loadFlacPlugin();
    const std::string& path = tenMinuteFlac();
    const int64_t count = state.range(0);
    size_t levels = 0;
    for (auto _ : state) {
        auto builder = KWBassHistogramBuilder::init();
        std::atomic<bool> done{false};
        bool started = builder->startCreatingHistoForPath(
            path, count, [](int64_t, const KWBassHistogramBuilder::Levels&) {}, [&] { done = true; });
        if (!started) std::abort();
        // The updates go to the main queue, which this thread drains as a host would.
        while (!done) kw_dispatch_main_drain(std::chrono::milliseconds(5), [&] { return done.load(); });
        while (builder->isBuilding()) kw_dispatch_main_drain(std::chrono::milliseconds(1));
        levels = builder->levels().size();
    }
    state.counters["levels"] = double(levels);
}
BENCHMARK(BM_OverviewOfTenMinuteFlac)
    ->Arg(2)
    ->Arg(100)
    ->Arg(400)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
