// The graph effect's cost: half a minute of stereo sound at 48 kHz rendered in blocks of 1024
// frames, plain and through a graph of two converters and a gain node, on a decoding stream
// and on a decoding mixer stream (what the engine's output is). The graph's rendering must
// cost at most 1.5 times the plain stream's. Allocations made while the graph renders are
// counted (a counting operator new and malloc) and reported; they must be 0.
// Run it on one core: taskset -c 0 build/bench/effects/kw_audio_unit_dsp_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "effects/KWAudioUnitDSP.h"
#include "platform/audiotoolbox/AudioToolbox.h"
#include "tests/support/allocation_counter.h"

namespace {

constexpr double kSeconds = 30;
constexpr unsigned kRate = 48000;

// Half a minute of music-like stereo float WAV, written once.
std::string clip() {
    auto dir = std::filesystem::temp_directory_path() / "kw-graph-bench";
    std::filesystem::create_directories(dir);
    std::string path = (dir / "clip.wav").string();
    if (!std::filesystem::exists(path)) {
        std::string cmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=0.2*sin(2*PI*220*t)+0.1*sin(2*PI*331*t)+"
            "0.05*(random(0)-0.5)|0.2*sin(2*PI*277*t)+0.05*(random(1)-0.5):s=48000:d=30\" -c:a pcm_f32le " +
            path;
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return path;
}

// A gain unit as a host registers it.
class Gain final : public kw::audiotoolbox::AudioUnitKernel {
public:
    OSStatus render(AudioUnitRenderActionFlags*, const AudioTimeStamp&, AudioUnitElement, UInt32 frames,
                    std::span<const AudioBufferList* const> inputs, AudioBufferList& output) override {
        for (UInt32 b = 0; b < output.mNumberBuffers; b++) {
            const float* __restrict in = static_cast<const float*>(inputs[0]->mBuffers[b].mData);
            float* __restrict out = static_cast<float*>(output.mBuffers[b].mData);
            for (UInt32 i = 0; i < frames; i++) out[i] = in[i] * 0.5f;
        }
        return noErr;
    }
};

constexpr AudioComponentDescription kGain{kAudioUnitType_Effect, kwFourCC("gain"), kwFourCC("kwbn"), 0, 0};
constexpr AudioComponentDescription kConverter{kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter,
                                               kAudioUnitManufacturer_Apple, 0, 0};

// Interleaver (node 1), deinterleaver (node 2), gain (node 3), connected 2 -> 3 -> 1.
AUGraph hostGraph() {
    static bool registered = AudioComponentRegister(&kGain, "Gain", 1, [] { return std::make_unique<Gain>(); });
    (void)registered;
    AUGraph graph;
    NewAUGraph(&graph);
    AUGraphOpen(graph);
    AUNode interleaver, deinterleaver, gain;
    AUGraphAddNode(graph, &kConverter, &interleaver);
    AUGraphAddNode(graph, &kConverter, &deinterleaver);
    AUGraphAddNode(graph, &kGain, &gain);
    AUGraphConnectNodeInput(graph, deinterleaver, 0, gain, 0);
    AUGraphConnectNodeInput(graph, gain, 0, interleaver, 0);
    // At the stream's rate, so that no iteration reassembles it.
    for (AUNode node : {interleaver, deinterleaver, gain}) {
        AudioUnit unit;
        AUGraphNodeInfo(graph, node, nullptr, &unit);
        for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
            Float64 rate = kRate;
            AudioUnitSetProperty(unit, kAudioUnitProperty_SampleRate, scope, 0, &rate, sizeof rate);
        }
    }
    auto interleaved = KWAudioUnitDSP::_interleavedStreamFormatWithSampleRate(kRate, 2);
    AudioUnit unit;
    AUGraphNodeInfo(graph, interleaver, nullptr, &unit);
    AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &interleaved,
                         sizeof interleaved);
    AUGraphNodeInfo(graph, deinterleaver, nullptr, &unit);
    AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &interleaved,
                         sizeof interleaved);
    AUGraphInitialize(graph);
    return graph;
}

// A decoding stream (range 0) or a decoding mixer with the stream as its source (range 1).
struct Stream {
    DWORD source = 0, mixer = 0;
    explicit Stream(bool withMixer) {
        source = BASS_StreamCreateFile(FALSE, clip().c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        if (withMixer) {
            mixer = BASS_Mixer_StreamCreate(kRate, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_END);
            BASS_Mixer_StreamAddChannel(mixer, source, BASS_MIXER_CHAN_NORAMPIN);
        }
        if (!source || (withMixer && !mixer)) std::abort();
    }
    ~Stream() {
        if (mixer) BASS_StreamFree(mixer);
        BASS_StreamFree(source);
    }
    DWORD output() const { return mixer ? mixer : source; }
};

double renderAll(DWORD channel) {
    static std::vector<float> block(2 * 1024);
    double frames = 0;
    for (;;) {
        DWORD got = BASS_ChannelGetData(channel, block.data(), DWORD(block.size() * 4) | BASS_DATA_FLOAT);
        if (got == DWORD(-1) || got == 0) break;
        frames += got / 8.0;
        benchmark::DoNotOptimize(block.data());
    }
    return frames;
}

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void setUp() {
    static bool done = [] {
        BASS_Init(0, kRate, 0, nullptr, nullptr);
        clip();
        return true;
    }();
    (void)done;
}

void BM_PlainStream(benchmark::State& state) {
    setUp();
    double audio = 0;
    const double cpu0 = processSeconds();
    for (auto _ : state) {
        Stream stream(state.range(0) == 1);
        audio += renderAll(stream.output()) / kRate;
    }
    // Audio per second of processor time of all the process's threads (the file reader's too).
    state.counters["x_realtime_cpu"] = audio / (processSeconds() - cpu0);
}
BENCHMARK(BM_PlainStream)->Arg(0)->Arg(1)->ArgName("mixer")->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ThroughGraph(benchmark::State& state) {
    setUp();
    AUGraph graph = hostGraph();
    double audio = 0;
    long allocations = 0;
    const double cpu0 = processSeconds();
    for (auto _ : state) {
        Stream stream(state.range(0) == 1);
        auto unit = KWAudioUnitDSP::initWithChannel(stream.output());
        unit->enableWithGraph(graph);
        if (!unit->enabled()) std::abort();
        kw::test::allocations::CountOnThisThread count;
        audio += renderAll(stream.output()) / kRate;
        allocations += count.allocations();
        if (!unit->enabled()) std::abort();
    }
    state.counters["x_realtime_cpu"] = audio / (processSeconds() - cpu0);
    DisposeAUGraph(graph);
    state.counters["allocations"] = double(allocations);
}
BENCHMARK(BM_ThroughGraph)->Arg(0)->Arg(1)->ArgName("mixer")->Unit(benchmark::kMillisecond)->MinTime(2);

// The graph alone, pulled in slices of 1024 frames from memory: its share of the cost above.
void BM_GraphAlone(benchmark::State& state) {
    AUGraph graph = hostGraph();
    std::vector<float> block(2 * 1024, 0.25f);
    AudioBufferList slice{1, {{2, UInt32(block.size() * 4), block.data()}}};
    AURenderCallbackStruct feed{__AURenderBufferProc, &slice};
    AudioUnit interleaver, deinterleaver;
    AUGraphNodeInfo(graph, 1, nullptr, &interleaver);
    AUGraphNodeInfo(graph, 2, nullptr, &deinterleaver);
    AudioUnitSetProperty(deinterleaver, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &feed,
                         sizeof feed);
    AudioTimeStamp time{};
    time.mFlags = kAudioTimeStampSampleTimeValid;
    double frames = 0;
    for (auto _ : state) {
        AudioBufferList out = slice;
        if (AudioUnitRender(interleaver, nullptr, &time, 0, 1024, &out) != noErr) std::abort();
        time.mSampleTime += 1024;
        frames += 1024;
    }
    state.counters["x_realtime"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
    DisposeAUGraph(graph);
}
BENCHMARK(BM_GraphAlone);

}  // namespace

BENCHMARK_MAIN();
