// Streams from URLs against loopback servers of the test: headers and titles as sent, progress,
// stalls, servers that fail, a certificate that must be refused, and samples equal to a local
// decode of the same file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"
#include "tests/support/loopback_server.h"
#include "tests/support/radio_stream.h"
#include "tests/support/tls_server.h"

using namespace kw::test;
using namespace std::chrono_literals;

namespace {

std::string httpHeader(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

std::vector<std::string> tagLines(const char* tags) {
    std::vector<std::string> lines;
    for (; tags && *tags; tags += std::strlen(tags) + 1) lines.emplace_back(tags);
    return lines;
}

constexpr DWORD kFlags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

class UrlStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        initLibrary();
        BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 2000);
        BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 0);
        BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
    }
};

struct Recorder {
    std::mutex m;
    std::vector<DWORD> stalls;
    std::vector<std::string> metas;
    std::vector<double> progress;
    size_t bytes = 0;
    int ends = 0, headers = 0;
    DWORD handle = 0;
};

// Notes each report of a stall (1: its end) in `rec`.
void recordStalls(DWORD ch, Recorder& rec) {
    BASS_ChannelSetSync(
        ch, BASS_SYNC_STALL, 0,
        [](HSYNC, DWORD, DWORD data, void* u) {
            auto* r = static_cast<Recorder*>(u);
            std::lock_guard lock(r->m);
            r->stalls.push_back(data);
        },
        &rec);
}

void CALLBACK_download(const void* buffer, DWORD length, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard lock(r->m);
    if (!buffer)
        r->ends++;
    else if (length == 0)
        r->headers++;
    else
        r->bytes += length;
}

}  // namespace

TEST_F(UrlStreamTest, FileOverHttpDecodesLikeTheLocalFile) {
    const std::string path = fixture("tone-44k-2ch.flac");
    const std::string body = fileBytes(path);
    ASSERT_FALSE(body.empty());
    std::atomic<bool> sampled{false};
    constexpr size_t kFirst = 160000;
    LoopbackServer server([&](int fd, const std::string& request) {
        EXPECT_NE(request.find("Icy-MetaData: 1"), std::string::npos);
        // The rest only once the test has seen the progress of the first part.
        sendAll(fd, httpHeader(body.size()) + body.substr(0, kFirst));
        for (int i = 0; i < 500 && !sampled; i++) std::this_thread::sleep_for(2ms);
        for (size_t at = kFirst; at < body.size(); at += 16384) {
            sendAll(fd, body.substr(at, 16384));
            std::this_thread::sleep_for(2ms);
        }
    });
    Recorder rec;
    DWORD ch =
        BASS_StreamCreateURL(server.url("/tone.flac").c_str(), 0, kFlags | BASS_STREAM_STATUS, CALLBACK_download, &rec);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    recordStalls(ch, rec);

    auto lines = tagLines(BASS_ChannelGetTags(ch, BASS_TAG_HTTP));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(lines[2], "Content-Length: " + std::to_string(body.size()));
    EXPECT_EQ(BASS_ChannelGetTags(ch, BASS_TAG_ICY), nullptr);

    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(ch, &info));
    EXPECT_EQ(info.ctype, DWORD(BASS_CTYPE_STREAM_FLAC));
    EXPECT_EQ(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_END), QWORD(body.size()));

    std::vector<float> heard, buf(4096);
    std::vector<double> progress;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        progress.push_back(double(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_DOWNLOAD)) /
                           double(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_END)));
        sampled = true;
        DWORD got = BASS_ChannelGetData(ch, buf.data(), DWORD(buf.size() * sizeof(float)) | BASS_DATA_FLOAT);
        if (got == DWORD(-1)) break;
        if (got == 0) std::this_thread::sleep_for(1ms);
        heard.insert(heard.end(), buf.begin(), buf.begin() + got / sizeof(float));
    }
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.front(), double(kFirst) / double(body.size()));
    EXPECT_EQ(progress.back(), 1.0);

    DWORD local = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kFlags);
    ASSERT_NE(local, 0u);
    std::vector<float> expected = readAll(local);
    BASS_StreamFree(local);
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), QWORD(expected.size() * sizeof(float)));
    BASS_StreamFree(ch);
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.bytes, body.size());
    EXPECT_EQ(rec.headers, 1);
    EXPECT_EQ(rec.ends, 1);
}

// Title blocks cut out of the audio, whether they arrive whole or split across reads: before
// and after the length byte, inside the title text, and at odd sizes all along.
TEST_F(UrlStreamTest, IcyStreamKeepsHeadersAndCutsOutTitles) {
    const std::string audio = fileBytes(fixture("tone-44k-2ch.s16.wav"));
    constexpr size_t kInterval = 16000;
    const std::string titles[] = {"StreamTitle='First Song';StreamUrl='http://example.invalid/1';",
                                  "StreamTitle='Second Song';"};
    const std::string head =
        icyHead("icy-name: Loopback Radio\r\nicy-br: 128\r\nicy-metaint: " + std::to_string(kInterval) + "\r\n");
    std::vector<IcyBlockPlace> places;
    const std::string body = icyBody(
        audio, kInterval, [&](size_t n) { return n == 0   ? titles[0]
                                                 : n == 8 ? titles[1]
                                                          : std::string(); }, &places);
    std::vector<size_t> blockCuts;  // around and inside each title block
    for (const IcyBlockPlace& place : places)
        for (size_t cut : {place.start, place.start + 1, place.start + 7, place.start + 30})
            blockCuts.push_back(head.size() + cut);
    std::vector<size_t> oddCuts;  // pieces of 1, 3, 5, ... 997 bytes, over and over
    for (size_t at = 0, k = 0; at < head.size() + body.size(); k++) oddCuts.push_back(at += 1 + 2 * (k % 499));
    std::vector<size_t> both = blockCuts;
    both.insert(both.end(), oddCuts.begin(), oddCuts.end());
    std::sort(both.begin(), both.end());
    struct Case {
        const char* name;
        std::vector<size_t> cuts;
    };
    const Case cases[] = {{"whole", {}}, {"split at the title blocks", blockCuts}, {"in odd pieces", both}};

    DWORD local = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.s16.wav").c_str(), 0, 0, kFlags);
    std::vector<float> expected = readAll(local);
    BASS_StreamFree(local);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](int fd, const std::string&) { sendInPieces(fd, head + body, c.cuts); });
        DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
        ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
        Recorder rec;
        rec.handle = ch;
        BASS_ChannelSetSync(
            ch, BASS_SYNC_META, 0,
            [](HSYNC, DWORD channel, DWORD, void* u) {
                auto* r = static_cast<Recorder*>(u);
                std::lock_guard lock(r->m);
                r->metas.emplace_back(BASS_ChannelGetTags(channel, BASS_TAG_META));
            },
            &rec);
        EXPECT_EQ(tagLines(BASS_ChannelGetTags(ch, BASS_TAG_ICY)),
                  (std::vector<std::string>{"ICY 200 OK", "icy-name: Loopback Radio", "icy-br: 128",
                                            "icy-metaint: " + std::to_string(kInterval)}));
        EXPECT_EQ(BASS_ChannelGetTags(ch, BASS_TAG_HTTP), nullptr);
        EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), QWORD(-1));  // no exact size with titles inside

        std::vector<float> heard = drain(ch);
        EXPECT_EQ(heard, expected);  // no title byte left in the audio
        EXPECT_STREQ(BASS_ChannelGetTags(ch, BASS_TAG_META), titles[1].c_str());
        BASS_StreamFree(ch);
        std::lock_guard lock(rec.m);
        EXPECT_EQ(rec.metas, (std::vector<std::string>(std::begin(titles), std::end(titles))));
    }
}

// A title read on one thread stays readable while the download thread receives the next ones:
// short titles (held inside their string objects) as well as long ones.
TEST_F(UrlStreamTest, ATitleReadWhileLaterTitlesArriveStaysValid) {
    const std::string audio = fileBytes(fixture("tone-44k-2ch.s16.wav"));
    constexpr size_t kInterval = 512;
    const std::string head =
        icyHead("icy-name: Loopback Radio\r\nicy-br: 128\r\nicy-metaint: " + std::to_string(kInterval) + "\r\n");
    std::vector<IcyBlockPlace> places;
    const std::string body = icyBody(
        audio, kInterval,
        [](size_t n) {
            return n % 2 ? "T" + std::to_string(n) : "StreamTitle='Song number " + std::to_string(n) + "';";
        },
        &places);
    std::vector<size_t> cuts;  // one block at a time, so that titles keep arriving while read
    for (const IcyBlockPlace& place : places) cuts.push_back(head.size() + place.end);
    LoopbackServer server([&](int fd, const std::string&) { sendInPieces(fd, head + body, cuts); });
    DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    BASS_ChannelSetSync(
        ch, BASS_SYNC_META, 0, [](HSYNC, DWORD, DWORD, void*) {}, nullptr);
    std::atomic<bool> done{false};
    std::atomic<size_t> reads{0};
    std::thread reader([&] {
        std::vector<const char*> held;
        size_t sum = 0;
        while (!done.load()) {
            if (const char* title = BASS_ChannelGetTags(ch, BASS_TAG_META)) {
                held.push_back(title);
                ++reads;
            }
            // Every title handed out earlier is still whole.
            for (const char* title : held) sum += std::strlen(title);
            if (held.size() > 64) held.erase(held.begin(), held.begin() + 32);
        }
        EXPECT_GT(sum, 0u);
    });
    drain(ch);
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_NE(BASS_ChannelGetTags(ch, BASS_TAG_META), nullptr);
    BASS_StreamFree(ch);
}

// Redirects are followed to the end; the tags are the final response's, and nothing of the
// redirecting responses (headers or bodies) reaches the audio or the download procedure.
TEST_F(UrlStreamTest, RedirectsAreFollowedAndTheFinalHeadersKept) {
    const std::string body = fileBytes(fixture("tone-44k-2ch.s16.wav"));
    std::mutex m;
    std::vector<std::string> paths;
    LoopbackServer server([&](int fd, const std::string& request) {
        const std::string path = requestPath(request);
        {
            std::lock_guard lock(m);
            paths.push_back(path);
        }
        const std::string html = "<html>moved</html>";
        if (path == "/old")
            sendAll(fd,
                    "HTTP/1.1 301 Moved Permanently\r\nLocation: /newer\r\nContent-Type: text/html\r\n"
                    "Content-Length: " +
                        std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html);
        else if (path == "/newer")
            sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /final.wav\r\nContent-Length: " + std::to_string(html.size()) +
                            "\r\nConnection: close\r\n\r\n" + html);
        else if (path == "/final.wav")
            serveBody(fd, request, {.bytes = body, .contentType = "audio/wav"});
        else
            sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    Recorder rec;
    DWORD ch =
        BASS_StreamCreateURL(server.url("/old").c_str(), 0, kFlags | BASS_STREAM_STATUS, CALLBACK_download, &rec);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(tagLines(BASS_ChannelGetTags(ch, BASS_TAG_HTTP)),
              (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Type: audio/wav",
                                        "Content-Length: " + std::to_string(body.size()), "Connection: close"}));
    EXPECT_EQ(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_END), QWORD(body.size()));
    std::vector<float> heard = drain(ch);
    DWORD local = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.s16.wav").c_str(), 0, 0, kFlags);
    EXPECT_EQ(heard, readAll(local));
    BASS_StreamFree(local);
    BASS_StreamFree(ch);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(paths, (std::vector<std::string>{"/old", "/newer", "/final.wav"}));
    }
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.bytes, body.size());
    EXPECT_EQ(rec.headers, 1);
    EXPECT_EQ(rec.ends, 1);
}

// The network buffer option sets how far ahead of its reader a stream decodes, and creation
// waits for half of it (at most the network timeout).
TEST_F(UrlStreamTest, NetworkBufferSetsHowFarAheadTheStreamReads) {
    const std::string body = fileBytes(fixture("ramp-44k-2ch.s16.wav"));  // 4 s
    const QWORD perSecond = 44100 * 4;
    const size_t sent = size_t(44 + 3 * perSecond);  // the last second waits for the test
    // Where creation must not wait out the timeout, the timeout is long, so that a busy machine's
    // slow start is never taken for one.
    struct {
        DWORD bufferMs;
        bool waitsOutTheTimeout;
    } cases[] = {{1000, false}, {2000, false}, {8000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bufferMs);
        BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, c.waitsOutTheTimeout ? 1000 : 20000);
        std::atomic<bool> release{false};
        LoopbackServer server(serving({.bytes = body,
                                       .contentType = "audio/flac",
                                       .stallAfter = sent,
                                       .resume = [&] { return release.load(); },
                                       .stallLimit = 5s}));
        BASS_SetConfig(BASS_CONFIG_NET_BUFFER, c.bufferMs);
        auto t0 = std::chrono::steady_clock::now();
        DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
        auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
        if (c.waitsOutTheTimeout) {
            EXPECT_GE(took, 900ms) << "half the buffer is more than the server has sent";
        } else {
            EXPECT_LT(took, 10s) << "not the timeout";
            // The decoding fills the buffer in chunks: up to a tenth of a second may stay free.
            const QWORD ahead = c.bufferMs * perSecond / 1000, atLeast = ahead - perSecond / 10;
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (BASS_StreamGetFilePosition(ch, BASS_FILEPOS_CURRENT) < atLeast &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
            EXPECT_GE(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_CURRENT), atLeast) << "reads ahead to the buffer";
            std::this_thread::sleep_for(100ms);
            // The demuxer's own read-ahead comes on top, and nothing more.
            EXPECT_LE(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_CURRENT), ahead + perSecond / 3) << "and no further";
        }
        release = true;
        EXPECT_EQ(drain(ch).size(), size_t(4 * 44100 * 2)) << "all of it in the end";
        BASS_StreamFree(ch);
    }
}

// A server that sends far faster than the stream is read gets only so far ahead: the download
// waits while its buffer is full, for a file of known length too.
TEST_F(UrlStreamTest, AFastServerIsHeldBackWhileTheStreamIsNotRead) {
    const std::string wav = fileBytes(fixture("ramp-44k-2ch.s16.wav"));  // 4 s
    const std::string samples = wav.substr(wav.find("data") + 8);
    std::string body = wav.substr(0, 36) + "data0000";  // the format chunk, then the audio
    while (body.size() < (16u << 20)) body += samples;  // 16 MB: 95 s
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) body[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
    };
    put32(4, uint32_t(body.size() - 8));
    put32(40, uint32_t(body.size() - 44));
    LoopbackServer server(serving({.bytes = body, .contentType = "audio/flac", .piece = 65536}));
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 5000);
    DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    std::this_thread::sleep_for(1s);
    const QWORD downloaded = BASS_StreamGetFilePosition(ch, BASS_FILEPOS_DOWNLOAD);
    // What is decoded ahead (the network buffer) and the download's own buffer of 1 MiB.
    EXPECT_LT(downloaded, QWORD(4u << 20)) << "the download waits for its reader";
    BASS_StreamFree(ch);
}

TEST_F(UrlStreamTest, ServerThatPausesStallsOnceAndResumes) {
    const std::string body = fileBytes(fixture("tone-44k-2ch.s16.wav"));
    LoopbackServer server(
        serving({.bytes = body, .contentType = "audio/flac", .stallAfter = body.size() / 2, .stallLimit = 400ms}));
    Recorder rec;
    DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    recordStalls(ch, rec);
    std::vector<float> heard = drain(ch);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_EQ(heard.size(), size_t(2 * 44100 * 2));
    BASS_StreamFree(ch);
    std::lock_guard lock(rec.m);
    // The pause stalls the stream; a busy machine may split the first half's arrival and add a
    // stall of its own. Each stall is reported exactly once, then its end once.
    ASSERT_GE(rec.stalls.size(), 2u);
    EXPECT_EQ(rec.stalls.size() % 2, 0u);
    for (size_t i = 0; i < rec.stalls.size(); ++i) EXPECT_EQ(rec.stalls[i], DWORD(i % 2)) << "report " << i;
}

// A clip shorter than the network buffer is ready once it is in and decoded, not after the
// net timeout; a free while the server has fallen silent ends the transfer.
TEST_F(UrlStreamTest, AShortClipOpensAtOnceAndAStalledOneFrees) {
    const std::string body = fileBytes(fixture("tone-44k-2ch.s16.wav"));
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 5000);
    BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 60000);
    {
        LoopbackServer server(serving({.bytes = body, .contentType = "audio/flac"}));
        auto opened = std::async(std::launch::async, [&] {
            return BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
        });
        ASSERT_EQ(opened.wait_for(30s), std::future_status::ready) << "creation waits for the net timeout";
        DWORD ch = opened.get();
        ASSERT_NE(ch, 0u);
        DWORD local = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.s16.wav").c_str(), 0, 0, kFlags);
        EXPECT_EQ(drain(ch).size(), readAll(local).size());
        BASS_StreamFree(local);
        BASS_StreamFree(ch);
    }
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 200);
    // Half of it, then nothing until the stream goes.
    LoopbackServer server(serving({.bytes = body, .contentType = "audio/flac", .stallAfter = body.size() / 2}));
    DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
    ASSERT_NE(ch, 0u) << "error " << BASS_ErrorGetCode();
    auto freed = std::async(std::launch::async, [&] { return BASS_StreamFree(ch); });
    EXPECT_EQ(freed.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(freed.get());
}

TEST_F(UrlStreamTest, FailingServersGiveErrorsNotHangs) {
    const std::string body = fileBytes(fixture("tone-44k-2ch.s16.wav"));
    struct Case {
        const char* name;
        LoopbackServer::Handler handler;
        int error;  // 0: the stream opens and ends early
    };
    std::atomic<bool> release{false};
    const Case cases[] = {
        {"closes at once", [](int, const std::string&) {}, BASS_ERROR_FILEOPEN},
        {"not found",
         [](int fd, const std::string&) { sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
         BASS_ERROR_FILEOPEN},
        {"garbage",
         [](int fd, const std::string&) {
             std::string junk(20000, '\0');
             for (size_t i = 0; i < junk.size(); i++) junk[i] = char(i * 7919 % 251);
             serveBody(fd, "", {.bytes = junk, .contentType = "audio/flac"});
         },
         BASS_ERROR_FILEFORM},
        {"says nothing",
         [&](int fd, const std::string&) {
             holdSilent(
                 fd, [&] { return release.load(); }, 3s);
         },
         BASS_ERROR_TIMEOUT},
        // A server that falls silent after the head and a little audio, and one that drips a
        // byte at a time: the net timeout bounds the whole creation, probing included.
        {"falls silent",
         [&](int fd, const std::string&) {
             // Held for the whole case, whatever the client does meanwhile: a second connection
             // waits behind this one.
             sendAll(fd, httpHeader(body.size()) + body.substr(0, 2000));
             for (int i = 0; i < 300 && !release; i++) std::this_thread::sleep_for(10ms);
         },
         BASS_ERROR_TIMEOUT},
        {"drips", serving({.bytes = body, .contentType = "audio/flac", .piece = 1, .pause = 5ms}), BASS_ERROR_TIMEOUT},
        {"closes mid-body",
         [&](int fd, const std::string&) { sendAll(fd, httpHeader(body.size()) + body.substr(0, body.size() / 4)); },
         0},
    };
    BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 300);
    BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        release = false;
        LoopbackServer server(c.handler);
        auto t0 = std::chrono::steady_clock::now();
        DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr);
        if (c.error) {
            EXPECT_EQ(ch, 0u);
            EXPECT_EQ(BASS_ErrorGetCode(), c.error);
        } else {
            ASSERT_NE(ch, 0u);
            std::vector<float> heard = drain(ch, 5s);
            EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
            EXPECT_LT(heard.size(), size_t(2 * 44100 * 2 / 2));
            BASS_StreamFree(ch);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        release = true;
    }
    // A port nobody listens on.
    DWORD ch = BASS_StreamCreateURL(("http://127.0.0.1:" + std::to_string(LoopbackServer::unusedPort()) + "/").c_str(),
                                    0, kFlags, nullptr, nullptr);
    EXPECT_EQ(ch, 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    // Only web addresses.
    EXPECT_EQ(BASS_StreamCreateURL(("file://" + fixture("tone-44k-2ch.s16.wav")).c_str(), 0, kFlags, nullptr, nullptr),
              0u);
}

TEST_F(UrlStreamTest, SelfSignedCertificateIsRefused) {
    SelfSignedServer server(scratchDir() / ("kw-url-tls-" + std::to_string(getpid())));
    ASSERT_TRUE(server.up());
    // The refusal comes at the end of the handshake; a loaded machine must not turn it into a timeout.
    BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 20000);
    EXPECT_EQ(BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_SSL);
}

TEST_F(UrlStreamTest, PlayingStreamStallsWithSilenceAndPlaysOn) {
    const std::string body = fileBytes(fixture("tone-44k-2ch.s16.wav"));
    constexpr size_t kFirst = 44 + 44100 * 4 / 2;  // the header and half a second
    // The rest is held back until the stream is seen stalled (or for 5 s at most), so that
    // however slow the machine, the stream really runs dry once.
    std::atomic<bool> release{false};
    LoopbackServer server(serving({.bytes = body,
                                   .contentType = "audio/flac",
                                   .stallAfter = kFirst,
                                   .resume = [&] { return release.load(); },
                                   .stallLimit = 5s}));
    DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, BASS_SAMPLE_FLOAT, nullptr, nullptr);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    Recorder rec;
    recordStalls(ch, rec);
    ASSERT_TRUE(BASS_ChannelPlay(ch, FALSE));
    std::vector<DWORD> states;
    auto end = std::chrono::steady_clock::now() + 10s;
    DWORD state;
    while ((state = BASS_ChannelIsActive(ch)) != BASS_ACTIVE_STOPPED && std::chrono::steady_clock::now() < end) {
        if (states.empty() || states.back() != state) states.push_back(state);
        if (state == BASS_ACTIVE_STALLED) release = true;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(state, DWORD(BASS_ACTIVE_STOPPED));
    // It stalls at least once and plays on each time. On a starved machine the download
    // thread may fall behind again after the release, which is a stall of its own.
    auto alternating = [](const std::vector<DWORD>& v, DWORD first, DWORD second) {
        for (size_t i = 0; i < v.size(); i++)
            if (v[i] != (i % 2 ? second : first)) return false;
        return true;
    };
    EXPECT_TRUE(states.size() >= 3 && states.size() % 2 == 1 &&
                alternating(states, BASS_ACTIVE_PLAYING, BASS_ACTIVE_STALLED))
        << ::testing::PrintToString(states);
    BASS_StreamFree(ch);
    std::lock_guard lock(rec.m);
    // Each stall is reported once as it begins (0) and once as it ends (1).
    EXPECT_TRUE(!rec.stalls.empty() && rec.stalls.size() % 2 == 0 && alternating(rec.stalls, 0, 1))
        << ::testing::PrintToString(rec.stalls);
}

// Freed while a mixer still holds the channel object: the download procedure is done with at
// once (its caller may free what the user pointer points at as soon as the free returns).
TEST_F(UrlStreamTest, FreedStreamCallsTheDownloadProcedureNoMoreEvenInAMixer) {
    const std::string body = fileBytes(fixture("long-44k-2ch.oga"));
    // Of unknown length, so the download goes on while it plays (a body of known size may be
    // taken whole while the stream opens).
    LoopbackServer server(serving(
        {.bytes = body, .contentType = "audio/ogg", .length = ServedBody::untilClosed, .piece = 4096, .pause = 1ms}));
    Recorder rec;
    DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, CALLBACK_download, &rec);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, ch, 0));
    readFrames(mixer, 2048);
    EXPECT_TRUE(BASS_StreamFree(ch));
    size_t bytes;
    {
        std::lock_guard lock(rec.m);
        bytes = rec.bytes;
        EXPECT_EQ(rec.ends, 0) << "a stream that was freed has no end of download";
    }
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(rec.m);
        EXPECT_EQ(rec.bytes, bytes);
    }
    readFrames(mixer, 2048);
    BASS_StreamFree(mixer);
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.bytes, bytes);
    EXPECT_EQ(rec.ends, 0);
}

// The last release of a stream made on its own download thread, from inside its download
// procedure: the free completes there, and the procedure is called no more.
TEST_F(UrlStreamTest, AStreamFreedFromItsOwnDownloadProcedureEndsCleanly) {
    const std::string body = fileBytes(fixture("long-44k-2ch.oga"));
    // Of unknown length, so the download goes on while it plays (a body of known size may be
    // taken whole while the stream opens).
    LoopbackServer server(serving(
        {.bytes = body, .contentType = "audio/ogg", .length = ServedBody::untilClosed, .piece = 4096, .pause = 1ms}));
    struct Self {
        std::atomic<DWORD> handle{0};
        std::atomic<int> freed{0}, callsAfter{0};
    } self;
    DOWNLOADPROC* proc = [](const void* buffer, DWORD length, void* user) {
        auto* s = static_cast<Self*>(user);
        if (s->freed) {
            s->callsAfter++;
        } else if (DWORD h = s->handle.load(); h && buffer && length) {
            s->freed = BASS_StreamFree(h) ? 1 : -1;
        }
    };
    DWORD ch = BASS_StreamCreateURL(server.url().c_str(), 0, kFlags, proc, &self);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    self.handle = ch;
    ASSERT_TRUE(waitFor([&] { return self.freed.load() != 0; }));
    EXPECT_EQ(self.freed.load(), 1);
    EXPECT_EQ(BASS_ChannelIsActive(ch), DWORD(BASS_ACTIVE_STOPPED));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(self.callsAfter.load(), 0);
}
