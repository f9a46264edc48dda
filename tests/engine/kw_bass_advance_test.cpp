// The track advance as heard on a scripted device that writes what it plays (fast clock),
// compared with an independent decode (the ffmpeg command): gapless joins of two halves of one
// recording in other formats and at another rate, the cross-fade overlap (also into another
// rate), the silent gap, the pause at each end, and the reports of a whole playlist.
#include "engine/KWBassSourceFile.h"
#include "tests/engine/playlist_test_util.h"
#include "tests/support/real_time_clock.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>

using namespace kw::test;
using namespace std::chrono_literals;

namespace {

std::string advanceClip(const std::string& name) { return fixture("advance/" + name); }

// The recording the halves were cut from, as made: a pitch step every second, per channel.
float recording(size_t frame, unsigned channel, double rate) {
    const double t = double(frame) / rate;
    const double f = (channel == 0 ? 300 : 330) + 40 * std::floor(t);
    return float(0.4 * std::sin(2 * M_PI * f * t));
}

// The first frame of one channel that is not silent; the size when all is.
size_t firstNonZero(const std::vector<float>& channel, size_t from = 0) {
    while (from < channel.size() && channel[from] == 0) ++from;
    return from;
}

using Advance = EngineOnDevice;

// ---- gapless ---------------------------------------------------------------------------------

TEST_F(Advance, TwoHalvesInOtherFormatsJoinWithNothingLostOrAdded) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        float tolerance;  // 0: sample for sample
        bool overlapSetButOff;
    } cases[] = {
        {"FLAC then FLAC", "half1.flac", "half2.flac", 0, false},
        {"FLAC then MP3", "half1.flac", "half2.mp3", 1e-4f, false},
        {"MP3 then AAC", "half1.mp3", "half2.m4a", 1e-4f, false},
        {"a cross-fade time with overlaps off", "half1.flac", "half2.flac", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.overlapSetButOff) engine_->setCrossFadingTime(5);
        const std::vector<float> first = ffmpegDecode(advanceClip(c.first));
        const std::vector<float> second = ffmpegDecode(advanceClip(c.second));
        ASSERT_EQ(first.size(), size_t(352800 * 2));
        ASSERT_GE(second.size(), size_t(352800 * 2));
        playList({track(advanceClip(c.first), "first"), track(advanceClip(c.second), "second")});
        ASSERT_TRUE(playedToTheEnd(2));
        const std::vector<float> out = withoutPauses(heard());

        // Aligned where the first half sounds (its first sample is 0).
        const size_t start = firstSound(out) - firstSound(first);
        ASSERT_GE(out.size(), (start + 705600) * 2);
        size_t worst = 0;
        float worstError = 0;
        auto compare = [&](const std::vector<float>& part, size_t at, size_t samples) {
            for (size_t i = 0; i < samples; ++i) {
                const float error = std::fabs(out[at + i] - part[i]);
                if (error > worstError) worstError = error, worst = at + i;
            }
        };
        compare(first, start * 2, first.size());
        compare(second, start * 2 + first.size(), 352800 * 2);
        EXPECT_LE(worstError, c.tolerance)
            << "at output frame " << worst / 2 << " (first half ends at " << start + 352800 << ")";
        // Nothing after the second half's end (a decoder's padding cut off).
        EXPECT_EQ(firstSound(out, (start + 705600) * 2), out.size() / 2);
    }
}

TEST_F(Advance, AHalfAt44100JoinsAHalfAt48000ResampledWithoutAGap) {
    playList({track(advanceClip("half1.flac"), "first"), track(advanceClip("half2-48k.flac"), "second")});
    ASSERT_TRUE(playedToTheEnd(2));
    const std::vector<float> out = withoutPauses(heard());
    const std::vector<float> first = ffmpegDecode(advanceClip("half1.flac"));
    const size_t start = firstSound(out) - firstSound(first);
    // The output against the recording itself at the device's rate (the second half resampled
    // from 48 kHz): a gap or an overlap of even one frame shifts all of it. Away from the steps
    // of pitch, which the resampler rounds off, and from the first milliseconds of the half.
    auto error = [&](int64_t lag) {
        double sum = 0;
        size_t n = 0;
        for (size_t frame = 352800 + 1000; frame < 705600 - 1000; ++frame) {
            const double t = double(frame) / 44100;
            if (std::fabs(t - std::round(t)) < 0.01) continue;
            for (unsigned ch = 0; ch < 2; ++ch) {
                const float heard = out[(int64_t(start + frame) + lag) * 2 + ch];
                sum += std::pow(heard - recording(frame, ch, 44100), 2);
                ++n;
            }
        }
        return std::sqrt(sum / double(n));
    };
    ASSERT_GE(out.size(), (start + 705600) * 2);
    const double aligned = error(0);
    EXPECT_LT(aligned, 0.002) << "the second half where it belongs";
    for (int64_t lag : {-3, -2, -1, 1, 2, 3}) EXPECT_GT(error(lag), aligned * 2) << "lag " << lag;
    EXPECT_EQ(firstSound(out, (start + 705600 + 50) * 2), out.size() / 2) << "nothing after it";
}

// ---- cross-fade ------------------------------------------------------------------------------

TEST_F(Advance, ACrossFadeStartsTheNextTrackItsTimeBeforeTheEndWithBothAtFullVolume) {
    struct Case {
        const char* name;
        unsigned secondRate;
    } cases[] = {{"same rate", 44100}, {"into 48 kHz", 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        engine_->setGapOverlapEnabled(true);
        engine_->setCrossFadingTime(2);
        // Seven-second tracks: a fade of 2 s (at most a third of the length), the preload at 3.5 s.
        const std::string a = levelsFile("fade-a", {0.25f, 0.25f}, 7);
        const std::string b = levelsFile("fade-b-" + std::to_string(c.secondRate), {0.5f, 0.5f}, 7, c.secondRate);
        playList({track(a, "a"), track(b, "b")});
        ASSERT_TRUE(playedToTheEnd(2));
        EXPECT_EQ(host_->lines({"started", "finished"}),
                  (std::vector<std::string>{"started:a", "started:b", "finished:a", "finished:b"}));
        const std::vector<std::vector<float>> out = perChannel(withoutPauses(heard()), 2);
        const std::vector<float>& left = out[0];
        const size_t aStart = firstNonZero(left);
        // B comes in where the output leaves A's level; A leaves where it drops below A + B.
        size_t bStart = aStart, aEnd = aStart;
        while (bStart < left.size() && std::fabs(left[bStart] - 0.25f) < 0.01f) ++bStart;
        for (size_t i = bStart; i < left.size(); ++i)
            if (left[i] > 0.6f) aEnd = i + 1;
        EXPECT_EQ(bStart - aStart, size_t(5 * 44100)) << "A alone for 5 s";
        if (c.secondRate == 44100) {
            EXPECT_EQ(aEnd - bStart, size_t(2 * 44100)) << "the overlap";
            for (size_t i = bStart; i < aEnd; ++i) ASSERT_EQ(left[i], 0.75f) << "both at full volume, frame " << i;
        } else {
            // The resampler's edge rounds B's first frames: within a millisecond.
            EXPECT_NEAR(double(aEnd) - double(bStart), 2 * 44100, 44);
            for (size_t i = bStart + 441; i + 441 < aEnd; ++i)
                ASSERT_NEAR(left[i], 0.75f, 0.002f) << "both at full volume, frame " << i;
        }
        size_t bEnd = aEnd;
        while (bEnd < left.size() && left[bEnd] > 0.4f) ++bEnd;
        EXPECT_NEAR(double(bEnd - bStart), 7 * 44100, 44) << "then B to its end";
    }
}

// ---- silent gap ------------------------------------------------------------------------------

TEST_F(Advance, ANegativeCrossFadeIsASilentGapDuringWhichTheLengthReadsMinusOne) {
    engine_->setGapOverlapEnabled(true);
    engine_->setCrossFadingTime(-1);
    const std::string a = levelsFile("gap-a", {0.25f, 0.25f}, 2), b = levelsFile("gap-b", {0.5f, 0.5f}, 2);
    playList({track(a, "a"), track(b, "b")}, false);
    ASSERT_TRUE(playedToTheEnd(2));
    const auto finished = host_->named("finished"), started = host_->named("started");
    ASSERT_EQ(finished.size(), 2u);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(finished[0].totalLength, -1) << "the gap runs when A's end is reported";
    // The mixer counts the gap out in frames: on the fast clock it passes faster than wall time.
    EXPECT_GE(started[1].when, finished[0].when) << "B after A's end";
    EXPECT_NE(engine_->totalLength(), -1) << "no gap left once B played";

    const std::vector<float> left = perChannel(heard(), 2)[0];
    const size_t aStart = firstNonZero(left);
    size_t aEnd = aStart;
    while (aEnd < left.size() && left[aEnd] == 0.25f) ++aEnd;
    EXPECT_EQ(aEnd - aStart, size_t(2 * 44100));
    size_t bStart = aEnd;
    while (bStart < left.size() && left[bStart] == 0) ++bStart;
    // Digital silence of at least the gap (on the fast clock the device plays silence faster).
    EXPECT_GE(bStart - aEnd, size_t(44100)) << "a second of silence at least";
    ASSERT_LT(bStart, left.size());
    EXPECT_EQ(left[bStart], 0.5f) << "then B";
}

TEST_F(Advance, ATrackLoadedDuringTheGapAfterAShortTrackStartsExactlyTheGapAfterItsLastFrame) {
    // A track over (in the mixer) before the next one is loaded, which then joins while the
    // mixer counts the gap out: asked for at A's preload point, or only once A's end is heard.
    const std::string a = levelsFile("short-gap-a", {0.25f, 0.25f}, 0.3),
                      b = levelsFile("short-gap-b", {0.5f, 0.5f}, 1);
    const struct Case {
        double gap;
        bool answeredAtTheHeardEnd;
    } cases[] = {{0.5, false}, {2, false}, {2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gap << " s, answered at the heard end " << c.answeredAtTheHeardEnd);
        TearDown();
        SetUp();
        engine_->setGapOverlapEnabled(true);
        engine_->setCrossFadingTime(-c.gap);
        host_->queueNext = !c.answeredAtTheHeardEnd;
        if (c.answeredAtTheHeardEnd)
            host_->onFinished = [&](const PlaylistHost::Bass& bass, const std::string& name) {
                if (name != "a") return;
                bass->setNextURL(kw::URL::fileURLWithPath(b), token("b"));
                bass->loadNext();
            };
        playList({track(a, "a"), track(b, "b")}, false);
        ASSERT_TRUE(playedToTheEnd(2));
        EXPECT_EQ(host_->lines({"started", "finished"}),
                  (std::vector<std::string>{"started:a", "finished:a", "started:b", "finished:b"}));

        const std::vector<float> left = perChannel(heard(), 2)[0];
        const size_t aStart = firstNonZero(left);
        size_t aEnd = aStart;
        while (aEnd < left.size() && left[aEnd] == 0.25f) ++aEnd;
        EXPECT_EQ(aEnd - aStart, size_t(0.3 * 44100));
        size_t bStart = aEnd;
        while (bStart < left.size() && left[bStart] == 0) ++bStart;
        ASSERT_LT(bStart, left.size());
        EXPECT_EQ(left[bStart], 0.5f) << "then B";
        EXPECT_EQ(bStart - aEnd, size_t(std::llround(c.gap * 44100))) << "the gap to the frame";
    }
}

// On a device playing in real time the silence heard is the gap itself, not the gap plus the
// time the next track takes to pass through the output.
using AdvanceInRealTime = InRealTime<Advance>;

TEST_F(AdvanceInRealTime, ASilentGapOfOneSecondIsOneSecondOfSilenceWithinOneDeviceBlock) {
    engine_->setGapOverlapEnabled(true);
    engine_->setCrossFadingTime(-1);
    const std::string a = levelsFile("rt-gap-a", {0.25f, 0.25f}, 2), b = levelsFile("rt-gap-b", {0.5f, 0.5f}, 0.5);
    playList({track(a, "a"), track(b, "b")}, false);
    ASSERT_TRUE(playedToTheEnd(2));
    const std::vector<float> left = perChannel(heard(), 2)[0];
    const size_t aStart = firstNonZero(left);
    size_t aEnd = aStart;
    while (aEnd < left.size() && left[aEnd] == 0.25f) ++aEnd;
    EXPECT_EQ(aEnd - aStart, size_t(2 * 44100));
    size_t bStart = aEnd;
    while (bStart < left.size() && left[bStart] == 0) ++bStart;
    ASSERT_LT(bStart, left.size());
    EXPECT_EQ(left[bStart], 0.5f) << "then B";
    EXPECT_NEAR(double(bStart - aEnd), 44100, 441) << "one second of silence, within one device block";
}

// ---- pause at each end -----------------------------------------------------------------------

TEST_F(Advance, PausingAtEachEndLeavesTheNextTrackAttachedAndReportedStarted) {
    engine_->setShouldAutopauseOnAdvance(true);
    const std::string a = levelsFile("pause-a", {0.25f, 0.25f}, 2), b = levelsFile("pause-b", {0.5f, 0.5f}, 2);
    playList({track(a, "a"), track(b, "b")});
    ASSERT_TRUE(pumpUntil([&] { return host_->count("started", "b") == 1 && host_->count("finished", "a") == 1; }));
    EXPECT_EQ(engine_->bassState(), KWBassStatePaused);
    ASSERT_TRUE(engine_->currentSourceInternal());
    EXPECT_EQ(nameOf(engine_->currentSourceInternal()->userInfo()), "b") << "attached while paused";
    EXPECT_EQ(engine_->currentSource(), engine_->currentSourceInternal());
    // B counts as started where A ends: its start comes first, then A's finish, naming A.
    EXPECT_EQ(host_->lines({"started", "finished"}),
              (std::vector<std::string>{"started:a", "started:b", "finished:a"}));
    EXPECT_NE(host_->named("finished")[0].source, engine_->currentSource().get());

    engine_->play();
    ASSERT_TRUE(playedToTheEnd(2));
    // B's own start, heard after the resume, is not a second report.
    EXPECT_EQ(host_->lines({"started", "finished"}),
              (std::vector<std::string>{"started:a", "started:b", "finished:a", "finished:b"}));
    EXPECT_EQ(host_->lines({"state 0", "state 1", "state 2"}),
              (std::vector<std::string>{"state 2:", "state 1:", "state 2:", "state 1:", "state 2:", "state 0:"}))
        << "paused at start-up, played, paused at A's end, played, paused at B's end, stopped with nothing left";
    const std::vector<float> left = perChannel(withoutPauses(heard()), 2)[0];
    const size_t aStart = firstNonZero(left);
    size_t aEnd = aStart;
    while (aEnd < left.size() && left[aEnd] == 0.25f) ++aEnd;
    EXPECT_EQ(aEnd - aStart, size_t(2 * 44100)) << "A whole";
    const size_t bStart = firstNonZero(left, aEnd);
    size_t bEnd = bStart;
    while (bEnd < left.size() && left[bEnd] == 0.5f) ++bEnd;
    EXPECT_EQ(bEnd - bStart, size_t(2 * 44100)) << "B whole, from its start";
}

TEST_F(Advance, PausingAtAnEndWithATrackQueuedButNotLoadedReportsItsStartOnlyOnceItPlays) {
    // The mended fault: the host heard a start report without a source.
    engine_->setShouldAutopauseOnAdvance(true);
    const Track b = track(levelsFile("late-b", {0.5f, 0.5f}, 2), "b");
    // Nothing queued at A's preload point; the host queues B just after (the output waits).
    host_->queueNext = false;
    bool queued = false;
    host_->onNext = [&](const KWBassPlayDelegate::Bass&) {
        if (queued) return;
        queued = true;
        BASS_Pause();
        dispatch_async(dispatch_get_main_queue(), [&] {
            engine_->setNextURL(b.url, b.userInfo);
            BASS_Start();
        });
    };
    playList({track(levelsFile("late-a", {0.25f, 0.25f}, 8), "a")}, false);
    ASSERT_TRUE(pumpUntil([&] { return currentTrack() == "b"; })) << "B applied by a play request";
    EXPECT_EQ(engine_->bassState(), KWBassStatePaused);
    kw_dispatch_main_drain(100ms);
    EXPECT_EQ(host_->lines({"started", "finished"}), (std::vector<std::string>{"started:a", "finished:a"}));
    engine_->play();
    ASSERT_TRUE(pumpUntil([&] { return host_->count("finished", "b") == 1; }));
    EXPECT_EQ(host_->lines({"started", "finished"}),
              (std::vector<std::string>{"started:a", "finished:a", "started:b", "finished:b"}));
}

// ---- the device's rate, decided anew ----------------------------------------------------------

TEST_F(Advance, FollowingTheRateSwitchedOnAfterThePreloadEndsWithTheDeviceAtTheNextTracksRate) {
    // The 48 kHz half is preloaded (and waits for its join) while the device runs at the rate
    // the host set, 44.1 kHz; then following is switched on. The join is decided again: the
    // next track needs the device at 48 kHz, gaplessly or at the fading point alike.
    struct Case {
        const char* name;
        double crossFade;
        double holdAt;  // past the preload point, before the fading point
    } cases[] = {{"gapless", 0, 6}, {"cross-fade", 2, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.crossFade > 0) {
            engine_->setGapOverlapEnabled(true);
            engine_->setCrossFadingTime(c.crossFade);
        }
        engine_->setAudioSampleRate(44100);
        static std::atomic<bool> held;
        static DWORD device;
        held = false;
        device = BASS_GetDevice();
        // The first applied while paused, held once mixed that far, then played.
        const Track first = track(advanceClip("half1.flac"), "first");
        host_->list = {track(advanceClip("half2-48k.flac"), "second")};
        engine_->playURL(first.url, first.userInfo);
        ASSERT_TRUE(drainUntil([&] { return engine_->currentSourceInternal() != nullptr; }));
        const DWORD channel = engine_->currentSourceInternal()->sourceHandle();
        ASSERT_NE(BASS_Mixer_ChannelSetSync(
                      channel, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME,
                      BASS_ChannelSeconds2Bytes(channel, c.holdAt),
                      [](HSYNC, DWORD, DWORD, void*) {
                          BASS_SetDevice(device);
                          held = BASS_Pause();
                      },
                      nullptr),
                  0u);
        engine_->play();
        ASSERT_TRUE(pumpUntil([&] { return held.load() && engine_->nextSource() != nullptr; }));
        engine_->setAudioSynchronizeSampleRate(true);
        BASS_Start();
        ASSERT_TRUE(playedToTheEnd(2));
        EXPECT_EQ(host_->lines({"started", "finished"}),
                  (std::vector<std::string>{"started:first", "finished:first", "started:second", "finished:second"}))
            << "the second after the first, not beside it";
        EXPECT_EQ(engine_->audioSampleRate(), 48000);
        EXPECT_EQ(engine_->currentAudioDevice()->sampleRate(), 48000);
    }
}

// ---- a device switch -------------------------------------------------------------------------

TEST_F(Advance, ATrackPreloadedBeforeADeviceSwitchPlaysAfterTheCurrentOneOnTheNewDevice) {
    // The old device's decoders go with it, the preloaded one's too: it is loaded again. (A
    // resumes where it was heard, past its preload point, so nothing asks for it anew.)
    const std::string a = levelsFile("switch-a", {0.25f, 0.25f}, 8), b = levelsFile("switch-b", {0.5f, 0.5f}, 8);
    playList({track(a, "a"), track(b, "b")});
    ASSERT_TRUE(pumpUntil([&] { return engine_->nextSource() != nullptr; }));
    // The output stops 6 s into A: heard past its preload point, its end still ahead.
    static std::atomic<bool> held;
    static DWORD device;
    held = false;
    device = BASS_GetDevice();
    const DWORD channel = engine_->currentSourceInternal()->sourceHandle();
    ASSERT_NE(BASS_Mixer_ChannelSetSync(
                  channel, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME, BASS_ChannelSeconds2Bytes(channel, 6),
                  [](HSYNC, DWORD, DWORD, void*) {
                      BASS_SetDevice(device);
                      held = BASS_Pause();
                  },
                  nullptr),
              0u);
    ASSERT_TRUE(pumpUntil([&] { return held.load(); }));
    const OutputDevice other =
        addOutputDevice("advance-other", 2, labels({kAudioChannelLabel_Left, kAudioChannelLabel_Right}));
    ASSERT_TRUE(useDevice(engine_, other.name));
    ASSERT_TRUE(playedToTheEnd(2));
    EXPECT_EQ(host_->lines({"started", "finished"}),
              (std::vector<std::string>{"started:a", "finished:a", "started:b", "finished:b"}));
    EXPECT_EQ(host_->count("next", "a"), 1u) << "asked once, before the switch";
    engine_.reset();
    kw_dispatch_main_drain(20ms);
    // On the new device: the rest of A, then B whole right after it.
    const std::vector<float> left = perChannel(withoutPauses(readOutput(other.output.c_str())), 2)[0];
    size_t at = firstNonZero(left);
    while (at < left.size() && left[at] == 0.25f) ++at;
    size_t end = at;
    while (end < left.size() && left[end] == 0.5f) ++end;
    EXPECT_EQ(end - at, size_t(8 * 44100)) << "B whole, right after A";
    KWScriptedDeviceRemove(other.id);
}

// ---- reports ---------------------------------------------------------------------------------

TEST_F(Advance, APlaylistGivesOneStartAndOneFinishPerTrackAndAsksForTheNextAtThePreloadPoint) {
    std::vector<Track> list;
    const float levels[] = {0.1f, 0.2f, 0.3f};
    for (int i = 0; i < 3; ++i)
        list.push_back(
            track(levelsFile("list-" + std::to_string(i), {levels[i], levels[i]}, 8), "t" + std::to_string(i)));
    playList(list);
    ASSERT_TRUE(playedToTheEnd(3));
    EXPECT_EQ(host_->lines({"started", "finished"}),
              (std::vector<std::string>{"started:t0", "finished:t0", "started:t1", "finished:t1", "started:t2",
                                        "finished:t2"}));
    // Each report names the source of its track.
    for (const char* name : {"started", "finished"}) {
        const auto reports = host_->named(name);
        for (size_t i = 1; i < reports.size(); ++i) EXPECT_NE(reports[i].source, reports[i - 1].source);
    }
    // Asked at each track's preload point, and once more at the end of the last, when nothing is
    // left to queue. The request names the track attached, also where (on the fast clock) its
    // preload point is mixed before its start is heard.
    EXPECT_EQ(host_->lines({"next"}), (std::vector<std::string>{"next:t0", "next:t1", "next:t2", "next:t2"}));
    EXPECT_EQ(hold_->holds(), 3) << "each track reached its preload point";
    // Each track validated once: by its play request, then by its preload (no error code).
    EXPECT_EQ(host_->lines({"validated"}), (std::vector<std::string>{"validated:t0", "validated:t1", "validated:t2"}));
    for (const auto& r : host_->named("validated")) EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(engine_->bassState(), KWBassStateStopped);

    // The three levels one after the other, each whole, nothing between.
    const std::vector<float> left = perChannel(withoutPauses(heard()), 2)[0];
    size_t at = firstNonZero(left);
    for (float level : levels) {
        size_t end = at;
        while (end < left.size() && left[end] == level) ++end;
        EXPECT_EQ(end - at, size_t(8 * 44100)) << "level " << level;
        at = end;
    }
    EXPECT_EQ(firstNonZero(left, at), left.size()) << "silence after the last";
}

}  // namespace
