// How long a network stream's creation takes against a server that answers its head and a
// little audio and then falls silent (bounded by the net timeout, here 500 ms), and how long a
// free of a stream takes while its server has fallen silent (the transfer is aborted at once).
// Wall-clock figures of a loopback server on this machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>

#include "platform/audio/audiolib.h"
#include "tests/support/loopback_server.h"

namespace {

using kw::test::LoopbackServer;

// Serves `start`, the head of a file a hundred times as long, then holds each connection open
// without a word until it is closed.
LoopbackServer::Handler silentAfter(std::string start) {
    const size_t sent = start.size();
    start.resize(sent * 100, '\0');
    return kw::test::serving({.bytes = std::move(start), .contentType = "audio/wav", .stallAfter = sent});
}

// The start of a 16-bit stereo WAV file: its head and `frames` frames of a tone.
std::string wavStart(uint32_t frames) {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::string s = "RIFF" + u32(0x7FFFFFF0) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(44100) + u32(44100 * 4) +
                    u16(4) + u16(16) + "data" + u32(0x7FFFFF00);
    for (uint32_t i = 0; i < frames; i++) {
        auto v = int16_t(8000 * std::sin(i * 0.0627));
        s += u16(uint16_t(v)) + u16(uint16_t(v));
    }
    return s;
}

void init() {
    static bool done = [] {
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 500);
        BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 200);
        return true;
    }();
    (void)done;
}

// 2,000 bytes after the head, then silence: the probe cannot finish, the creation times out.
void BM_CreateAgainstASilentServer(benchmark::State& state) {
    init();
    LoopbackServer server(silentAfter(wavStart(0).substr(0, 44) + std::string(1956, '\0')),
                          LoopbackServer::eachOnItsOwnThread);
    for (auto _ : state) {
        DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        if (ch) BASS_StreamFree(ch);
    }
}
BENCHMARK(BM_CreateAgainstASilentServer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A stream that opened on a second of audio, freed while its server says nothing more.
void BM_FreeDuringAStalledDownload(benchmark::State& state) {
    init();
    LoopbackServer server(silentAfter(wavStart(44100)), LoopbackServer::eachOnItsOwnThread);
    for (auto _ : state) {
        state.PauseTiming();
        DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        if (!ch) {
            state.SkipWithError("the stream did not open");
            break;
        }
        state.ResumeTiming();
        BASS_StreamFree(ch);
    }
}
BENCHMARK(BM_FreeDuringAStalledDownload)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
