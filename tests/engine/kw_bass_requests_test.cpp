// Track requests: results of superseded requests dropped by identity, the paused and stopped
// engine, the preloaded track played at once, the span of the attached file reused, the queue
// and its preload, the loading flag, the reports of a new source in their order, and the retry
// schedule against loopback servers that refuse or answer late. Also the faults mended: an
// older request (or a gap) cannot replace the preloaded track played since, a retry applies its
// result only while it is the newest request, a preload is kept only for the track still
// queued, the loading flag drops on every end of a request, and a new track forgets the
// preloaded one.
#include "engine/KWBassSourceFilePartial.h"
#include "engine/KWBassUtils.h"
#include "tests/engine/playlist_test_util.h"
#include "tests/support/loopback_server.h"
#include "tests/support/radio_stream.h"
#include "tests/support/real_time_clock.h"

#include <gmock/gmock.h>

#include <fstream>

using namespace kw::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Serves a file over HTTP, answering each connection after `delay`; the first `refusals`
// connections are closed at once instead. Notes when each connection came.
class FileServer {
public:
    FileServer(std::string body, std::chrono::milliseconds delay = 0ms, int refusals = 0)
        : body_{std::move(body), "audio/flac"},
          delay_(delay),
          refusals_(refusals),
          server_([this](int fd, const std::string& request) { answer(fd, request); }) {}
    std::string url(const std::string& path = "/track.flac") const { return server_.url(path); }
    std::vector<Clock::time_point> connections() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // Connections answered in full so far.
    int served() const { return served_; }

private:
    void answer(int fd, const std::string& request) {
        int number;
        {
            std::lock_guard lock(mutex_);
            times_.push_back(Clock::now());
            number = int(times_.size());
        }
        if (number <= refusals_) return;
        std::this_thread::sleep_for(delay_);
        serveBody(fd, request, body_);
        served_++;
    }
    const ServedBody body_;
    const std::chrono::milliseconds delay_;
    const int refusals_;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::atomic<int> served_{0};
    LoopbackServer server_;
};

// A radio station: ICY headers with a name, then MP3 data without titles or end until the
// client goes.
class RadioServer {
public:
    explicit RadioServer(std::string mp3) : server_([this](int fd, const std::string&) { station_.serve(fd); }) {
        station_.head = icyHead("icy-name: Radio One\r\nicy-br: 128\r\ncontent-type: audio/mpeg\r\n");
        station_.audio = std::move(mp3);
        station_.blockBytes = station_.audio.size();
        station_.titled = false;
        station_.pause = 10ms;
    }
    std::string url() const { return server_.url("/live"); }

private:
    RadioStation station_;
    LoopbackServer server_;
};

kw::URLRef urlOf(const std::string& text) { return kw::URL::URLWithString(text); }

// A short clip served as a network file.
std::string flacClip() { return fixture("tone-44k-2ch.flac"); }

class Requests : public EngineOnDevice {
protected:
    // Counts the published changes of the loading flag to YES.
    void watchLoading() {
        loadingObservation_ = engine_->addObserver("loading", [this](const kw::KeyValueChange& change) {
            if (!change.isPrior && engine_->isLoading()) ++loadingShown_;
            if (!change.isPrior) ++loadingChanges_;
        });
    }
    // Queues and preloads a track, and waits for its source.
    void preload(const Track& t) {
        engine_->setNextURL(t.url, t.userInfo);
        engine_->loadNext();
        ASSERT_TRUE(pumpUntil([&] { return engine_->nextSource() != nullptr; }));
    }

    kw::KeyValueObservationRef loadingObservation_;
    int loadingShown_ = 0;
    int loadingChanges_ = 0;
};

// On a device playing in real time. The fast clock keeps the engine's timers on the time it has
// rendered, which stands still while a request loads: a loopback server that answers late or
// refuses is timed on the wall clock, and so are these cases.
using RequestsInRealTime = InRealTime<Requests>;

// ---- play requests ---------------------------------------------------------------------------

TEST_F(Requests, AResultOfAnOlderRequestIsDroppedUnlessItCarriesTheSameUserInfo) {
    const std::string a = levelsFile("req-a", {0.25f, 0.25f}, 30), b = levelsFile("req-b", {0.5f, 0.5f}, 30);
    struct Case {
        const char* name;
        bool sameUserInfo;
        std::vector<std::string> validated;
    } cases[] = {{"other user info: only the newest is applied", false, {"validated:b"}},
                 {"the same user info object: both, in order", true, {"validated:x", "validated:x"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const kw::ObjectRef first = token(c.sameUserInfo ? "x" : "a");
        const kw::ObjectRef second = c.sameUserInfo ? first : token("b");
        // Both in one turn of the main queue: the first result comes after the second request.
        engine_->playURL(kw::URL::fileURLWithPath(a), first);
        engine_->playURL(kw::URL::fileURLWithPath(b), second);
        ASSERT_TRUE(pumpUntil([&] { return host_->count("validated") == c.validated.size(); }));
        kw_dispatch_main_drain(100ms);
        EXPECT_EQ(host_->lines({"validated"}), c.validated);
        ASSERT_TRUE(engine_->currentSourceInternal());
        // (Both made at once on a pool of threads: with the same user info either may come last.)
        if (!c.sameUserInfo) {
            EXPECT_EQ(engine_->currentSourceInternal()->url()->path(), b) << "the second request's file";
        }
        EXPECT_FALSE(engine_->isLoading());
    }
}

TEST_F(Requests, APausedEngineStaysPausedWithTheTrackAttachedAndAStoppedOneStartsPlaying) {
    const std::string a = levelsFile("req-paused", {0.25f, 0.25f}, 30);
    ASSERT_EQ(engine_->bassState(), KWBassStatePaused);
    engine_->playURL(kw::URL::fileURLWithPath(a), token("a"));
    ASSERT_TRUE(pumpUntil([&] { return engine_->currentSourceInternal() != nullptr; }));
    EXPECT_EQ(engine_->bassState(), KWBassStatePaused);
    EXPECT_EQ(engine_->currentSource(), engine_->currentSourceInternal()) << "current at once";
    EXPECT_EQ(nameOf(engine_->currentSource()->userInfo()), "a");

    engine_->stop();
    EXPECT_FALSE(engine_->currentSourceInternal());
    engine_->playURL(kw::URL::fileURLWithPath(a), token("b"));
    ASSERT_TRUE(pumpUntil([&] { return engine_->bassState() == KWBassStatePlaying; }));
    EXPECT_EQ(currentTrack(), "b");
    ASSERT_TRUE(pumpUntil([&] { return host_->count("started", "b") == 1; })) << "and is heard";
}

TEST_F(Requests, ASpanOfTheAttachedSpanSourcesFileReusesThatSource) {
    const std::string file = levelsFile("req-spans", {0.25f, 0.25f}, 60);
    const kw::URLRef url = kw::URL::fileURLWithPath(file);
    engine_->playURL(url, 10, 20, token("first"));
    ASSERT_TRUE(pumpUntil([&] { return engine_->currentSourceInternal() != nullptr; }));
    const auto span = std::dynamic_pointer_cast<KWBassSourceFilePartial>(engine_->currentSourceInternal());
    ASSERT_TRUE(span);
    watchLoading();
    engine_->playURL(url, 30, 20, token("second"));
    EXPECT_EQ(engine_->currentSourceInternal(), span) << "no new source";
    EXPECT_EQ(nameOf(span->userInfo()), "second");
    EXPECT_DOUBLE_EQ(span->startPosition(), 30);
    EXPECT_DOUBLE_EQ(span->totalLength(), 20);
    EXPECT_FALSE(engine_->isLoading()) << "served at once: nothing loads";
    kw_dispatch_main_drain(100ms);
    EXPECT_EQ(host_->count("validated"), 1u) << "no second validation";
}

TEST_F(RequestsInRealTime, TheLoadingFlagIsPublishedOnlyForALoadLongerThanAFractionOfASecond) {
    watchLoading();
    engine_->playURL(kw::URL::fileURLWithPath(levelsFile("req-quick", {0.25f, 0.25f}, 2)), token("quick"));
    ASSERT_TRUE(pumpUntil([&] { return host_->count("validated") == 1; }));
    kw_dispatch_main_drain(600ms);
    EXPECT_EQ(loadingShown_, 0) << "a quick load is never shown";
    EXPECT_FALSE(engine_->isLoading());

    FileServer slow(fileBytes(flacClip()), 1200ms);
    engine_->playURL(urlOf(slow.url()), token("slow"));
    ASSERT_TRUE(pumpUntil([&] { return host_->count("validated", "slow") == 1; }));
    EXPECT_EQ(loadingShown_, 1) << "published once the load took longer";
    EXPECT_FALSE(engine_->isLoading()) << "and lowered with the result";
}

// ---- the queue -------------------------------------------------------------------------------

TEST_F(Requests, TheQueueHoldsOneTrackAndAPreloadForAnotherIsLetGo) {
    const Track a = track(levelsFile("queue-a", {0.25f, 0.25f}, 30), "a");
    const Track b = track(levelsFile("queue-b", {0.5f, 0.5f}, 30), "b");
    engine_->setNextURL(a.url, a.userInfo);
    EXPECT_EQ(engine_->nextURL(), a.url);
    EXPECT_EQ(engine_->nextURLUserInfo(), a.userInfo);
    preload(a);
    EXPECT_FALSE(engine_->nextURL()) << "a preload takes the track off the queue";
    EXPECT_EQ(host_->lines({"validated"}), std::vector<std::string>{"validated:a"});
    std::weak_ptr<KWBassSource> preloaded = engine_->nextSource();

    engine_->setNextURL(nullptr, b.userInfo);
    EXPECT_FALSE(engine_->nextURL());
    EXPECT_FALSE(engine_->nextURLUserInfo());
    EXPECT_FALSE(engine_->nextSource());
    EXPECT_TRUE(preloaded.expired()) << "released";

    // Two preloads of one queued track: the one that comes last stays.
    engine_->setNextURL(b.url, b.userInfo);
    engine_->loadNext();
    engine_->loadNext();
    ASSERT_TRUE(pumpUntil([&] { return host_->count("validated", "b") == 2; }));
    ASSERT_TRUE(engine_->nextSource());
    EXPECT_EQ(nameOf(engine_->nextSource()->userInfo()), "b");
}

TEST_F(Requests, APlayRequestForThePreloadedTrackPlaysItsSourceAndEndsEverythingOlder) {
    // The mended fault: the shortcut used to leave an older request loading and a silent gap
    // running, so that either could replace the track the user chose last.
    struct Case {
        const char* name;
        bool olderRequest;
    } cases[] = {{"during a silent gap", false}, {"while an older request loads", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const Track a = track(levelsFile("pre-a", {0.25f, 0.25f}, 2), "a");
        const Track b = track(levelsFile("pre-b", {0.5f, 0.5f}, 30), "b");
        FileServer slow(fileBytes(flacClip()), 1500ms);
        engine_->setGapOverlapEnabled(true);
        engine_->setCrossFadingTime(-30);
        // A plays to its end, with B preloaded meanwhile; a long silent gap follows.
        host_->list = {b};
        engine_->playURL(a.url, a.userInfo);
        ASSERT_TRUE(pumpUntil([&] { return engine_->currentSourceInternal() != nullptr; }));
        engine_->play();
        ASSERT_TRUE(pumpUntil([&] { return host_->count("finished", "a") == 1 && engine_->nextSource(); }));
        ASSERT_EQ(engine_->totalLength(), -1) << "in the gap";
        const KWBassSource* preloaded = engine_->nextSource().get();

        watchLoading();
        if (c.olderRequest) engine_->playURL(urlOf(slow.url()), token("slow"));
        engine_->playURL(b.url, b.userInfo);
        EXPECT_EQ(engine_->currentSourceInternal().get(), preloaded) << "the preloaded source, no new one";
        EXPECT_NE(engine_->totalLength(), -1) << "no gap left running";
        EXPECT_FALSE(engine_->isLoading());
        if (c.olderRequest) {
            ASSERT_TRUE(pumpUntil([&] { return slow.served() == 1 && loadingChanges_ >= 2; }))
                << "the older request's result came";
        }
        ASSERT_TRUE(pumpUntil([&] { return host_->count("started", "b") == 1; }));
        kw_dispatch_main_drain(200ms);
        EXPECT_EQ(host_->count("validated", "slow"), 0u) << "the older result was dropped";
        EXPECT_EQ(host_->count("validated", "b"), 1u) << "B validated once, by its preload";
    }
}

TEST_F(Requests, APreloadIsKeptOnlyWhileItsTrackIsStillQueued) {
    // The mended fault: a preload that finished after the host queued another track replaced the
    // host's choice with the old track.
    FileServer slow(fileBytes(flacClip()), 800ms);
    const Track y = track(levelsFile("queue-y", {0.5f, 0.5f}, 30), "y");
    engine_->setNextURL(urlOf(slow.url()), token("x"));
    engine_->loadNext();
    engine_->setNextURL(y.url, y.userInfo);
    ASSERT_TRUE(pumpUntil([&] { return slow.served() == 1; }));
    kw_dispatch_main_drain(500ms);
    EXPECT_FALSE(engine_->nextSource()) << "the old track's source was dropped";
    EXPECT_EQ(engine_->nextURLUserInfo(), y.userInfo) << "the host's choice stays queued";
    EXPECT_EQ(host_->count("validated", "x"), 0u);
    EXPECT_FALSE(engine_->isLoading());
    engine_->loadNext();
    ASSERT_TRUE(pumpUntil([&] { return engine_->nextSource() != nullptr; }));
    EXPECT_EQ(nameOf(engine_->nextSource()->userInfo()), "y");
}

TEST_F(Requests, ANewTrackForgetsTheQueuedAndThePreloadedOne) {
    const Track next = track(levelsFile("forget-next", {0.5f, 0.5f}, 30), "next");
    engine_->playURL(kw::URL::fileURLWithPath(levelsFile("forget-a", {0.25f, 0.25f}, 30)), token("a"));
    ASSERT_TRUE(pumpUntil([&] { return engine_->currentSourceInternal() != nullptr; }));
    preload(next);
    std::weak_ptr<KWBassSource> preloaded = engine_->nextSource();
    engine_->playURL(kw::URL::fileURLWithPath(levelsFile("forget-b", {0.1f, 0.1f}, 30)), token("b"));
    ASSERT_TRUE(pumpUntil([&] { return currentTrack() == "b"; }));
    EXPECT_FALSE(engine_->nextSource()) << "the mended fault: it survived into the new track's advance";
    EXPECT_TRUE(preloaded.expired());
    EXPECT_FALSE(engine_->nextURL());
}

// ---- what a new source reports ---------------------------------------------------------------

TEST_F(Requests, ANetworkSourceReportsWhatItIsThenItsValidationBitRateAndLength) {
    RadioServer radio(fileBytes(fixture("untagged/tone.mp3")));
    FileServer file(fileBytes(flacClip()));
    const std::vector<std::string> names = {"endless",   "networkFile", "station Radio One",
                                            "validated", "bitrate",     "length"};
    // Paused: an endless stream is requested anew on each start of playing.
    engine_->playURL(urlOf(radio.url()), token("radio"));
    ASSERT_TRUE(pumpUntil([&] { return host_->count("length") == 1; }));
    EXPECT_EQ(host_->lines(names), (std::vector<std::string>{"endless:radio", "station Radio One:radio",
                                                             "validated:radio", "bitrate:radio", "length:radio"}));
    host_->clear();
    engine_->playURL(urlOf(file.url()), token("file"));
    ASSERT_TRUE(pumpUntil([&] { return host_->count("length") == 1; }));
    EXPECT_EQ(host_->lines(names),
              (std::vector<std::string>{"networkFile:file", "validated:file", "bitrate:file", "length:file"}));
    // A local file: no bit rate, no network report.
    host_->clear();
    engine_->playURL(kw::URL::fileURLWithPath(levelsFile("net-local", {0.25f, 0.25f}, 2)), token("local"));
    ASSERT_TRUE(pumpUntil([&] { return host_->count("length") == 1; }));
    EXPECT_EQ(host_->lines(names), (std::vector<std::string>{"validated:local", "length:local"}));
    for (const auto& r : host_->named("validated")) EXPECT_EQ(r.error, 0u);
}

// ---- retry -----------------------------------------------------------------------------------

TEST_F(RequestsInRealTime, ANetworkURLIsTriedAgainEverySecondAskingTheHostBetweenAttempts) {
    struct Case {
        const char* name;
        bool keepTrying;
        size_t attempts, asked;
    } cases[] = {{"the host says go on: four more attempts, three questions", true, 5, 3},
                 {"the host says no: it gives up at once", false, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        host_->keepTrying = c.keepTrying;
        FileServer refusing("", 0ms, 100);
        watchLoading();
        engine_->playURL(urlOf(refusing.url()), token("net"));
        ASSERT_TRUE(pumpUntil([&] { return host_->count("gaveUp") == 1; }, 60s));
        kw_dispatch_main_drain(1500ms);
        const auto times = refusing.connections();
        EXPECT_EQ(times.size(), c.attempts) << "the request, then the retries";
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], 900ms) << "attempt " << i << " a second after the one before";
        EXPECT_EQ(host_->count("failed", "net"), c.asked);
        EXPECT_EQ(host_->count("gaveUp", "net"), 1u);
        const auto failed = host_->named("failed"), gaveUp = host_->named("gaveUp");
        EXPECT_EQ(gaveUp[0].error, failed[0].error) << "the code of the first failure";
        EXPECT_EQ(host_->count("validated"), 0u);
        EXPECT_FALSE(engine_->isLoading());
        EXPECT_GE(loadingShown_, 1) << "shown while retrying";
    }
}

TEST_F(RequestsInRealTime, AFileThatCannotBeOpenedIsTriedOnceMoreAndAMissingOneNotAtAll) {
    const std::string garbage = (scratchDir() / "garbage.mp3").string();
    std::ofstream(garbage) << std::string(4096, 'x');
    struct Case {
        const char* name;
        std::string path;
        std::chrono::milliseconds atLeast;
    } cases[] = {{"unreadable: one more attempt a second later", garbage, 900ms},
                 {"missing: given up at once", (scratchDir() / "missing.flac").string(), 0ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const auto start = Clock::now();
        engine_->playURL(kw::URL::fileURLWithPath(c.path), token("file"));
        ASSERT_TRUE(pumpUntil([&] { return host_->count("gaveUp") == 1; }));
        EXPECT_GE(Clock::now() - start, c.atLeast);
        EXPECT_EQ(host_->count("failed"), 0u) << "the host is not asked about a file";
        EXPECT_NE(host_->named("gaveUp")[0].error, 0u) << "given up with the code of what failed, not 0";
        // The mended fault: a request given up at once left the loading flag raised, and the
        // next stall trigger (here a device switch) reported a stall for nothing.
        EXPECT_FALSE(engine_->isLoading());
        EXPECT_FALSE(engine_->isStalled());
        host_->clear();
        const OutputDevice other =
            addOutputDevice("requests-other", 2, labels({kAudioChannelLabel_Left, kAudioChannelLabel_Right}));
        ASSERT_TRUE(useDevice(engine_, other.name));
        kw_dispatch_main_drain(300ms);
        EXPECT_EQ(host_->count("stalled"), 0u);
        KWScriptedDeviceRemove(other.id);
    }
}

TEST_F(Requests, ARetryThatSucceedsAppliesItsSourceAndLowersTheLoadingFlag) {
    FileServer flaky(fileBytes(flacClip()), 0ms, 2);
    engine_->playURL(urlOf(flaky.url()), token("net"));
    ASSERT_TRUE(pumpUntil([&] { return host_->count("validated") == 1; }));
    EXPECT_EQ(host_->count("failed"), 1u);
    EXPECT_EQ(host_->named("validated")[0].error, 0u) << "a retry's source is validated without an error code";
    EXPECT_EQ(currentTrack(), "net");
    EXPECT_FALSE(engine_->isLoading()) << "the mended fault: only giving up lowered it";
}

TEST_F(Requests, ARetryStillConnectingWhenANewTrackIsPlayedDoesNotReplaceIt) {
    // The mended fault: a retry attempt already creating its source went on to apply it over
    // the track the user played meanwhile.
    FileServer slowRadio(fileBytes(flacClip()), 1500ms, 1);
    engine_->playURL(urlOf(slowRadio.url()), token("radio"));
    ASSERT_TRUE(pumpUntil([&] { return slowRadio.connections().size() == 2; })) << "the retry connects";
    engine_->playURL(kw::URL::fileURLWithPath(levelsFile("retry-local", {0.5f, 0.5f}, 30)), token("local"));
    ASSERT_TRUE(pumpUntil([&] { return currentTrack() == "local"; }));
    ASSERT_TRUE(pumpUntil([&] { return slowRadio.served() == 1; }));
    kw_dispatch_main_drain(1500ms);
    EXPECT_EQ(currentTrack(), "local");
    EXPECT_EQ(host_->count("validated", "radio"), 0u);
    EXPECT_EQ(host_->count("gaveUp"), 0u) << "a superseded retry is dropped without a word";
    EXPECT_EQ(slowRadio.connections().size(), 2u) << "and tries no more";
    EXPECT_FALSE(engine_->isLoading());
}

}  // namespace
