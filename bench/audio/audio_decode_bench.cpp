// Decoding speed of a decoding channel against the ffmpeg command on the same file, the
// chain cost of a volume effect and ten equaliser bands, as multiples of real time, and the
// time of a sample-exact seek in a long file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Run from the build folder; KW_AUDIO_PLUGINS names the plug-in folder (default: lib).

#include "bench/audio/bench_effects.h"
#include "platform/audio/audiolib.h"

namespace {

const std::string& workDir() {
    static const std::string dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("kw-audio-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        return d.string();
    }();
    return dir;
}

// A minute of music-like sound (a chord with noise), encoded once per run.
std::string clip(const std::string& ext, const std::string& codec) {
    std::string path = workDir() + "/clip." + ext;
    if (!std::filesystem::exists(path)) {
        std::string cmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i "
            "\"aevalsrc=0.2*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)+0.1*sin(2*PI*330*t)+0.05*(random(0)-0.5)|"
            "0.2*sin(2*PI*221*t)+0.2*sin(2*PI*278*t)+0.1*sin(2*PI*331*t)+0.05*(random(1)-0.5):s=44100:d=60\" " +
            codec + " " + path;
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return path;
}

void init() {
    static bool done = [] {
        // The device's clock is chosen when it is initialised: the played benchmark needs the
        // virtual one, whichever benchmark runs first.
        setenv("KWAUDIO_CLOCK", "fast", 1);
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        const char* dir = std::getenv("KW_AUDIO_PLUGINS");
        std::string d = dir ? dir : "lib";
        for (const char* p : {"libbassflac.so", "libbassopus.so", "libbass_mpc.so"})
            BASS_PluginLoad((d + "/" + p).c_str(), 0);
        return true;
    }();
    (void)done;
}

double decodeSeconds(const std::string& path, std::vector<float>& buf) {
    DWORD ch =
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_STREAM_PRESCAN);
    if (!ch) std::abort();
    QWORD bytes = 0;
    for (;;) {
        DWORD got = BASS_ChannelGetData(ch, buf.data(), DWORD(buf.size() * 4));
        if (got == DWORD(-1) || got == 0) break;
        bytes += got;
    }
    double secs = BASS_ChannelBytes2Seconds(ch, bytes);
    BASS_StreamFree(ch);
    return secs;
}

void channelDecode(benchmark::State& state, const std::string& ext, const std::string& codec) {
    init();
    std::string path = clip(ext, codec);
    std::vector<float> buf(16384);
    double audio = 0;
    for (auto _ : state) audio += decodeSeconds(path, buf);
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
}

void commandDecode(benchmark::State& state, const std::string& ext, const std::string& codec) {
    std::string path = clip(ext, codec);
    std::string cmd = "ffmpeg -nostdin -v error -threads 1 -i " + path + " -f null - ";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) std::abort();
    state.counters["x_realtime"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ChannelFlac(benchmark::State& s) { channelDecode(s, "flac", "-c:a flac"); }
void BM_CommandFlac(benchmark::State& s) { commandDecode(s, "flac", "-c:a flac"); }
void BM_ChannelMp3(benchmark::State& s) { channelDecode(s, "mp3", "-c:a libmp3lame -b:a 192k"); }
void BM_CommandMp3(benchmark::State& s) { commandDecode(s, "mp3", "-c:a libmp3lame -b:a 192k"); }
BENCHMARK(BM_ChannelFlac)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CommandFlac)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ChannelMp3)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CommandMp3)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The chain alone: a volume effect and ten equaliser bands over a decoded block, repeated.
void BM_ChainVolumeAndTenBands(benchmark::State& state) {
    init();
    std::string path = clip("wav", "-c:a pcm_f32le");
    DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    HFX vol = BASS_ChannelSetFX(ch, BASS_FX_BFX_VOLUME, 1);
    BASS_BFX_VOLUME v{0, 0.8f};
    BASS_FXSetParameters(vol, &v);
    HFX eq = BASS_ChannelSetFX(ch, BASS_FX_BFX_PEAKEQ, 0);
    for (int b = 0; b < 10; b++) {
        BASS_BFX_PEAKEQ p{b, 1.0f, 0, 32.0f * float(1 << b), b % 2 ? 3.0f : -3.0f, -1};
        BASS_FXSetParameters(eq, &p);
    }
    std::vector<float> buf(2 * 4410);
    double audio = 0;
    for (auto _ : state) {
        DWORD got = BASS_ChannelGetData(ch, buf.data(), DWORD(buf.size() * 4));
        if (got == DWORD(-1)) {
            BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE);
            continue;
        }
        audio += BASS_ChannelBytes2Seconds(ch, got);
    }
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    BASS_StreamFree(ch);
}
// A played stream with the volume effect and ten bands into "no sound" on the virtual clock:
// mixing, effects and output, end to end, as a multiple of real time.
void BM_PlayFastNullVolumeAndTenBands(benchmark::State& state) {
    init();
    std::string path = clip("wav", "-c:a pcm_f32le");
    double audio = 0;
    for (auto _ : state) {
        DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_SAMPLE_FLOAT);
        addVolumeAndTenBands(ch, 0, 0.8f);
        BASS_ChannelPlay(ch, FALSE);
        while (BASS_ChannelIsActive(ch) == BASS_ACTIVE_PLAYING)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        audio += BASS_ChannelBytes2Seconds(ch, BASS_ChannelGetLength(ch, BASS_POS_BYTE));
        BASS_StreamFree(ch);
    }
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlayFastNullVolumeAndTenBands)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_ChainVolumeAndTenBands)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Ten minutes of the same sound; Musepack through its own encoder.
std::string longClip(const std::string& ext, const std::string& codec) {
    std::string path = workDir() + "/long." + ext;
    if (std::filesystem::exists(path)) return path;
    std::string wav = workDir() + "/long.wav";
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i "
        "\"aevalsrc=0.2*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)+0.05*(random(0)-0.5)|"
        "0.2*sin(2*PI*221*t)+0.2*sin(2*PI*278*t)+0.05*(random(1)-0.5):s=44100:d=600\" ";
    if (ext == "mpc")
        cmd += "-c:a pcm_s16le " + wav + " && mpcenc --silent --overwrite " + wav + " " + path;
    else
        cmd += codec + " " + path;
    if (std::system(cmd.c_str()) != 0) std::abort();
    return path;
}

// Seeks to positions spread over the file (each another one, never the one before), reading
// a little after each, on a channel opened once.
void seekLong(benchmark::State& state, const std::string& ext, const std::string& codec) {
    init();
    std::string path = longClip(ext, codec);
    DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (!ch) std::abort();
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(ch, &info);
    QWORD frames = BASS_ChannelGetLength(ch, BASS_POS_BYTE) / (4 * info.chans);
    std::vector<float> buf(4096 * info.chans);
    uint64_t i = 0;
    for (auto _ : state) {
        QWORD target = (frames / 13) * (1 + (i++ * 7) % 12) + 17;
        if (!BASS_ChannelSetPosition(ch, target * 4 * info.chans, BASS_POS_BYTE)) std::abort();
        benchmark::DoNotOptimize(BASS_ChannelGetData(ch, buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT));
    }
    BASS_StreamFree(ch);
}
void BM_SeekLongVorbis(benchmark::State& s) { seekLong(s, "ogg", "-c:a libvorbis -q:a 4"); }
void BM_SeekLongOpus(benchmark::State& s) { seekLong(s, "opus", "-c:a libopus -b:a 96k"); }
void BM_SeekLongOggFlac(benchmark::State& s) { seekLong(s, "oga", "-c:a flac"); }
void BM_SeekLongMusepack(benchmark::State& s) { seekLong(s, "mpc", ""); }
BENCHMARK(BM_SeekLongVorbis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeekLongOpus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeekLongOggFlac)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeekLongMusepack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
