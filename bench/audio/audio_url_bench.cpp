// How long a network stream's creation takes against a server that answers its head and a
// little audio and then falls silent (bounded by the net timeout, here 500 ms), and how long a
// free of a stream takes while its server has fallen silent (the transfer is aborted at once).
// Wall-clock figures of a loopback server on this machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audiolib.h"

namespace {

// A loopback server that sends an HTTP head and `bytes` bytes of a WAV file, then holds each
// connection open without a word until it is closed.
class SilentServer {
public:
    explicit SilentServer(std::string body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                                   std::to_string(body_.size() * 100) + "\r\n\r\n";
                std::string all = head + body_;
                send(c, all.data(), all.size(), MSG_NOSIGNAL);
                clients_.push_back(c);  // kept silent and open
            }
        });
    }
    ~SilentServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        for (int c : clients_) close(c);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    std::string body_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
    std::vector<int> clients_;
};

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
    SilentServer server(wavStart(0).substr(0, 44) + std::string(1956, '\0'));
    for (auto _ : state) {
        DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, BASS_STREAM_DECODE, nullptr, nullptr);
        if (ch) BASS_StreamFree(ch);
    }
}
BENCHMARK(BM_CreateAgainstASilentServer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A stream that opened on a second of audio, freed while its server says nothing more.
void BM_FreeDuringAStalledDownload(benchmark::State& state) {
    init();
    SilentServer server(wavStart(44100));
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
