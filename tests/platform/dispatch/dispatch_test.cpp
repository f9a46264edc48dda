/*
 * Tests queues, one-time execution, time values, timers and the virtual clock with real threads.
 * Blocks report back through captured variables, and a test waits for them by a Latch, a
 * synchronous call or a bounded drain of the main queue. The main queue makes progress only while
 * a test drains it, which several cases use to hold a block back on purpose. It is also shared by
 * all tests in the process, so cases sensitive to leftover work clear it or wait first. Time
 * checks are strict about running early and generous about running late, since a busy machine
 * delays threads.
 */
#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Waits, without sleeping in steps, until `done` holds or `timeout` passes.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    // Only ever grows, so waiters name a running total.
    int count = 0;

    // Notifying under the lock means that a waiter cannot return, and perhaps destroy the latch,
    // before notify_all has finished.
    void add(int n = 1) {
        std::lock_guard lock(mutex);
        count += n;
        cv.notify_all();
    }
    // n is the total since construction, not the number still to come: after one event, waitFor(2)
    // waits for one more. Returns false if the time runs out first.
    bool waitFor(int n, milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return count >= n; });
    }
};

double secondsSince(steady_clock::time_point start) { return duration<double>(steady_clock::now() - start).count(); }

}  // namespace

TEST(DispatchQueues, MainQueueRunsInOrderOnTheDrainingThread) {
    auto main = dispatch_get_main_queue();
    std::vector<int> seen;  // touched only by blocks on the main queue
    bool allOnMain = true;
    auto self = std::this_thread::get_id();
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i)
            dispatch_async(main, [&, i] {
                seen.push_back(i);
                allOnMain = allOnMain && std::this_thread::get_id() == self && dispatch_get_current_queue() == main;
            });
    });
    // Joining first puts all 100 blocks in the queue before the drain begins, so any order other
    // than 0 to 99 is the queue's doing.
    producer.join();
    EXPECT_TRUE(kw_dispatch_main_drain(5s, [&] { return seen.size() == 100; }));
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(allOnMain);

    // Nothing queued: the drain waits out its deadline and reports the predicate.
    auto start = steady_clock::now();
    // The predicate never holds, so only the deadline can end this drain.
    EXPECT_FALSE(kw_dispatch_main_drain(30ms, [] { return false; }));
    EXPECT_GE(steady_clock::now() - start, 30ms);
    EXPECT_TRUE(kw_dispatch_main_drain(1ms));
}

TEST(DispatchQueues, CurrentQueueAndLabels) {
    auto normal = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    auto high = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0);
    ASSERT_TRUE(normal && high);
    EXPECT_NE(normal, high);
    EXPECT_EQ(normal, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
    // 7 is not one of the defined priorities, and the answer is null, not a default queue.
    EXPECT_EQ(dispatch_get_global_queue(7, 0), nullptr);
    EXPECT_EQ(dispatch_get_current_queue(), normal);  // outside every queue

    auto serial = dispatch_queue_create("kw.test.serial", DISPATCH_QUEUE_SERIAL);
    EXPECT_STREQ(dispatch_queue_get_label(serial), "kw.test.serial");
    dispatch_queue_t inSerial, inHigh;
    std::string labelInside;
    dispatch_sync(serial, [&] {
        inSerial = dispatch_get_current_queue();
        // A null queue asks for the label of the queue the calling block runs on.
        labelInside = dispatch_queue_get_label(nullptr);
        // A synchronous call from one queue to a different one is allowed, and inside it the
        // current queue is the inner one.
        dispatch_sync(high, [&] { inHigh = dispatch_get_current_queue(); });
    });
    EXPECT_EQ(inSerial, serial);
    EXPECT_EQ(labelInside, "kw.test.serial");
    EXPECT_EQ(inHigh, high);
}

TEST(DispatchQueues, LowerPrioritiesRunNicer) {
    auto niceOn = [](long priority) {
        int nice = 0;
        // On Linux a nice value belongs to a thread, so asking with the thread id reads the worker
        // that runs this block and not the whole process.
        dispatch_sync(dispatch_get_global_queue(priority, 0),
                      [&] { nice = getpriority(PRIO_PROCESS, id_t(gettid())); });
        return nice;
    };
    int normal = niceOn(DISPATCH_QUEUE_PRIORITY_DEFAULT), low = niceOn(DISPATCH_QUEUE_PRIORITY_LOW),
        background = niceOn(DISPATCH_QUEUE_PRIORITY_BACKGROUND);
    // High shares the default's nice value; going below it would normally need extra privileges. A
    // larger nice value means less processor time.
    EXPECT_EQ(niceOn(DISPATCH_QUEUE_PRIORITY_HIGH), normal);
    EXPECT_GT(low, normal);
    EXPECT_GT(background, low);
}

TEST(DispatchQueues, SerialQueueRunsOneBlockAtATimeInOrder) {
    auto queue = dispatch_queue_create("kw.test.order", DISPATCH_QUEUE_SERIAL);
    constexpr int producers = 4, each = 500;
    std::vector<std::vector<int>> seen(producers);  // unguarded: the queue is the guard
    // Plain integers on purpose: if two blocks overlapped, inside could reach 2 and maxInside
    // would record it.
    int inside = 0, maxInside = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < each; ++i)
                dispatch_async(queue, [&, p, i] {
                    maxInside = std::max(maxInside, ++inside);
                    seen[p].push_back(i);
                    --inside;
                });
        });
    for (auto& t : threads) t.join();
    // With the producers joined, all 2000 blocks are already queued. This empty block comes after
    // them, so its return means they have finished and the results can be read without a lock.
    dispatch_sync(queue, [] {});
    EXPECT_EQ(maxInside, 1);
    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ(seen[p].size(), size_t(each));
        // Order is promised only within one producer; blocks from different threads may interleave
        // freely, hence one list for each.
        for (int i = 0; i < each; ++i) ASSERT_EQ(seen[p][i], i);
    }
}

TEST(DispatchQueues, ConcurrentQueueRunsTogetherAndBarrierRunsAlone) {
    auto queue = dispatch_queue_create("kw.test.concurrent", DISPATCH_QUEUE_CONCURRENT);
    // Two blocks that each wait for the other can only finish when they run at the same time.
    Latch both, finished;
    for (int i = 0; i < 2; ++i)
        dispatch_async(queue, [&] {
            both.add();
            if (both.waitFor(2)) finished.add();
        });
    ASSERT_TRUE(finished.waitFor(2));

    std::atomic<int> running{0}, before{0};
    std::atomic<bool> barrierAlone{true}, afterSawBarrier{true};
    std::atomic<bool> barrierDone{false};
    for (int i = 0; i < 4; ++i)
        dispatch_async(queue, [&] {
            ++running;
            std::this_thread::sleep_for(5ms);  // keep the blocks overlapping with the barrier's arrival
            ++before;
            --running;
        });
    // Alone means that the four earlier blocks have all finished (before is 4) and that none
    // queued later has started. running alone would not do, as it is also 0 before the first block
    // begins.
    dispatch_barrier_async(queue, [&] {
        barrierAlone = running.load() == 0 && before.load() == 4;
        barrierDone = true;
    });
    Latch after;
    for (int i = 0; i < 4; ++i)
        dispatch_async(queue, [&] {
            // These blocks are queued behind the barrier, so each must find barrierDone already
            // set.
            afterSawBarrier = afterSawBarrier && barrierDone.load();
            after.add();
        });
    ASSERT_TRUE(after.waitFor(4));
    EXPECT_TRUE(barrierAlone);
    EXPECT_TRUE(afterSawBarrier);
}

TEST(DispatchQueues, GlobalPoolGrowsWhileBlocksWait) {
    // Twenty blocks that all wait for each other: a fixed pool smaller than that would hang.
    constexpr int n = 20;
    // arrived reaches 20 only when all the blocks are on a thread together. done counts those that
    // saw this, so blocks that merely timed out don't pass the test.
    Latch arrived, done;
    for (int i = 0; i < n; ++i)
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [&] {
            arrived.add();
            if (arrived.waitFor(n)) done.add();
        });
    EXPECT_TRUE(done.waitFor(n));
}

TEST(DispatchQueues, SyncWaitsAndPassesExceptionsBack) {
    auto queue = dispatch_queue_create("kw.test.sync", DISPATCH_QUEUE_SERIAL);
    int value = 0;
    dispatch_sync(queue, [&] { value = 42; });
    EXPECT_EQ(value, 42);
    // The exception leaves the block on the queue and is thrown again in the thread that called
    // dispatch_sync.
    EXPECT_THROW(dispatch_sync(queue, [] { throw std::runtime_error("boom"); }), std::runtime_error);
    dispatch_sync(queue, [&] { value = 7; });  // the queue still works
    EXPECT_EQ(value, 7);
}

TEST(DispatchQueuesDeathTest, SyncOntoOwnSerialQueueAbortsWithAMessage) {
    // This style runs the death test in a freshly started process. Other tests have already
    // started threads, and a plain fork would carry over only the calling one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = dispatch_queue_create("kw.test.self", DISPATCH_QUEUE_SERIAL);
    // The inner call waits for a queue that is busy with the outer block, so neither could ever
    // finish. The process must end with this message instead of hanging.
    EXPECT_DEATH(dispatch_sync(queue, [&] { dispatch_sync(queue, [] {}); }), "would deadlock");
}

TEST(DispatchOnce, RunsOnceAcrossThreads) {
    dispatch_once_t once;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    // All eight threads share one token, so at most one may run the block.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { dispatch_once(&once, [&] { ++runs; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
}

TEST(DispatchTime, ArithmeticAndClocks) {
    dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
    EXPECT_FALSE(kw_dispatch_time_is_wall(now));
    EXPECT_EQ(dispatch_time(now, NSEC_PER_SEC) - now, uint64_t(NSEC_PER_SEC));
    // An overflowing sum becomes "forever" instead of wrapping round to a time in the past, and
    // "forever" then absorbs further offsets.
    EXPECT_EQ(dispatch_time(now, INT64_MAX), DISPATCH_TIME_FOREVER);
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -5), DISPATCH_TIME_FOREVER);
    // 0 is the value of DISPATCH_TIME_NOW, so a time clamped at the bottom has to stop at 1 or it
    // would be read as the present.
    EXPECT_GE(dispatch_time(now, INT64_MIN), 1u);  // saturates at the start, never "now"

    timespec epochPlus{1000, 5};
    dispatch_time_t wall = dispatch_walltime(&epochPlus, 10);
    EXPECT_TRUE(kw_dispatch_time_is_wall(wall));
    // Adding an offset must keep the clock a time belongs to, or a wall-clock deadline would be
    // measured against the monotonic clock.
    EXPECT_TRUE(kw_dispatch_time_is_wall(dispatch_time(wall, NSEC_PER_SEC)));
    EXPECT_EQ(dispatch_time(wall, NSEC_PER_SEC) - wall, uint64_t(NSEC_PER_SEC));
    EXPECT_TRUE(kw_dispatch_time_is_wall(dispatch_walltime(nullptr, 0)));
}

TEST(DispatchAfter, FiresNoEarlierOnTheGivenQueue) {
    auto queue = dispatch_queue_create("kw.test.after", DISPATCH_QUEUE_SERIAL);
    // Taken before the deadline is computed, so the measured delay cannot come out shorter than
    // the 40 ms asked for.
    auto start = steady_clock::now();
    std::atomic<double> firedAt{-1};
    std::atomic<bool> onQueue{false};
    Latch fired;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 40 * NSEC_PER_MSEC), queue, [&] {
        firedAt = secondsSince(start);
        onQueue = dispatch_get_current_queue() == queue;
        fired.add();
    });
    ASSERT_TRUE(fired.waitFor(1));
    EXPECT_GE(firedAt, 0.040);
    EXPECT_LT(firedAt, 0.040 + 0.5);
    EXPECT_TRUE(onQueue);
}

TEST(DispatchTimer, RepeatsOnItsGridOnEitherClock) {
    for (bool wall : {false, true}) {
        SCOPED_TRACE(wall ? "wall clock" : "monotonic clock");
        auto queue = dispatch_queue_create("kw.test.timer", DISPATCH_QUEUE_SERIAL);
        auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
        std::mutex mutex;
        std::vector<double> times;
        Latch fired;
        auto start = steady_clock::now();
        constexpr int64_t interval = 30 * NSEC_PER_MSEC;
        // The first firing is one interval away on the chosen clock, while the results are
        // measured on the steady clock for both rounds.
        dispatch_time_t first =
            wall ? dispatch_walltime(nullptr, interval) : dispatch_time(DISPATCH_TIME_NOW, interval);
        dispatch_source_set_timer(timer, first, interval, 0);
        dispatch_source_set_event_handler(timer, [&] {
            std::lock_guard lock(mutex);
            times.push_back(secondsSince(start));
            fired.add();
        });
        // A new source starts suspended, so the timer and handler are set up before anything can
        // fire.
        dispatch_resume(timer);
        ASSERT_TRUE(fired.waitFor(4));
        dispatch_source_cancel(timer);
        // A handler already running when the timer was cancelled may still be adding to times.
        std::lock_guard lock(mutex);
        for (size_t k = 0; k < 4; ++k) {
            // On the grid start + (k+1)·interval: never early, never drifting away.
            EXPECT_GE(times[k], 0.030 * double(k + 1) - 0.001);
            // The fourth firing, for example, is due at 120 ms and accepted from 119 up to 370 ms.
            // Measuring from the common start exposes delays that add up from one firing to the
            // next.
            EXPECT_LT(times[k], 0.030 * double(k + 1) + 0.25);
        }
    }
}

TEST(DispatchTimer, CancelStopsADueFiringAndReleasesTheHandler) {
    // The timer comes due while the main queue is not drained, so its firing waits in the
    // queue; cancelling then must still stop it.
    auto main = dispatch_get_main_queue();
    // Clears blocks that earlier tests may have left on the shared main queue.
    kw_dispatch_main_drain(1ms);
    auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, main);
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    std::atomic<int> fired{0};
    bool cancelHandlerRan = false;
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), 5 * NSEC_PER_MSEC, 0);
    // The handler keeps its own copy of token. Once the test drops its copy below, the handler is
    // the sole owner, and watch expires exactly when the handler is destroyed.
    dispatch_source_set_event_handler(timer, [&fired, token] { ++fired; });
    dispatch_source_set_cancel_handler(timer, [&] { cancelHandlerRan = true; });
    token.reset();
    dispatch_resume(timer);
    std::this_thread::sleep_for(30ms);  // lets firings come due without draining them
    dispatch_source_cancel(timer);
    EXPECT_TRUE(watch.expired());  // the handler and what it held are gone
    EXPECT_TRUE(dispatch_source_testcancel(timer));
    // Gives a firing that was already queued its chance to run; fired staying at 0 shows that
    // cancelling overrode it. The cancel handler has to have run by the end of this drain.
    kw_dispatch_main_drain(30ms);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(cancelHandlerRan);
}

TEST(DispatchTimer, OneShotFiresOnceAndSuspendedFiringWaitsForResume) {
    auto queue = dispatch_queue_create("kw.test.oneshot", DISPATCH_QUEUE_SERIAL);
    auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    std::atomic<int> fired{0};
    Latch latch;
    // An interval of "forever" makes the timer fire once and then stay silent.
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC), DISPATCH_TIME_FOREVER, 0);
    dispatch_source_set_event_handler(timer, [&] {
        ++fired;
        latch.add();
    });
    dispatch_resume(timer);
    ASSERT_TRUE(latch.waitFor(1));
    dispatch_suspend(timer);
    dispatch_resume(timer);  // a spent one-shot is not armed again
    // The latch already stands at 1, so reaching 2 would take a second firing. The false result is
    // the expected outcome, after the full 50 ms.
    EXPECT_FALSE(latch.waitFor(2, 50ms));
    EXPECT_EQ(fired, 1);

    // Rearmed while suspended: it comes due, but runs only after resume.
    dispatch_suspend(timer);
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), DISPATCH_TIME_FOREVER, 0);
    // The timer is due immediately, yet nothing may arrive while it is suspended; the resume below
    // then lets that one firing through.
    EXPECT_FALSE(latch.waitFor(2, 30ms));
    dispatch_resume(timer);
    EXPECT_TRUE(latch.waitFor(2));
    dispatch_source_cancel(timer);
}

TEST(DispatchVirtualClock, AHeldClockMovesOnlyAsItsHolderRendersAndRunsOnFromThereWhenLetGo) {
    // Other tests' work has settled: from here on only this test's timers are in flight.
    const auto settle = steady_clock::now() + 5s;
    while (kw_dispatch_work_in_flight() > 0 && steady_clock::now() < settle) std::this_thread::sleep_for(1ms);
    // The later checks for exactly zero would be meaningless if other work were still pending.
    ASSERT_EQ(kw_dispatch_work_in_flight(), 0u);

    // The returned value identifies this hold and is needed both to advance the clock and to let
    // it go.
    const uint64_t holder = kw_dispatch_clock_hold();
    const dispatch_time_t start = dispatch_time(DISPATCH_TIME_NOW, 0);
    // Plain integers are enough, because main-queue blocks run on this thread during the drains.
    int fired = 0, firedWall = 0;
    // On the main queue, which runs only while this thread drains it: a firing stays in flight.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), dispatch_get_main_queue(), [&] { ++fired; });
    dispatch_after(dispatch_walltime(nullptr, 20 * NSEC_PER_MSEC), dispatch_get_main_queue(), [&] { ++firedWall; });
    // The wait ends only when 20 ms of wall time have passed, so the next check proves that the
    // held clock stood still while real time moved on.
    EXPECT_TRUE(kw_dispatch_main_drain(5s, [&] { return firedWall == 1; })) << "the wall clock runs on";
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, 0), start) << "stands still while nothing renders";
    EXPECT_EQ(fired, 0);

    // Stops one nanosecond short of the deadline, and the step of 1 below completes it, so the
    // test pins the exact moment at which the block becomes due.
    kw_dispatch_clock_advance(holder, NSEC_PER_SEC - 1);
    kw_dispatch_main_drain(50ms);
    EXPECT_EQ(fired, 0) << "one nanosecond early";
    EXPECT_EQ(kw_dispatch_work_in_flight(), 0u);
    kw_dispatch_clock_advance(holder, 1);
    EXPECT_GT(kw_dispatch_work_in_flight(), 0u) << "due: in flight at once, before the timer thread hands it over";
    EXPECT_TRUE(kw_dispatch_main_drain(5s, [&] { return fired == 1; }));
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, 0), start + NSEC_PER_SEC);

    kw_dispatch_clock_release(holder);
    // After release the clock continues from the advanced position. Jumping back to real time
    // could make it run backwards, since a whole second was added by hand.
    EXPECT_GE(dispatch_time(DISPATCH_TIME_NOW, 0), start + NSEC_PER_SEC) << "never back";
    const auto released = steady_clock::now();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 30 * NSEC_PER_MSEC), dispatch_get_main_queue(), [&] { ++fired; });
    EXPECT_TRUE(kw_dispatch_main_drain(5s, [&] { return fired == 2; })) << "in real time again";
    // Allows 1 ms below the 30 ms delay. Had the clock stayed ahead of its timers, the block would
    // have fired almost at once.
    EXPECT_GE(secondsSince(released), 0.029);
}
