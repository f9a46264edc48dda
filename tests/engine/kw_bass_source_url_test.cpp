// The network source against loopback servers of the test: a network file and its progress, a
// radio station with its headers and titles, a stall and the reload it asks for, servers that
// cannot be reached or cannot be trusted, and what a release leaves behind.
#include "engine/KWBassSourceURL.h"
#include "engine/KWBassUtils.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "tests/engine/source_test_util.h"
#include "tests/support/loopback_server.h"
#include "tests/support/radio_stream.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kw::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class URLSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        initLibrary();
        BASS_SetDevice(0);
        BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 2000);
        BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
        delegate_ = std::make_shared<RecordingSourceDelegate>();
    }
    std::shared_ptr<KWBassSourceURL> open(const std::string& url) {
        return KWBassSourceURL::initWithURL(kw::URL::URLWithString(url), delegate_);
    }
    // The activity reports so far, as "+" (started) and "-" (stopped).
    std::string activity() const {
        std::string out;
        for (const auto& r : delegate_->reports()) {
            if (r.name == "networkStarted") out += '+';
            if (r.name == "networkStopped") out += '-';
        }
        return out;
    }
    std::shared_ptr<RecordingSourceDelegate> delegate_;
};

// ---- a network file ---------------------------------------------------------------------------

TEST_F(URLSourceTest, NetworkFileReportsProgressAndItsActivity) {
    const std::string path = fixture("sources/seven-44k-2ch.flac");
    const std::string body = fileBytes(path);
    const size_t quarter = body.size() / 4;
    std::atomic<bool> goOn{false};
    // The rest once the test has seen the first quarter (at once on a second connection).
    LoopbackServer server(serving({.bytes = body,
                                   .contentType = "audio/flac",
                                   .extraHeaders = "X-Note: Rock &amp; Roll\r\nicy-br: 999\r\n",
                                   .stallAfter = quarter,
                                   .resume = [&] { return goOn.load(); },
                                   .stallLimit = 10s}));
    auto source = open(server.url("/tone.flac"));
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->isEndlessStream());
    EXPECT_EQ(source->totalLengthBytes(), body.size());
    EXPECT_NEAR(source->downloadProgress(), 0.25, 1e-5);
    // Loading from the opening on; the data that came while it was being opened (when it
    // counts as endless, its handle not there yet) ended that.
    EXPECT_FALSE(source->loading());
    EXPECT_EQ(activity(), "+-");
    EXPECT_EQ(source->streamName(), std::nullopt);
    // The header lines, character references decoded; a network file's bit rate is a file's.
    auto headers = source->httpTagInfo();
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->at(0), "HTTP/1.1 200 OK");
    EXPECT_NE(std::find(headers->begin(), headers->end(), "X-Note: Rock & Roll"), headers->end());
    EXPECT_EQ(source->bitrate(), source->averageBitrate());
    EXPECT_NE(source->bitrate(), 999u);

    // The rest: the file's own download, from its first data to its end.
    goOn = true;
    ASSERT_TRUE(waitFor([&] { return source->downloadProgress() == 1.0 && !source->loading(); }));
    EXPECT_EQ(activity(), "+-+-");
    std::vector<float> heard = drain(source->sourceHandle());
    DWORD local = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    EXPECT_EQ(heard, readAll(local));
    BASS_StreamFree(local);

    // Opened anew in place (as on a change of output device): its bytes are counted anew, so
    // the progress never goes past the whole.
    source->generateSourceHandler();
    ASSERT_NE(source->sourceHandle(), 0u);
    EXPECT_LE(source->downloadProgress(), 1.0);
    ASSERT_TRUE(waitFor([&] { return source->downloadProgress() == 1.0 && !source->loading(); }));
    EXPECT_DOUBLE_EQ(source->downloadProgress(), 1.0);
    EXPECT_EQ(server.connections(), 2);

    // Released: every start of activity had its end.
    source.reset();
    const std::string all = activity();
    EXPECT_EQ(std::count(all.begin(), all.end(), '+'), std::count(all.begin(), all.end(), '-')) << all;
}

// The download thread, the sync thread and the source's owner all change the loading state:
// however their changes interleave, each start of activity that the delegate hears has exactly
// one end, so that the engine's count of busy sources comes back to zero.
TEST_F(URLSourceTest, LoadingChangedFromSeveralThreadsKeepsTheActivityBalanced) {
    const std::string body = fileBytes(fixture("tone-44k-2ch.flac"));
    LoopbackServer server(serving({.bytes = body}));
    auto source = open(server.url());
    ASSERT_TRUE(source);
    ASSERT_TRUE(waitFor([&] { return source->downloadProgress() == 1.0 && !source->loading(); }));
    auto balance = [&] {
        const std::string all = activity();
        return std::count(all.begin(), all.end(), '+') - std::count(all.begin(), all.end(), '-');
    };
    ASSERT_EQ(balance(), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 2000; i++) source->setLoading((i + t) % 2 == 0);
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(balance(), source->loading() ? 1 : 0);
    source->setLoading(source->loading());  // its own value: no report
    EXPECT_EQ(balance(), source->loading() ? 1 : 0);
    source.reset();
    EXPECT_EQ(balance(), 0);
}

// ---- a radio station --------------------------------------------------------------------------

// An endless MP3 stream with a title block every `blockBytes` bytes; the titles change every
// four blocks.
RadioStation radio(const std::string& head, std::vector<std::string> titles = {}, size_t blockBytes = 8192) {
    return RadioStation{.head = head,
                        .audio = fileBytes(fixture("untagged/tone.mp3")),
                        .blockBytes = blockBytes,
                        .titleAt = [titles = std::move(titles)](int block) {
                            return titles.empty() ? std::string() : titles[size_t(block / 4) % titles.size()];
                        }};
}

TEST_F(URLSourceTest, RadioStationNameBitRateAndTitles) {
    RadioStation station = radio(icyHead("icy-name: Radio One\r\nicy-description: The best\r\nicy-br: 128\r\n"
                                         "icy-metaint: 8192\r\ncontent-type: audio/mpeg\r\n"),
                                 {"StreamTitle='Rock &amp; Roll - One';StreamUrl='';",
                                  "StreamTitle='Second';StreamUrl='http://radio.example/';"});
    // The second title only once the first was heard: titles are announced as they arrive.
    station.pauseBeforeBlock = 4;
    LoopbackServer server([&](int fd, const std::string&) { station.serve(fd); });
    auto source = open(server.url("/live"));
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->isEndlessStream());
    EXPECT_EQ(source->streamName(), "The best");
    EXPECT_EQ(source->getStreamRadioName(), "The best");
    EXPECT_EQ(source->bitrate(), 128u);
    EXPECT_DOUBLE_EQ(source->downloadProgress(), 0);
    EXPECT_FALSE(source->loading());
    EXPECT_EQ(activity(), "+-");

    struct Heard {
        std::optional<std::string> title, url;
        std::thread::id thread;
    };
    std::vector<Heard> heard;
    auto observation = source->addObserver("streamTitle", [&](const kw::KeyValueChange&) {
        heard.push_back({source->streamTitle(), source->streamURL(), std::this_thread::get_id()});
    });
    // Read as the mixer would, with the main queue run in between.
    std::vector<float> buf(4096);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        BASS_ChannelGetData(source->sourceHandle(), buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT);
        kw_dispatch_main_drain(1ms);
        bool first = false, second = false;
        for (const auto& h : heard) {
            first = first || h.title == "Rock &amp; Roll - One";
            second = second || h.title == "Second";
        }
        if (first) station.release = true;
        if (second) break;
    }
    ASSERT_GE(heard.size(), 2u);
    // The metadata line is not entity-decoded, unlike the header lines.
    EXPECT_EQ(heard.front().title, "Rock &amp; Roll - One");
    EXPECT_EQ(heard.front().url, std::nullopt);
    for (const auto& h : heard) EXPECT_EQ(h.thread, std::this_thread::get_id()) << "on the main queue";
    EXPECT_EQ(heard.back().title, "Second");
    EXPECT_EQ(heard.back().url, "http://radio.example/");
    EXPECT_EQ(source->metaInfo(), "StreamTitle='Second';StreamUrl='http://radio.example/';");

    // An endless stream is not sought.
    const double at = source->currentPosition();
    source->setCurrentPosition(at + 30);
    EXPECT_DOUBLE_EQ(source->currentPosition(), at);
    observation.reset();
}

TEST_F(URLSourceTest, StationNameAndBitRateFromTheHeadersAsSent) {
    struct Case {
        const char* headers;
        std::optional<std::string> name;
        uint64_t bitrate;
    } cases[] = {
        {"icy-name:Radio One\r\nicy-br: 128\r\n", "Radio One", 128},
        {"icy-name: Radio One\r\nicy-description: The best\r\nicy-br:96\r\n", "The best", 96},
        {"icy-name: Radio &amp; More\r\nicy-br: 128,128\r\n", "Radio & More", 128},
        {"icy-br: fast\r\n", std::nullopt, 0},
        {"ICY-NAME: Shouting\r\nicy-br: 64.5 kbps\r\n", std::nullopt, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        RadioStation station = radio(icyHead(std::string(c.headers) + "content-type: audio/mpeg\r\n"), {}, 16384);
        LoopbackServer server([&](int fd, const std::string&) { station.serve(fd); });
        auto source = open(server.url());
        ASSERT_TRUE(source);
        EXPECT_EQ(source->streamName(), c.name);
        EXPECT_EQ(source->bitrate(), c.bitrate);
    }
}

// ---- a stall ------------------------------------------------------------------------------------

TEST_F(URLSourceTest, StallAsksOnceForAReloadAndItsEndAsksNothing) {
    RadioStation station = radio(icyHead("icy-name: Stalling\r\ncontent-type: audio/mpeg\r\n"));
    station.pauseBeforeBlock = 4;
    LoopbackServer server([&](int fd, const std::string&) { station.serve(fd); });
    auto source = open(server.url());
    ASSERT_TRUE(source);
    struct Post {
        kw::ObjectRef object;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Post> posts;
    auto observer = kw::NotificationCenter::defaultCenter().addObserver(
        "kwURLStreamTryToReload", nullptr, nullptr, [&](const kw::Notification& n) {
            std::lock_guard lock(mutex);
            posts.push_back({n.object, std::this_thread::get_id()});
        });
    auto postCount = [&] {
        std::lock_guard lock(mutex);
        return posts.size();
    };
    // Read until the stream runs dry.
    std::vector<float> buf(4096);
    ASSERT_TRUE(waitFor([&] {
        BASS_ChannelGetData(source->sourceHandle(), buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT);
        return postCount() > 0;
    }));
    EXPECT_FALSE(source->loading());
    // It resumes; reading on past the resumption asks for nothing more.
    station.release = true;
    size_t frames = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (frames < 44100 * 3 && std::chrono::steady_clock::now() < deadline) {
        DWORD got = BASS_ChannelGetData(source->sourceHandle(), buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT);
        if (got != DWORD(-1)) frames += got / 8;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(frames, size_t(44100 * 3));
    kw::NotificationCenter::defaultCenter().removeObserver(observer);
    ASSERT_EQ(postCount(), 1u);
    EXPECT_EQ(posts[0].object, source);
    // Posted on the thread of the stall (here the reader's own): the engine's observer hands the
    // request to the main queue itself.
    EXPECT_EQ(posts[0].thread, std::this_thread::get_id());
    EXPECT_EQ(activity(), "+-");
}

// ---- servers that cannot be used ----------------------------------------------------------------

TEST_F(URLSourceTest, UnreachableServerGivesNoSourceAndABalancedActivity) {
    kw::LogCapture log;
    EXPECT_FALSE(open("http://127.0.0.1:" + std::to_string(LoopbackServer::unusedPort()) + "/"));
    EXPECT_TRUE(log.contains("KWBassSourceURL generateSourceHandler BASS Error: BASS_ERROR_FILEOPEN"));
    // Loading from the opening on, until the source went; that last report carries no source.
    EXPECT_EQ(activity(), "+-");
    EXPECT_EQ(delegate_->named("networkStopped")[0].source, nullptr);
}

TEST_F(URLSourceTest, SelfSignedCertificateIsRefused) {
    SelfSignedServer server(scratchDir() / "tls");
    ASSERT_TRUE(server.up());
    kw::LogCapture log;
    EXPECT_FALSE(open(server.url()));
    // The error table has no name for this code: its number.
    EXPECT_TRUE(
        log.contains("KWBassSourceURL generateSourceHandler BASS Error: " + NSStringFromBassError(BASS_ERROR_SSL)));
}

// ---- release ------------------------------------------------------------------------------------

// Closed while its channel is still in a mixer (as when it is opened anew in place) or released
// there: the syncs it set, also the gapless end on the mixer stream itself, go with the channel,
// so the mixer plays on to its own end and nothing of the source fires.
TEST_F(URLSourceTest, ClosedOrReleasedInAMixerItLeavesNoSyncBehind) {
    const std::string body = fileBytes(fixture("tone-44k-2ch.flac"));
    LoopbackServer server(serving({.bytes = body}));
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "closed");
        auto source = open(server.url());
        ASSERT_TRUE(source);
        ASSERT_TRUE(waitFor([&] { return source->downloadProgress() == 1.0; }));
        BlockRenderer renderer;
        // A second track keeps the mixer going after the source's channel is gone.
        DWORD other = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.flac").c_str(), 0, 0,
                                            BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(renderer.mixer(), other, 0));
        ASSERT_TRUE(renderer.attach(source));
        ASSERT_NE(source->endFileSyncMixtime(), 0u);  // the gapless end, on the mixer stream
        renderer.renderUntil(0.5, delegate_.get());
        delegate_->clear();
        std::weak_ptr<KWBassSourceURL> weak = source;
        if (release) {
            source.reset();
            EXPECT_TRUE(weak.expired());
        } else {
            source->deallocateSourceHandler();
            EXPECT_EQ(source->sourceHandle(), 0u);
            EXPECT_EQ(source->endFileSyncMixtime(), 0u);
        }
        renderer.renderUntil(10, delegate_.get());
        kw_dispatch_main_drain(20ms);
        for (const auto& r : delegate_->reports()) EXPECT_TRUE(r.name == "networkStopped") << r.name;
        BASS_StreamFree(other);
    }
}

}  // namespace
