// The engine's main road, as a host drives it:
//   BM_PlayURLToFirstSample   playURL of a local FLAC until its first sample reaches the device
//                             (the output mixer renders it for the device), on "Null Output" in
//                             real time; 20 requests, their median.
//   BM_RealTimePlaybackWithEqualiser
//                             FLAC played in real time through the mixer with the equaliser on:
//                             the processor time of the whole process per second of audio
//                             (counter cpu_percent: percent of one core).
//   BM_GaplessPlaylistRendered
//                             kwplay rendering a gapless playlist of 20 FLAC tracks on the file
//                             output with KWAUDIO_CLOCK=fast, from start to exit (counter
//                             times_real_time: seconds of audio per second on the clock).
//
// Run from the build folder: bench/engine/engine_play_bench (taskset -c N for one core).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "platform/audio/audiolib.h"
#include "platform/dispatch/dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::filesystem::path& scratch() {
    static const auto dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("kw-play-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        std::atexit([] { std::filesystem::remove_all(scratch()); });
        return path;
    }();
    return dir;
}

// Music-like stereo sound (a chord with noise, so that FLAC has work to do), `seconds` long.
std::string flac(const std::string& name, int seconds, int variant = 0) {
    const std::string file = (scratch() / (name + ".flac")).string();
    if (std::filesystem::exists(file)) return file;
    const std::string base = std::to_string(220 + 7 * variant);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=0.2*sin(2*PI*" + base +
                            "*t)*(1+sin(t))+0.2*sin(2*PI*277*t)+0.05*(random(0)-0.5)|"
                            "0.2*sin(2*PI*221*t)*(1+cos(t))+0.2*sin(2*PI*331*t)+0.05*(random(1)-0.5):s=44100:d=" +
                            std::to_string(seconds) + "\" -c:a flac '" + file + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return file;
}

class Host final : public KWBassPlayDelegate {
public:
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
};

// An engine on "Null Output" in real time, volume 100.
struct Engine {
    std::shared_ptr<Host> host = std::make_shared<Host>();
    std::shared_ptr<KWBass> engine;

    Engine() {
        engine = KWBass::initWithDelegate(host);
        engine->deviceManager()->setAudioDeviceOutputName(std::string("Null Output"));
        const bool ready = kw_dispatch_main_drain(std::chrono::seconds(10), [&] {
            return engine->currentAudioDevice() && engine->currentAudioDevice()->deviceName() == "Null Output";
        });
        if (!ready) std::abort();
        engine->setVolume(100);
    }
    ~Engine() {
        engine->stop();
        engine.reset();
    }
};

// The mixing thread's first block with sound in it: when it was rendered.
std::atomic<int64_t> gFirstSound{0};
void noteSound(HDSP, DWORD, void* buffer, DWORD length, void*) {
    if (gFirstSound.load(std::memory_order_relaxed)) return;
    const float* samples = static_cast<const float*>(buffer);
    for (DWORD i = 0; i < length / sizeof(float); ++i)
        if (samples[i] != 0) {
            gFirstSound = Clock::now().time_since_epoch().count();
            return;
        }
}

void BM_PlayURLToFirstSample(benchmark::State& state) {
    Engine e;
    const auto url = kw::URL::fileURLWithPath(flac("first-sample", 30));
    uint32_t watched = 0;
    for (auto _ : state) {
        e.engine->stop();
        kw_dispatch_main_drain(std::chrono::milliseconds(50));
        if (const uint32_t mixer = e.engine->outputMixer()->mainHandle(); mixer != watched) {
            BASS_ChannelSetDSP(mixer, noteSound, nullptr, -100);  // after every effect
            watched = mixer;
        }
        gFirstSound = 0;
        const auto start = Clock::now();
        e.engine->playURL(url, std::make_shared<kw::Object>());
        const bool heard = kw_dispatch_main_drain(std::chrono::seconds(10), [] { return gFirstSound.load() != 0; });
        if (!heard) {
            state.SkipWithError("no sound reached the device");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(Clock::duration(gFirstSound.load()) - start.time_since_epoch()).count());
    }
}
BENCHMARK(BM_PlayURLToFirstSample)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_RealTimePlaybackWithEqualiser(benchmark::State& state) {
    Engine e;
    const auto url = kw::URL::fileURLWithPath(flac("real-time", 60));
    e.engine->enableEQWithPreamp(-3, std::vector<double>{3, 2, 1, 0, -1, -2, 0, 1, 2, 3});
    const double seconds = double(state.range(0));
    double cpu = 0, audio = 0;
    for (auto _ : state) {
        e.engine->playURL(url, std::make_shared<kw::Object>());
        // The first second (opening, filling the buffers) is not counted.
        kw_dispatch_main_drain(std::chrono::seconds(1));
        const double cpuStart = processSeconds();
        const auto start = Clock::now();
        kw_dispatch_main_drain(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
        cpu += processSeconds() - cpuStart;
        audio += std::chrono::duration<double>(Clock::now() - start).count();
        e.engine->stop();
    }
    state.counters["cpu_percent"] = 100 * cpu / audio;
}
BENCHMARK(BM_RealTimePlaybackWithEqualiser)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

void BM_GaplessPlaylistRendered(benchmark::State& state) {
    const int tracks = 20, seconds = int(state.range(0));
    std::vector<std::string> arguments = {KWPLAY_PATH, "--device", "File Output", "--quiet"};
    for (int i = 0; i < tracks; ++i) arguments.push_back(flac("playlist-" + std::to_string(i), seconds, i));
    const std::string output = (scratch() / "playlist.wav").string();
    double wall = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const pid_t child = fork();
        if (child == 0) {
            setenv("KWAUDIO_FILE_OUTPUT", output.c_str(), 1);
            setenv("KWAUDIO_CLOCK", "fast", 1);
            if (!freopen("/dev/null", "w", stdout)) _exit(127);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("kwplay failed");
            break;
        }
    }
    state.counters["times_real_time"] = double(tracks * seconds) * double(state.iterations()) / wall;
}
BENCHMARK(BM_GaplessPlaylistRendered)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
