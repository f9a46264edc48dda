// The waveform overview builder on small generated WAV files: what the levels show, how the
// callbacks arrive, and how a build ends (finished, refused, stopped, released).
#include "engine/KWBassHistogramBuilder.h"
#include "platform/dispatch/dispatch.h"
#include "tests/platform/audio/audio_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Builder = KWBassHistogramBuilder;

namespace {

constexpr unsigned kRate = 44100;

// A stereo float WAV: `silent` seconds of digital silence, then `loud` seconds of a 440 Hz sine
// of amplitude `amp`.
std::string clip(const std::string& name, double silent, double loud, float amp = 0.9f) {
    std::string path = (kw::test::scratchDir() / (name + ".wav")).string();
    size_t quiet = size_t(silent * kRate), frames = quiet + size_t(loud * kRate);
    std::vector<float> s(frames * 2, 0.0f);
    for (size_t i = quiet; i < frames; i++)
        s[2 * i] = s[2 * i + 1] = amp * float(std::sin(2 * M_PI * 440 * double(i) / kRate));
    kw::test::writeWav(path, kRate, 2, s);
    return path;
}

// A mono file of `frames` frames: the builder's stream (16-bit) is then 2 × frames bytes long.
std::string tinyClip(size_t frames) {
    std::string path = (kw::test::scratchDir() / ("tiny-" + std::to_string(frames) + ".wav")).string();
    kw::test::writeWav(path, kRate, 1, std::vector<float>(frames, 0.5f));
    return path;
}

// What the callbacks of one build saw. Updates run on the main queue, which the test drains on
// its own thread; the completion runs on the build's queue.
struct Recorder {
    struct Update {
        int64_t count;
        Builder::Levels levels;
        bool onMainThread;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex;
    std::vector<Update> updates;
    std::atomic<int> completions{0};
    std::atomic<bool> completedOnMainThread{false};
    const std::thread::id mainThread = std::this_thread::get_id();

    Builder::UpdateBlock updateBlock() {
        return [this](int64_t count, const Builder::Levels& levels) {
            std::lock_guard lock(mutex);
            updates.push_back(
                {count, levels, std::this_thread::get_id() == mainThread, std::chrono::steady_clock::now()});
        };
    }
    Builder::CompletionBlock completionBlock() {
        return [this] {
            completedOnMainThread = std::this_thread::get_id() == mainThread;
            completions++;
        };
    }
    size_t updateCount() {
        std::lock_guard lock(mutex);
        return updates.size();
    }
    Update last() {
        std::lock_guard lock(mutex);
        return updates.back();
    }
};

// Drains the main queue until `done` holds; false when it did not come in time.
template <class Pred>
bool drainUntil(Pred done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        kw_dispatch_main_drain(10ms, done);
    }
    return true;
}

// Drains the main queue until the build is over and every update it posted has run.
bool finish(const std::shared_ptr<Builder>& builder, std::chrono::seconds limit = 60s) {
    if (!drainUntil([&] { return !builder->isBuilding(); }, limit)) return false;
    bool flushed = false;  // queued behind everything the build posted
    dispatch_async(dispatch_get_main_queue(), [&] { flushed = true; });
    return drainUntil([&] { return flushed; }, limit);
}

float maximum(const std::vector<float>& v) { return v.empty() ? 0.0f : *std::max_element(v.begin(), v.end()); }

TEST(HistogramBuilder, SilenceThenToneGivesZerosThenOnesScaledToExactlyOne) {
    const std::string path = clip("silence-then-tone", 2.0, 2.0);
    auto builder = Builder::init();
    Recorder rec;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(builder->startCreatingHistoForPath(path, 100, rec.updateBlock(), rec.completionBlock()));
    EXPECT_EQ(builder->totalBarCount(), 100);
    EXPECT_EQ(builder->currentPath(), path);
    ASSERT_TRUE(finish(builder));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    const std::vector<float> levels = builder->levels();
    ASSERT_GE(levels.size(), 99u);
    ASSERT_LE(levels.size(), 101u);
    EXPECT_EQ(maximum(levels), 1.0f);
    for (size_t i = 0; i < levels.size(); i++) {
        ASSERT_FALSE(std::isnan(levels[i])) << i;
        if (i < 48) {
            EXPECT_EQ(levels[i], 0.0f) << "silence at " << i;
        } else if (i > 52 && i + 1 < levels.size()) {  // the last, at the end, reads nothing
            EXPECT_GT(levels[i], 0.95f) << "tone at " << i;
        }
    }

    EXPECT_EQ(rec.completions.load(), 1);
    EXPECT_FALSE(rec.completedOnMainThread.load()) << "the completion runs on the build's queue";
    ASSERT_GE(rec.updateCount(), 2u) << "progress, then the final list";
    size_t previous = 0;
    for (const auto& u : rec.updates) {
        EXPECT_EQ(u.count, 100) << "the count asked for, not the levels so far";
        EXPECT_TRUE(u.onMainThread);
        ASSERT_TRUE(u.levels);
        EXPECT_GE(u.levels->size(), previous) << "each update a copy of a growing list";
        previous = u.levels->size();
    }
    EXPECT_EQ(*rec.last().levels, levels) << "the final update carries the normalised list";
    // Progress is posted only after 0.06 s without one, so a build can post no more updates
    // than its duration holds such intervals, plus the final one.
    EXPECT_LE(double(rec.updateCount()), std::chrono::duration<double>(elapsed).count() / 0.06 + 1);
}

// Without an update callback nothing is scaled; a silent file keeps its zeros either way (no
// division by a maximum of 0).
TEST(HistogramBuilder, NormalisesOnlyWithAnUpdateCallbackAndNeverDividesByZero) {
    const std::string tone = clip("half-tone", 0.0, 1.0, 0.5f), silent = clip("silent", 1.0, 0.0);
    struct Case {
        const std::string& path;
        bool withUpdate;
        float min, max;
    } cases[] = {
        {tone, true, 1.0f, 1.0f},
        {tone, false, 0.6f, 0.9f},  // a 0.5 sine reads about 0.75 unscaled
        {silent, true, 0.0f, 0.0f},
        {silent, false, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.withUpdate ? " with update" : " without update"));
        auto builder = Builder::init();
        Recorder rec;
        ASSERT_TRUE(builder->startCreatingHistoForPath(c.path, 50, c.withUpdate ? rec.updateBlock() : nullptr,
                                                       rec.completionBlock()));
        ASSERT_TRUE(finish(builder));
        const std::vector<float> levels = builder->levels();
        ASSERT_FALSE(levels.empty());
        for (float v : levels) ASSERT_FALSE(std::isnan(v));
        EXPECT_GE(maximum(levels), c.min);
        EXPECT_LE(maximum(levels), c.max);
        EXPECT_EQ(rec.completions.load(), 1);
        if (c.withUpdate) {
            EXPECT_EQ(*rec.last().levels, levels);
        }
    }
}

// The levels are taken at byte positions 0, step, 2 × step, ... for as long as the stream takes
// them; the step is at least a byte, so a count beyond the length still ends.
TEST(HistogramBuilder, PositionsStepThroughTheBytesToTheEnd) {
    struct Case {
        size_t frames;  // mono 16-bit: twice as many bytes
        int64_t count;
        size_t levels;
    } cases[] = {
        {5, 8, 11},     // 10 bytes, step 1: positions 0 to 10
        {5, 1000, 11},  // a step of 0 would seek to 0 for ever
        {5, 2, 2},      // step 10: positions 0 and 10
        {5, 3, 3},      // step 5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        auto builder = Builder::init();
        Recorder rec;
        ASSERT_TRUE(builder->startCreatingHistoForPath(tinyClip(c.frames), c.count, nullptr, rec.completionBlock()));
        ASSERT_TRUE(finish(builder, 20s));
        EXPECT_EQ(builder->levels().size(), c.levels);
        EXPECT_EQ(rec.completions.load(), 1);
    }
}

// A build that cannot start calls both callbacks at once, on the caller's thread, with
// (0, none), answers NO, and leaves the builder ready for the next start.
TEST(HistogramBuilder, RefusedStartsCallBothCallbacksAtOnceAndLeaveTheBuilderIdle) {
    const std::string good = clip("short-tone", 0.0, 0.2);
    const std::string empty = (kw::test::scratchDir() / "empty.wav").string();
    kw::test::writeWav(empty, kRate, 2, {});
    struct Case {
        const char* what;
        std::string path;
        int64_t count;
    } cases[] = {
        {"no such file", (kw::test::scratchDir() / "missing.wav").string(), 100},
        {"no path", "", 100},
        {"not audio", kw::test::scratchDir().string(), 100},
        {"no length", empty, 100},
        {"count 1", good, 1},
        {"count 0", good, 0},
        {"negative count", good, -5},
    };
    auto builder = Builder::init();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        EXPECT_FALSE(builder->startCreatingHistoForPath(c.path, c.count, rec.updateBlock(), rec.completionBlock()));
        ASSERT_EQ(rec.updateCount(), 1u) << "called before the start returned";
        EXPECT_EQ(rec.updates[0].count, 0);
        EXPECT_FALSE(rec.updates[0].levels);
        EXPECT_TRUE(rec.updates[0].onMainThread);
        EXPECT_EQ(rec.completions.load(), 1);
        EXPECT_TRUE(rec.completedOnMainThread.load());
        EXPECT_FALSE(builder->isBuilding());
    }
    Recorder rec;
    ASSERT_TRUE(builder->startCreatingHistoForPath(good, 10, rec.updateBlock(), rec.completionBlock()));
    ASSERT_TRUE(finish(builder));
    EXPECT_EQ(rec.completions.load(), 1);
}

// A worker that ends at once must not leave the building flag set behind it: the builder
// starts again each time its build is over.
TEST(HistogramBuilder, QuickBuildsLeaveTheBuilderReadyForTheNext) {
    const std::string path = tinyClip(5);
    auto builder = Builder::init();
    for (int i = 0; i < 20; i++) {
        Recorder rec;
        ASSERT_TRUE(builder->startCreatingHistoForPath(path, 2, rec.updateBlock(), rec.completionBlock())) << i;
        ASSERT_TRUE(finish(builder, 20s)) << i;
        EXPECT_EQ(rec.completions.load(), 1);
    }
}

TEST(HistogramBuilder, ASecondStartWhileBuildingIsRefusedWithoutCallbacks) {
    const std::string path = clip("long-tone", 0.0, 4.0);
    auto builder = Builder::init();
    Recorder first, second;
    ASSERT_TRUE(builder->startCreatingHistoForPath(path, 2000, first.updateBlock(), first.completionBlock()));
    EXPECT_FALSE(builder->startCreatingHistoForPath(path, 10, second.updateBlock(), second.completionBlock()));
    EXPECT_TRUE(builder->isBuilding());
    EXPECT_EQ(builder->totalBarCount(), 2000) << "the running build's";
    builder->stop();
    ASSERT_TRUE(finish(builder));
    EXPECT_EQ(second.updateCount(), 0u);
    EXPECT_EQ(second.completions.load(), 0);
}

// stop: no update after it (not even one already posted), no completion, the raw levels so far;
// a later build on the same builder hears only its own updates.
TEST(HistogramBuilder, StopEndsEverythingAndKeepsTheRawLevelsSoFar) {
    const std::string path = clip("stopped-tone", 0.0, 4.0, 0.5f);
    auto builder = Builder::init();
    Recorder rec;
    ASSERT_TRUE(builder->startCreatingHistoForPath(path, 2000, rec.updateBlock(), rec.completionBlock()));
    ASSERT_TRUE(drainUntil([&] { return rec.updateCount() > 0; }));
    // Let the worker post more that the main queue has not run yet.
    std::this_thread::sleep_for(150ms);
    builder->stop();
    const size_t seen = rec.updateCount();
    ASSERT_TRUE(finish(builder));
    EXPECT_EQ(rec.updateCount(), seen);
    EXPECT_EQ(rec.completions.load(), 0);
    const std::vector<float> levels = builder->levels();
    EXPECT_FALSE(levels.empty());
    EXPECT_LT(levels.size(), 2000u);
    EXPECT_LT(maximum(levels), 0.9f) << "not normalised";
    EXPECT_GT(maximum(levels), 0.6f);

    // Updates of the stopped build that are still queued never reach the next build.
    Recorder next;
    ASSERT_TRUE(builder->startCreatingHistoForPath(path, 2000, rec.updateBlock(), nullptr));
    std::this_thread::sleep_for(150ms);  // posts pile up on the main queue
    builder->stop();
    ASSERT_TRUE(kw::test::waitFor([&] { return !builder->isBuilding(); }, 60s));  // the main queue not run meanwhile
    const size_t stale = rec.updateCount();
    ASSERT_TRUE(builder->startCreatingHistoForPath(tinyClip(5), 8, next.updateBlock(), next.completionBlock()));
    ASSERT_TRUE(finish(builder));
    EXPECT_EQ(rec.updateCount(), stale);
    ASSERT_GE(next.updateCount(), 1u);
    for (const auto& u : next.updates) EXPECT_EQ(u.count, 8);
    EXPECT_EQ(next.last().levels->size(), 11u);
}

// Stop and release from the main thread, and from another, while the worker runs: nothing is
// delivered afterwards and nothing races (run under ThreadSanitizer).
TEST(HistogramBuilder, StopAndReleaseWhileBuilding) {
    const std::string path = clip("released-tone", 0.0, 2.0);
    Recorder rec;
    for (int i = 0; i < 10; i++) {
        auto builder = Builder::init();
        ASSERT_TRUE(builder->startCreatingHistoForPath(path, 500, rec.updateBlock(), rec.completionBlock()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
        if (i % 2) {
            std::thread([&] { builder->stop(); }).join();
            kw_dispatch_main_drain(10ms);
        }
        builder.reset();  // release runs stop
    }
    const size_t seen = rec.updateCount();
    kw_dispatch_main_drain(500ms);
    EXPECT_EQ(rec.updateCount(), seen);
    EXPECT_EQ(rec.completions.load(), 0);
}

}  // namespace
