// Files over HTTP with their length: one 30-second recording served by a loopback server in each
// format, with and without ranged requests, has its length, seeks to the right place (what is
// read there is an independent decode of the file at that point) and reads back to its start;
// served without a length it is a stream without one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n, size -= size_t(n);
    }
    return true;
}
bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

// How the server sends the body.
enum class Serving {
    ranges,    // a Content-Length, and parts of the body on request
    noRanges,  // a Content-Length; a Range header is ignored
    chunked,   // neither: the body in chunks, its length unknown until its end
};

// An HTTP file server on 127.0.0.1, each connection on a thread of its own (a ranged request
// comes while the first transfer is still open).
class FileServer {
public:
    // `held`: the transfer of the whole body sends that many bytes at once and the rest slowly
    // (ranged ones send all they are asked for at once).
    FileServer(std::string body, Serving serving, size_t held = 0)
        : body_(std::move(body)), serving_(serving), held_(held) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accepting_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard lock(mutex_);
                connections_.emplace_back([this, c] {
                    serve(c);
                    close(c);
                });
            }
        });
    }
    // The clients must have let go first (a held-back transfer blocks its thread in send).
    ~FileServer() {
        shutdown(fd_, SHUT_RDWR);
        accepting_.join();
        close(fd_);
        for (auto& t : connections_) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/clip"; }
    int rangedRequests() const { return ranged_; }

private:
    void serve(int fd) {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, size_t(n));
        }
        size_t from = 0;
        std::string head;
        if (serving_ == Serving::chunked) {
            head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        } else if (size_t at = request.find("Range: bytes="); at != std::string::npos && serving_ == Serving::ranges) {
            from = std::stoull(request.substr(at + 13));
            ranged_++;
            head = "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes " +
                   std::to_string(from) + "-" + std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) +
                   "\r\nContent-Length: " + std::to_string(body_.size() - from) + "\r\n\r\n";
        } else {
            head = "HTTP/1.1 200 OK\r\n" + std::string(serving_ == Serving::ranges ? "Accept-Ranges: bytes\r\n" : "") +
                   "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
        }
        if (!sendAll(fd, head)) return;
        constexpr size_t kPiece = 16384;
        for (size_t at = from; at < body_.size(); at += kPiece) {
            if (held_ && from == 0 && at >= held_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const size_t n = std::min(kPiece, body_.size() - at);
            if (serving_ == Serving::chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", n);
                if (!sendAll(fd, size)) return;
            }
            if (!sendAll(fd, body_.data() + at, n)) return;
            if (serving_ == Serving::chunked && !sendAll(fd, "\r\n")) return;
        }
        if (serving_ == Serving::chunked) sendAll(fd, "0\r\n\r\n");
    }

    const std::string body_;
    const Serving serving_;
    const size_t held_;
    int fd_ = -1, port_ = 0;
    std::atomic<int> ranged_{0};
    std::thread accepting_;
    std::mutex mutex_;
    std::list<std::thread> connections_;
};

constexpr DWORD kFlags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

struct Format {
    const char* file;
    double tolerance;     // the largest difference from the independent decode after a seek
    bool placedByRanges;  // found beyond what has arrived by ranged reads (MP3 times its frames
                          // only by estimate: its seeks wait for the download to get there)
};
// Lossless formats decode to the same samples; the lossy decoders after a seek to those of a
// decode from the start, once their state has settled.
const Format kFormats[] = {
    {"net/clip.flac", 1e-6, true},     {"net/clip.s16.wav", 1e-6, true}, {"net/clip.cbr.mp3", 1e-4, false},
    {"net/clip.vbr.mp3", 1e-4, false}, {"net/clip.ogg", 1e-4, true},     {"net/clip.opus", 1e-3, true},
};

// Up to `samples` samples of a decoding channel (all to its end for 0), waiting out the moments
// its decoding is behind the network.
std::vector<float> readUpTo(DWORD ch, size_t samples = 0) {
    std::vector<float> out, buf(8192);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!samples || out.size() < samples) && std::chrono::steady_clock::now() < limit) {
        const size_t want = samples ? std::min(buf.size(), samples - out.size()) : buf.size();
        DWORD got = BASS_ChannelGetData(ch, buf.data(), DWORD(want * sizeof(float)) | BASS_DATA_FLOAT);
        if (got == DWORD(-1)) break;
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        out.insert(out.end(), buf.begin(), buf.begin() + got / sizeof(float));
    }
    return out;
}

double seconds(DWORD ch, QWORD bytes) { return BASS_ChannelBytes2Seconds(ch, bytes); }

// The largest difference of `got` from the reference decode at frame `at`.
double differenceAt(const std::vector<float>& reference, int64_t at, const std::vector<float>& got) {
    double most = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const size_t r = size_t(at) * 2 + i;
        most = std::max(most, r < reference.size() ? double(std::fabs(got[i] - reference[r])) : 1.0);
    }
    return most;
}

class NetworkFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        initLibrary();
        BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 10000);
        BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 0);
        BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
    }
};

}  // namespace

TEST_F(NetworkFileTest, EachFormatHasItsLengthAndSeeksWhereTheDecodeIs) {
    for (const Format& format : kFormats) {
        const std::string path = fixture(format.file);
        const std::vector<float> reference = ffmpegDecode(path);
        ASSERT_FALSE(reference.empty()) << path;
        DWORD local = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kFlags);
        ASSERT_NE(local, 0u) << path;
        const QWORD localLength = BASS_ChannelGetLength(local, BASS_POS_BYTE);
        BASS_StreamFree(local);
        for (Serving serving : {Serving::ranges, Serving::noRanges}) {
            SCOPED_TRACE(std::string(format.file) + (serving == Serving::ranges ? " with ranges" : " without ranges"));
            FileServer server(slurp(path), serving);
            DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
            ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
            const QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
            ASSERT_NE(length, QWORD(-1)) << "a network file, not an endless stream";
            EXPECT_NEAR(seconds(ch, length), 30.0, 0.05);
            EXPECT_NEAR(seconds(ch, length), seconds(ch, localLength), 0.03) << "the length of the same file at hand";

            // Forward past what was read, then back to the start's part: each read where the
            // decode of the whole file has it.
            BASS_CHANNELINFO info;
            ASSERT_TRUE(BASS_ChannelGetInfo(ch, &info));
            const int64_t rate = info.freq;
            int64_t frame = 0;
            for (double at : {21.25, 3.5, 29.0}) {
                SCOPED_TRACE(at);
                frame = int64_t(at * double(rate));
                ASSERT_TRUE(BASS_ChannelSetPosition(ch, QWORD(frame) * 8, BASS_POS_BYTE)) << BASS_ErrorGetCode();
                EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), QWORD(frame) * 8);
                const std::vector<float> got = readUpTo(ch, 2 * 4410);
                ASSERT_EQ(got.size(), 2u * 4410);
                EXPECT_LE(differenceAt(reference, frame, got), format.tolerance);
            }
            // The rest of it, to its end.
            const std::vector<float> rest = readUpTo(ch);
            EXPECT_EQ(int64_t(length / 8), frame + 4410 + int64_t(rest.size() / 2));
            BASS_StreamFree(ch);
        }
    }
}

TEST_F(NetworkFileTest, WithoutALengthItIsAStream) {
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.file);
        const std::string path = fixture(format.file);
        FileServer server(slurp(path), Serving::chunked);
        DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
        ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
        EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), QWORD(-1));
        BASS_CHANNELINFO info;
        ASSERT_TRUE(BASS_ChannelGetInfo(ch, &info));
        EXPECT_FALSE(BASS_ChannelSetPosition(ch, QWORD(info.freq) * 8 * 10, BASS_POS_BYTE)) << "no seek back or far";
        const std::vector<float> all = readUpTo(ch);
        EXPECT_NEAR(double(all.size()) / 2 / info.freq, 30.0, 0.1);
        BASS_StreamFree(ch);
    }
}

// A server that sends the file slowly (here: its first quarter at once, then 16 kB every 50 ms)
// but takes ranged requests: the length of an Ogg file comes from its last page, and a seek
// past what has arrived reads there by a range of its own.
TEST_F(NetworkFileTest, ASlowServerThatTakesRangesIsReadWhereTheReaderIs) {
    for (const Format& format : kFormats) {
        if (!format.placedByRanges) continue;
        SCOPED_TRACE(format.file);
        const std::string path = fixture(format.file);
        const std::vector<float> reference = ffmpegDecode(path);
        const std::string body = slurp(path);
        FileServer server(body, Serving::ranges, body.size() / 4);
        DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
        ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
        EXPECT_NEAR(seconds(ch, BASS_ChannelGetLength(ch, BASS_POS_BYTE)), 30.0, 0.001);
        BASS_CHANNELINFO info;
        ASSERT_TRUE(BASS_ChannelGetInfo(ch, &info));
        const int64_t frame = int64_t(21.25 * info.freq);
        ASSERT_TRUE(BASS_ChannelSetPosition(ch, QWORD(frame) * 8, BASS_POS_BYTE)) << BASS_ErrorGetCode();
        const std::vector<float> got = readUpTo(ch, 2 * 4410);
        ASSERT_EQ(got.size(), 2u * 4410);
        EXPECT_LE(differenceAt(reference, frame, got), format.tolerance);
        EXPECT_GE(server.rangedRequests(), 1);
        BASS_StreamFree(ch);
    }
}
