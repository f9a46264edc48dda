// A mixer stream playing two FLAC sources at 44.1 kHz resampled into 48 kHz (the default
// resampling quality), with a volume effect and ten equaliser bands on the mixer, into "no
// sound" on the virtual clock: decoding, resampling, mixing, effects and output end to end, as
// a multiple of real time; and one source at a volume, without the equaliser. Run it on one core: taskset -c 0
// build/bench/audio/audio_mixer_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/audio/bench_effects.h"
#include "platform/audio/audiolib.h"
#include "platform/audio/mix/resampler.h"

namespace {

// Half a minute of music-like sound (a chord with noise) as FLAC, encoded once.
std::string clip(int voice) {
    auto dir = std::filesystem::temp_directory_path() / "kw-mixer-bench";  // the same clips every run
    std::filesystem::create_directories(dir);
    std::string path = (dir / ("clip" + std::to_string(voice) + ".flac")).string();
    if (!std::filesystem::exists(path)) {
        std::string f = std::to_string(220 + 30 * voice);
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=0.2*sin(2*PI*" + f +
                          "*t)+0.1*sin(2*PI*331*t)+0.05*(random(0)-0.5)|0.2*sin(2*PI*" + f +
                          "*t)+0.05*(random(1)-0.5):s=44100:d=30\" -c:a flac " + path;
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return path;
}

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Plays `voices` FLAC sources through a 48 kHz mixer to their end, with the volume effect and
// ten bands on the mixer or (without them) the volume attribute only.
void playMixer(benchmark::State& state, int voices, bool tenBands) {
    setenv("KWAUDIO_CLOCK", "fast", 1);
    BASS_Init(0, 48000, 0, nullptr, nullptr);
    const char* dir = std::getenv("KW_AUDIO_PLUGINS");
    BASS_PluginLoad((std::string(dir ? dir : "lib") + "/libbassflac.so").c_str(), 0);
    const std::string a = clip(0), b = clip(1);
    double audio = 0;
    const double cpu0 = processSeconds();
    for (auto _ : state) {
        DWORD mixer = BASS_Mixer_StreamCreate(48000, 2, DWORD(BASS_SAMPLE_FLOAT) | DWORD(BASS_MIXER_END));
        DWORD flags = DWORD(BASS_MIXER_CHAN_NORAMPIN) | DWORD(BASS_MIXER_CHAN_DOWNMIX);
        std::vector<DWORD> sources;
        for (int i = 0; i < voices; i++) {
            sources.push_back(
                BASS_StreamCreateFile(FALSE, (i ? b : a).c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
            if (!sources.back() || !BASS_Mixer_StreamAddChannel(mixer, sources.back(), flags)) std::abort();
            BASS_ChannelSetAttribute(sources.back(), BASS_ATTRIB_VOL, 1.0f / float(voices));
        }
        if (tenBands)
            addVolumeAndTenBands(mixer, -1, 1.2f);
        else
            BASS_ChannelSetAttribute(mixer, BASS_ATTRIB_VOL, 0.8f);
        BASS_ChannelPlay(mixer, FALSE);
        while (BASS_ChannelIsActive(mixer) == BASS_ACTIVE_PLAYING)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        audio += 30.0;
        BASS_StreamFree(mixer);
        for (DWORD src : sources) BASS_StreamFree(src);
    }
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    // Audio per second of processor time of all the process's threads: the speed on one core
    // of its own, whatever else the machine runs.
    state.counters["x_realtime_cpu"] = audio / (processSeconds() - cpu0);
}
void BM_MixerTwoFlacResampledVolumeAndTenBands(benchmark::State& s) { playMixer(s, 2, true); }
// The output chain without equaliser: one FLAC resampled to 48 kHz at a volume.
void BM_MixerFlacResampledVolume(benchmark::State& s) { playMixer(s, 1, false); }
BENCHMARK(BM_MixerTwoFlacResampledVolumeAndTenBands)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_MixerFlacResampledVolume)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The resampler alone, 44.1 to 48 kHz stereo at each quality, in blocks the size a mixer uses.
void BM_Resampler(benchmark::State& state) {
    auto r = kw::audio::Resampler::create(2, 44100, 48000, int(state.range(0)));
    std::vector<float> in(2 * 941), out(2 * 1024);
    for (size_t i = 0; i < in.size(); i++) in[i] = float(std::sin(double(i) * 0.01));
    double audio = 0;
    for (auto _ : state) {
        auto res = r->process(in.data(), 941, out.data(), 1024);
        benchmark::DoNotOptimize(out.data());
        audio += double(res.consumed) / 44100;
    }
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resampler)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
