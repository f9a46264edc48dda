// Files over HTTP with their length: one 30-second recording served by a loopback server in each
// format, with and without ranged requests, has its length, seeks to the right place (what is
// read there is an independent decode of the file at that point) and reads back to its start;
// served without a length it is a stream without one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"
#include "tests/support/loopback_server.h"

using namespace kw::test;

namespace {

// Serves `body` to every request, each connection at once (a ranged request comes while the
// first transfer is still open), counting the ranged ones. The transfer of the whole body comes
// in pieces of `piece` bytes with `pause` between them; ranged ones at once.
class FileServer {
public:
    FileServer(const std::string& bytes, ServedBody::Length length, bool ranges, size_t piece = 0,
               std::chrono::milliseconds pause = {})
        : server_(
              [this, bytes, length, ranges, piece, pause](int fd, const std::string& request) {
                  ServedBody body{bytes, "", length, ranges};
                  if (ranges && requestHeader(request, "Range")) {
                      ranged_++;
                  } else {
                      body.piece = piece;
                      body.pause = pause;
                  }
                  serveBody(fd, request, body);
              },
              LoopbackServer::eachOnItsOwnThread) {}
    std::string url() const { return server_.url("/clip"); }
    int rangedRequests() const { return ranged_; }

private:
    std::atomic<int> ranged_{0};
    LoopbackServer server_;
};

constexpr DWORD kFlags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

// What is read after a seek is the independent decode of the whole file there, sample for
// sample: the lossy decoders too, once their state has settled over what a seek decodes first.
struct Format {
    const char* file;
    bool placedByRanges;  // found beyond what has arrived by ranged reads (MP3 times its frames
                          // only by estimate: its seeks wait for the download to get there)
};
const Format kFormats[] = {
    {"net/clip.flac", true},     {"net/clip.s16.wav", true}, {"net/clip.cbr.mp3", false},
    {"net/clip.vbr.mp3", false}, {"net/clip.ogg", true},     {"net/clip.opus", true},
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
        for (bool ranges : {true, false}) {
            SCOPED_TRACE(std::string(format.file) + (ranges ? " with ranges" : " without ranges"));
            FileServer server(fileBytes(path), ServedBody::contentLength, ranges);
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
                EXPECT_EQ(differenceAt(reference, frame, got), 0.0);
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
        FileServer server(fileBytes(path), ServedBody::chunked, false);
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

// A server that sends the file slowly (16 kB every 50 ms) but takes ranged requests: the length of an Ogg file comes
// from its last page, and a seek past what has arrived reads there by a range of its own.
TEST_F(NetworkFileTest, ASlowServerThatTakesRangesIsReadWhereTheReaderIs) {
    for (const Format& format : kFormats) {
        if (!format.placedByRanges) continue;
        SCOPED_TRACE(format.file);
        const std::string path = fixture(format.file);
        const std::vector<float> reference = ffmpegDecode(path);
        FileServer server(fileBytes(path), ServedBody::contentLength, true, 16384, std::chrono::milliseconds(50));
        DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
        ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
        EXPECT_NEAR(seconds(ch, BASS_ChannelGetLength(ch, BASS_POS_BYTE)), 30.0, 0.001);
        BASS_CHANNELINFO info;
        ASSERT_TRUE(BASS_ChannelGetInfo(ch, &info));
        const int64_t frame = int64_t(21.25 * info.freq);
        ASSERT_TRUE(BASS_ChannelSetPosition(ch, QWORD(frame) * 8, BASS_POS_BYTE)) << BASS_ErrorGetCode();
        const std::vector<float> got = readUpTo(ch, 2 * 4410);
        ASSERT_EQ(got.size(), 2u * 4410);
        EXPECT_EQ(differenceAt(reference, frame, got), 0.0);
        EXPECT_GE(server.rangedRequests(), 1);
        BASS_StreamFree(ch);
    }
}
