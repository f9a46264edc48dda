#include "engine/GCDTimer.h"
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

double since(steady_clock::time_point start) { return duration<double>(steady_clock::now() - start).count(); }

struct Flag {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;
    void raise() {
        std::lock_guard lock(mutex);
        set = true;
        cv.notify_all();
    }
    bool wait(milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return set; });
    }
};

}  // namespace

TEST(GCDTimer, FactoriesSetQueueLeewayAndName) {
    auto main = GCDTimer::timerOnMainQueue();
    EXPECT_EQ(main->leeway(), 100000000u);
    EXPECT_FALSE(main->name());
    EXPECT_FALSE(main->isValid());
    EXPECT_EQ(GCDTimer::timerOnMainQueue("m")->name(), "m");
    EXPECT_EQ(GCDTimer::timerOnMainQueue(5, "m")->leeway(), 5u);
    auto queue = dispatch_queue_create("kw.test.timers", DISPATCH_QUEUE_SERIAL);
    EXPECT_EQ(GCDTimer::timerOnQueue(queue, "q")->leeway(), 100000000u);
    EXPECT_EQ(GCDTimer::timerOnQueue(queue, 7, std::nullopt)->leeway(), 7u);
    EXPECT_EQ(GCDTimer::timerOnQueue(nullptr), nullptr);

    // A timer made on the current queue fires there.
    std::shared_ptr<GCDTimer> timer;
    dispatch_sync(queue, [&] { timer = GCDTimer::timerOnCurrentQueue("here"); });
    std::atomic<bool> onQueue{false};
    Flag fired;
    timer->scheduleBlock(
        [&] {
            onQueue = dispatch_get_current_queue() == queue;
            fired.raise();
        },
        0.001);
    ASSERT_TRUE(fired.wait());
    EXPECT_TRUE(onQueue);
}

TEST(GCDTimer, ArmingTwiceRaisesAndTheFirstArmingStillFiresOnce) {
    auto timer = GCDTimer::timerOnMainQueue(1000000, "stalltimer");
    int fired = 0;
    bool validInside = true;
    timer->scheduleBlock(
        [&] {
            ++fired;
            validInside = timer->isValid();
        },
        0.02);
    EXPECT_TRUE(timer->isValid());
    try {
        timer->scheduleBlock([&] { fired += 100; }, 0.001);
        FAIL() << "no exception";
    } catch (const kw::Exception& e) {
        EXPECT_EQ(e.name(), "GCDTimerException");
        EXPECT_EQ(e.reason(), "Attempt to schedule block while timer is valid.");
        auto name = kw::dictionaryValue<std::string>(e.userInfo(), "GCDTimerNameKey");
        ASSERT_TRUE(name);
        EXPECT_EQ(*name, "stalltimer");
    }
    EXPECT_TRUE(kw_dispatch_main_drain(5s, [&] { return fired > 0; }));
    kw_dispatch_main_drain(50ms);  // a second firing would show here
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(validInside);  // a one-shot is invalid while its block runs
    EXPECT_FALSE(timer->isValid());
}

TEST(GCDTimer, RepeatsOnItsIntervalUntilInvalidated) {
    // On the held clock of dispatch times, moved on by the test alone: each firing is due exactly
    // one interval after the one before, however late a busy machine hands it over.
    const uint64_t holder = kw_dispatch_clock_hold();
    const dispatch_time_t start = dispatch_time(DISPATCH_TIME_NOW, 0);
    auto timer = GCDTimer::timerOnMainQueue(1000000, "position_timer");
    std::vector<uint64_t> times;
    timer->scheduleBlock([&] { times.push_back(dispatch_time(DISPATCH_TIME_NOW, 0) - start); }, 0.05, true);
    constexpr uint64_t kInterval = 50 * NSEC_PER_MSEC;
    for (size_t k = 1; k <= 3; ++k) {
        kw_dispatch_clock_advance(holder, kInterval - 1);
        kw_dispatch_main_drain(20ms);  // a firing one nanosecond early would show here
        EXPECT_EQ(times.size(), k - 1) << k;
        kw_dispatch_clock_advance(holder, 1);
        ASSERT_TRUE(kw_dispatch_main_drain(5s, [&] { return times.size() == k; })) << k;
        EXPECT_EQ(times.back(), k * kInterval) << k;
    }
    timer->invalidate();
    kw_dispatch_clock_advance(holder, 4 * kInterval);
    kw_dispatch_main_drain(120ms);
    EXPECT_EQ(times.size(), 3u);
    kw_dispatch_clock_release(holder);
}

TEST(GCDTimer, InvalidateBeforeItIsDueMeansItNeverFires) {
    auto timer = GCDTimer::timerOnMainQueue(1000000, "unstalltimer");
    bool fired = false;
    timer->scheduleBlock([&] { fired = true; }, 0.03);
    timer->invalidate();
    timer->invalidate();  // twice: nothing
    kw_dispatch_main_drain(80ms);
    EXPECT_FALSE(fired);

    // Due already, its firing waiting on the undrained main queue: still never runs.
    auto due = GCDTimer::timerOnMainQueue(0, "due");
    due->scheduleBlock([&] { fired = true; }, 0.0);
    std::this_thread::sleep_for(30ms);
    due->invalidate();
    kw_dispatch_main_drain(30ms);
    EXPECT_FALSE(fired);
}

TEST(GCDTimer, InvalidateBeforeArmingThenArmingOnceWorks) {
    auto timer = GCDTimer::timerOnMainQueue();
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    bool fired = false;
    timer->scheduleBlock([&] { fired = true; }, 0.001);
    EXPECT_TRUE(kw_dispatch_main_drain(5s, [&] { return fired; }));
}

TEST(GCDTimer, LeewayChoosesTheClock) {
    const std::pair<uint64_t, bool> cases[] = {{999999999, false}, {1000000000, true}, {0, false}, {5000000000, true}};
    for (auto [leeway, wall] : cases) {
        auto timer = GCDTimer::timerOnMainQueue(leeway, "clock");
        auto start = steady_clock::now();
        double firedAt = -1;
        timer->scheduleBlock([&] { firedAt = since(start); }, 0.01);
        EXPECT_EQ(kw_dispatch_time_is_wall(kw_dispatch_source_timer_start(timer->timer())), wall) << leeway;
        ASSERT_TRUE(kw_dispatch_main_drain(5s, [&] { return firedAt >= 0; })) << leeway;
        EXPECT_GE(firedAt, 0.009) << leeway;  // the wall clock does not fire early either
    }
}

TEST(GCDTimer, IntervalsOutsideTheRangeClamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::pair<double, uint64_t> cases[] = {
        {0.5, 500000000},  {1e-10, 0},          {0, 0},
        {-1, 0},           {-inf, 0},           {nan, 0},
        {inf, UINT64_MAX}, {1e300, UINT64_MAX}, {1e9, 1000000000000000000u},
    };
    for (auto [seconds, nanoseconds] : cases) EXPECT_EQ(GCDTimer::intervalNanoseconds(seconds), nanoseconds) << seconds;

    // A NaN or negative interval fires at once; a huge one is accepted and simply never due.
    for (double interval : {nan, -2.0}) {
        auto timer = GCDTimer::timerOnMainQueue(0, "clamped");
        bool fired = false;
        timer->scheduleBlock([&] { fired = true; }, interval);
        EXPECT_TRUE(kw_dispatch_main_drain(5s, [&] { return fired; })) << interval;
    }
    auto never = GCDTimer::timerOnMainQueue();
    bool fired = false;
    never->scheduleBlock([&] { fired = true; }, 1e300, true);
    kw_dispatch_main_drain(20ms);
    EXPECT_FALSE(fired);
    never->invalidate();
}

TEST(GCDTimer, ArmedTimerLivesUntilInvalidatedAndIsValidIsSafeToReadAnywhere) {
    std::weak_ptr<GCDTimer> watch;
    std::atomic<int> fired{0};
    {
        auto timer = GCDTimer::timerOnQueue(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), 0, "loose");
        watch = timer;
        timer->scheduleBlock([&] { ++fired; }, 0.002, true);
    }
    // Nobody holds it but its own handler: it keeps firing.
    std::atomic<bool> stop{false};
    std::atomic<int> validReads{0};
    std::thread reader([&] {  // isValid from another thread while the timer runs and stops
        while (!stop)
            if (auto t = watch.lock(); t && t->isValid()) ++validReads;
    });
    auto start = steady_clock::now();
    while ((fired < 3 || validReads == 0) && steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_GE(fired, 3);
    if (auto timer = watch.lock()) timer->invalidate();
    stop = true;
    reader.join();
    EXPECT_GT(validReads, 0);
    // Invalidation released the handler and with it the timer (a firing in flight may hold it
    // for the moment it runs).
    for (auto wait = steady_clock::now(); !watch.expired() && steady_clock::now() - wait < 5s;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
}
