// Time values and timer sources. One service thread watches the deadlines of every armed timer
// on both clocks and hands due firings to the timers' queues.
#include "platform/dispatch/internal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace kw::dispatch {

namespace {

// steady_clock is CLOCK_MONOTONIC here, the clock the timer thread waits on.
uint64_t steadyNow() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The monotonic clock of dispatch times: the steady clock plus an offset, or, while outputs that
// render faster than real time hold it, the time they have rendered. Until the first hold it is
// the steady clock itself, read without a lock.
class VirtualClock final {
public:
    static VirtualClock& shared() {
        static VirtualClock* clock = new VirtualClock;  // lives as long as the process
        return *clock;
    }

    uint64_t now() {
        if (!used_.load(std::memory_order_acquire)) return steadyNow();
        std::lock_guard lock(mutex_);
        return nowLocked();
    }

    uint64_t hold() {
        std::lock_guard lock(mutex_);
        used_.store(true, std::memory_order_release);
        frozen_ = nowLocked();
        holders_.push_back({++lastHolder_, frozen_});
        return lastHolder_;
    }

    // The clock's reading after the advance.
    uint64_t advance(uint64_t holder, uint64_t nanoseconds) {
        std::lock_guard lock(mutex_);
        for (Holder& h : holders_)
            if (h.id == holder) frozen_ = std::max(frozen_, h.position += nanoseconds);
        return nowLocked();
    }

    void release(uint64_t holder) {
        std::lock_guard lock(mutex_);
        std::erase_if(holders_, [&](const Holder& h) { return h.id == holder; });
        // Runs on from where it stood, never back.
        if (holders_.empty()) offset_ = int64_t(frozen_) - int64_t(steadyNow());
    }

    // The steady-clock time at which the clock reads `at`; none while it is held.
    std::optional<uint64_t> steadyTimeOf(uint64_t at) {
        if (!used_.load(std::memory_order_acquire)) return at;
        std::lock_guard lock(mutex_);
        if (!holders_.empty()) return std::nullopt;
        return uint64_t(std::max<int64_t>(0, int64_t(at) - offset_));
    }

    bool used() const { return used_.load(std::memory_order_acquire); }

private:
    struct Holder {
        uint64_t id;
        uint64_t position;
    };

    uint64_t nowLocked() const { return holders_.empty() ? uint64_t(int64_t(steadyNow()) + offset_) : frozen_; }

    std::atomic<bool> used_{false};
    std::mutex mutex_;
    std::vector<Holder> holders_;
    uint64_t lastHolder_ = 0;
    uint64_t frozen_ = 0;  // the reading while held
    int64_t offset_ = 0;   // from the steady clock while not held
};

}  // namespace

uint64_t monotonicNow() { return VirtualClock::shared().now(); }

uint64_t wallNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * NSEC_PER_SEC + uint64_t(ts.tv_nsec);
}

namespace {

// Adds a signed delta to a clock reading, saturating: below zero gives 0, past the range gives
// `limit` (the caller maps that to "forever").
uint64_t addDelta(uint64_t base, int64_t delta, uint64_t limit) {
    if (delta < 0) {
        uint64_t d = uint64_t(-(delta + 1)) + 1;
        return d > base ? 0 : base - d;
    }
    uint64_t d = uint64_t(delta);
    return d >= limit - base ? limit : base + d;
}

}  // namespace
}  // namespace kw::dispatch

using namespace kw::dispatch;

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
    if (when & kWallBit) {
        uint64_t t = addDelta(when & ~kWallBit, delta, kWallBit - 1);
        return t == kWallBit - 1 ? DISPATCH_TIME_FOREVER : (t | kWallBit);
    }
    uint64_t base = when == DISPATCH_TIME_NOW ? monotonicNow() : when;
    uint64_t t = addDelta(base, delta, kWallBit);
    if (t >= kWallBit) return DISPATCH_TIME_FOREVER;
    return t == 0 ? 1 : t;  // 0 would read as "now", which is later than any past time
}

dispatch_time_t dispatch_walltime(const struct timespec* when, int64_t delta) {
    uint64_t base = when ? uint64_t(when->tv_sec) * NSEC_PER_SEC + uint64_t(when->tv_nsec) : wallNow();
    uint64_t t = addDelta(base, delta, kWallBit - 1);
    return t == kWallBit - 1 ? DISPATCH_TIME_FOREVER : (t | kWallBit);
}

bool kw_dispatch_time_is_wall(dispatch_time_t when) { return when != DISPATCH_TIME_FOREVER && (when & kWallBit) != 0; }

// ---- sources --------------------------------------------------------------------------------

class DispatchSource : public std::enable_shared_from_this<DispatchSource> {
public:
    explicit DispatchSource(dispatch_queue_t queue) : queue_(std::move(queue)) {}

    void setTimer(dispatch_time_t start, uint64_t interval, uint64_t leeway);
    void setHandler(dispatch_block_t handler, bool cancel);
    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    dispatch_time_t timerStart();

    // Called by the timer thread when the deadline `due` of arming `generation` has passed.
    void fire(uint64_t generation, uint64_t due);

private:
    void armLocked(uint64_t due, bool wall);
    void disarmLocked();
    void enqueueLocked(uint64_t generation);
    void deliver(uint64_t generation);

    const dispatch_queue_t queue_;
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    int suspendCount_ = 1;  // created suspended
    std::shared_ptr<dispatch_block_t> handler_;
    std::shared_ptr<dispatch_block_t> cancelHandler_;
    bool timerSet_ = false;
    dispatch_time_t start_ = DISPATCH_TIME_FOREVER;
    uint64_t interval_ = DISPATCH_TIME_FOREVER;
    uint64_t leeway_ = 0;
    uint64_t generation_ = 0;
    bool scheduled_ = false;  // an entry of ours is with the timer thread
    uint64_t scheduledDue_ = 0;
    bool scheduledWall_ = false;
    bool pending_ = false;  // a firing is on the queue and has not run yet
    uint64_t pendingGeneration_ = 0;
    bool firedWhileSuspended_ = false;
    bool expired_ = false;  // a one-shot timer that has come due
};

namespace kw::dispatch {
namespace {

class TimerThread final {
public:
    static TimerThread& shared() {
        static TimerThread* thread = new TimerThread;  // lives as long as the process
        return *thread;
    }

    void add(bool wall, uint64_t due, std::shared_ptr<DispatchSource> source, uint64_t generation) {
        std::lock_guard lock(mutex_);
        (wall ? wall_ : monotonic_).emplace(due, Entry{std::move(source), generation});
        publishEarliestLocked();
        wake_.notify_one();
    }

    // Wakes the thread when the clock, moved on to `now` by an output, has made a timer due
    // (or when it was taken or let go, which changes how the thread waits).
    void clockMoved(uint64_t now, bool always) {
        if (!always && earliestMonotonic_.load() > now) return;
        std::lock_guard lock(mutex_);
        wake_.notify_one();
    }

    // A timer on the monotonic clock is due and not yet handed to its source. Read in this
    // order: the thread marks its firings before it takes them off the earliest due time.
    bool due(uint64_t now) const { return earliestMonotonic_.load() <= now || firing_.load(); }

    void remove(bool wall, uint64_t due, const DispatchSource* source) {
        std::shared_ptr<DispatchSource> released;  // dropped after the lock
        std::lock_guard lock(mutex_);
        auto& map = wall ? wall_ : monotonic_;
        auto [first, last] = map.equal_range(due);
        for (auto it = first; it != last; ++it) {
            if (it->second.source.get() == source) {
                released = std::move(it->second.source);
                map.erase(it);
                break;
            }
        }
        publishEarliestLocked();
    }

private:
    struct Entry {
        std::shared_ptr<DispatchSource> source;
        uint64_t generation;
    };
    struct Due {
        std::shared_ptr<DispatchSource> source;
        uint64_t generation;
        uint64_t due;
    };

    TimerThread() { std::thread(&TimerThread::run, this).detach(); }

    static void takeDue(std::multimap<uint64_t, Entry>& map, uint64_t now, std::vector<Due>& out) {
        while (!map.empty() && map.begin()->first <= now) {
            auto node = map.extract(map.begin());
            out.push_back({std::move(node.mapped().source), node.mapped().generation, node.key()});
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "kw-timers");
        std::vector<Due> due;
        std::unique_lock lock(mutex_);
        for (;;) {
            takeDue(monotonic_, monotonicNow(), due);
            takeDue(wall_, wallNow(), due);
            if (!due.empty()) {
                firing_.store(true);
                publishEarliestLocked();
                lock.unlock();
                for (Due& d : due) d.source->fire(d.generation, d.due);
                due.clear();
                firing_.store(false);
                workMayBeQuiet();  // a firing whose source was cancelled queued nothing
                lock.lock();
                continue;
            }
            using namespace std::chrono;
            auto wakeAt = steady_clock::now() + hours(1);
            if (!monotonic_.empty()) {
                // A held clock moves only as its outputs render, and they wake this thread.
                if (auto at = VirtualClock::shared().steadyTimeOf(monotonic_.begin()->first))
                    wakeAt = std::min(wakeAt, steady_clock::time_point(nanoseconds(*at)));
            }
            if (!wall_.empty()) {
                // The wall clock can be set: look again at least every second.
                uint64_t now = wallNow(), at = wall_.begin()->first;
                auto left = nanoseconds(std::min<uint64_t>(at > now ? at - now : 0, NSEC_PER_SEC));
                wakeAt = std::min(wakeAt, steady_clock::now() + left);
            }
            wake_.wait_until(lock, wakeAt);
        }
    }

    void publishEarliestLocked() {
        earliestMonotonic_.store(monotonic_.empty() ? UINT64_MAX : monotonic_.begin()->first);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<uint64_t, Entry> monotonic_;
    std::multimap<uint64_t, Entry> wall_;
    std::atomic<uint64_t> earliestMonotonic_{UINT64_MAX};
    std::atomic<bool> firing_{false};  // due timers taken off the lists and not yet handed over
};

// A repeating timer never fires more often than this: a zero interval would spin.
constexpr uint64_t kMinimumInterval = NSEC_PER_MSEC;

}  // namespace

bool timerDue() {
    // In real time a due timer is handed over at once: only a held clock is asked.
    VirtualClock& clock = VirtualClock::shared();
    return clock.used() && TimerThread::shared().due(clock.now());
}
}  // namespace kw::dispatch

void DispatchSource::setTimer(dispatch_time_t start, uint64_t interval, uint64_t leeway) {
    std::lock_guard lock(mutex_);
    if (isCancelled()) return;
    disarmLocked();
    ++generation_;
    timerSet_ = true;
    start_ = start == DISPATCH_TIME_NOW ? dispatch_time(DISPATCH_TIME_NOW, 0) : start;
    interval_ = interval == DISPATCH_TIME_FOREVER ? interval : std::max(interval, kMinimumInterval);
    leeway_ = leeway;
    firedWhileSuspended_ = false;
    expired_ = false;
    if (suspendCount_ == 0 && start_ != DISPATCH_TIME_FOREVER) armLocked(start_ & ~kWallBit, (start_ & kWallBit) != 0);
}

dispatch_time_t DispatchSource::timerStart() {
    std::lock_guard lock(mutex_);
    return timerSet_ ? start_ : DISPATCH_TIME_FOREVER;
}

void DispatchSource::setHandler(dispatch_block_t handler, bool cancel) {
    auto stored = handler ? std::make_shared<dispatch_block_t>(std::move(handler)) : nullptr;
    std::unique_lock lock(mutex_);
    if (isCancelled()) return;  // a cancelled source holds no handler; `stored` is dropped after the lock
    (cancel ? cancelHandler_ : handler_).swap(stored);
    lock.unlock();
}

void DispatchSource::armLocked(uint64_t due, bool wall) {
    scheduled_ = true;
    scheduledDue_ = due;
    scheduledWall_ = wall;
    TimerThread::shared().add(wall, due, shared_from_this(), generation_);
}

void DispatchSource::disarmLocked() {
    if (scheduled_) {
        scheduled_ = false;
        TimerThread::shared().remove(scheduledWall_, scheduledDue_, this);
    }
}

void DispatchSource::fire(uint64_t generation, uint64_t due) {
    std::lock_guard lock(mutex_);
    if (isCancelled() || generation != generation_ || !scheduled_ || due != scheduledDue_) return;
    scheduled_ = false;
    if (interval_ != DISPATCH_TIME_FOREVER) {
        // Next firing on the original grid; firings missed while late are folded into one.
        uint64_t now = scheduledWall_ ? wallNow() : monotonicNow();
        uint64_t next = due + interval_;
        if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
        armLocked(next, scheduledWall_);
    } else {
        expired_ = true;
    }
    if (suspendCount_ > 0) {
        firedWhileSuspended_ = true;
        return;
    }
    enqueueLocked(generation);
}

void DispatchSource::enqueueLocked(uint64_t generation) {
    if (pending_ && pendingGeneration_ == generation)
        return;  // the queue is behind: one firing stands for all that came due meanwhile
    pending_ = true;
    pendingGeneration_ = generation;
    dispatch_async(queue_, [self = shared_from_this(), generation] { self->deliver(generation); });
}

void DispatchSource::deliver(uint64_t generation) {
    std::shared_ptr<dispatch_block_t> handler;
    {
        std::lock_guard lock(mutex_);
        if (pendingGeneration_ == generation) pending_ = false;
        // Checked here, on the target queue, so that a cancel that came after the firing was
        // queued still stops it.
        if (isCancelled() || generation != generation_) return;
        if (suspendCount_ > 0) {
            firedWhileSuspended_ = true;
            return;
        }
        handler = handler_;
    }
    if (handler && *handler) (*handler)();
}

void DispatchSource::resume() {
    std::lock_guard lock(mutex_);
    if (suspendCount_ == 0 || isCancelled()) return;
    if (--suspendCount_ > 0) return;
    if (timerSet_ && !scheduled_ && !expired_ && start_ != DISPATCH_TIME_FOREVER) {
        uint64_t due = start_ & ~kWallBit;
        armLocked(due, (start_ & kWallBit) != 0);
    }
    if (firedWhileSuspended_) {
        firedWhileSuspended_ = false;
        enqueueLocked(generation_);
    }
}

void DispatchSource::suspend() {
    std::lock_guard lock(mutex_);
    if (!isCancelled()) ++suspendCount_;
}

void DispatchSource::cancel() {
    std::shared_ptr<dispatch_block_t> handler, cancelHandler;
    {
        std::lock_guard lock(mutex_);
        if (isCancelled()) return;
        cancelled_.store(true, std::memory_order_release);
        disarmLocked();
        ++generation_;
        handler.swap(handler_);  // released below, outside the lock: it may own whoever cancels
        cancelHandler.swap(cancelHandler_);
    }
    if (cancelHandler && *cancelHandler) dispatch_async(queue_, [cancelHandler] { (*cancelHandler)(); });
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t, uintptr_t, unsigned long,
                                         const dispatch_queue_t& queue) {
    return std::make_shared<DispatchSource>(queue ? queue
                                                  : dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
}

void dispatch_source_set_timer(const dispatch_source_t& source, dispatch_time_t start, uint64_t interval,
                               uint64_t leeway) {
    if (source) source->setTimer(start, interval, leeway);
}

void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler) {
    if (source) source->setHandler(std::move(handler), false);
}

void dispatch_source_set_cancel_handler(const dispatch_source_t& source, dispatch_block_t handler) {
    if (source) source->setHandler(std::move(handler), true);
}

void dispatch_source_cancel(const dispatch_source_t& source) {
    if (source) source->cancel();
}

long dispatch_source_testcancel(const dispatch_source_t& source) { return source && source->isCancelled() ? 1 : 0; }

void dispatch_resume(const dispatch_source_t& source) {
    if (source) source->resume();
}

void dispatch_suspend(const dispatch_source_t& source) {
    if (source) source->suspend();
}

dispatch_time_t kw_dispatch_source_timer_start(const dispatch_source_t& source) {
    return source ? source->timerStart() : DISPATCH_TIME_FOREVER;
}

void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block) {
    if (!queue || !block || when == DISPATCH_TIME_FOREVER) return;
    // A one-shot source that nobody else holds: the timer thread keeps it until it fires, the
    // firing keeps it until the block has run.
    dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    source->setTimer(when, DISPATCH_TIME_FOREVER, 0);
    source->setHandler(std::move(block), false);
    source->resume();
}

uint64_t kw_dispatch_clock_hold() {
    uint64_t holder = VirtualClock::shared().hold();
    TimerThread::shared().clockMoved(0, true);
    return holder;
}

void kw_dispatch_clock_advance(uint64_t holder, uint64_t nanoseconds) {
    TimerThread::shared().clockMoved(VirtualClock::shared().advance(holder, nanoseconds), false);
}

void kw_dispatch_clock_release(uint64_t holder) {
    VirtualClock::shared().release(holder);
    TimerThread::shared().clockMoved(0, true);
}
