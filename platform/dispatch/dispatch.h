// Queues, timers and one-time initialisation: the dispatch layer that the engine, the device
// model and the service run on. Shaped after the calls they make (dispatch_async on the main
// queue, global queues by priority, labelled serial and concurrent queues, timer sources).
//
// Threads: the main queue is a serial queue drained by whoever calls dispatch_main() or
// kw_dispatch_main_drain(); every other queue runs on threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

using dispatch_block_t = std::function<void()>;

class DispatchQueue;
class DispatchSource;
using dispatch_queue_t = std::shared_ptr<DispatchQueue>;
using dispatch_source_t = std::shared_ptr<DispatchSource>;

// ---- time ---------------------------------------------------------------------------------
// A point in time: either on the monotonic clock (nanoseconds since an arbitrary start, stops
// counting while the machine sleeps) or on the wall clock (encoded with the top bit set).
using dispatch_time_t = uint64_t;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr int64_t NSEC_PER_SEC = 1000000000ll;
inline constexpr int64_t NSEC_PER_MSEC = 1000000ll;
inline constexpr int64_t NSEC_PER_USEC = 1000ll;

// `when` plus `delta` nanoseconds, on the clock of `when` (DISPATCH_TIME_NOW: monotonic now).
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
// The wall-clock time `when` (null: now) plus `delta` nanoseconds.
dispatch_time_t dispatch_walltime(const struct timespec* when, int64_t delta);

// ---- queues -------------------------------------------------------------------------------
enum dispatch_queue_priority_t : long {
    DISPATCH_QUEUE_PRIORITY_HIGH = 2,
    DISPATCH_QUEUE_PRIORITY_DEFAULT = 0,
    DISPATCH_QUEUE_PRIORITY_LOW = -2,
    DISPATCH_QUEUE_PRIORITY_BACKGROUND = -32768,
};
enum class dispatch_queue_attr_t { serial, concurrent };
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = dispatch_queue_attr_t::serial;
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_CONCURRENT = dispatch_queue_attr_t::concurrent;

dispatch_queue_t dispatch_get_main_queue();
dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// The queue whose block is running on this thread; outside every queue, the default global queue.
dispatch_queue_t dispatch_get_current_queue();
const char* dispatch_queue_get_label(const dispatch_queue_t& queue);

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
// Runs `block` on `queue` and waits for it. Calling it for the serial queue one is running on
// deadlocks, as it does on every platform; the layer detects it and aborts with a message.
void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block);
// On a concurrent queue: waits for the blocks before it, runs alone, then lets the rest go on.
void dispatch_barrier_async(const dispatch_queue_t& queue, dispatch_block_t block);

// ---- once -----------------------------------------------------------------------------------
struct dispatch_once_t {
    std::once_flag flag;
};
void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block);

// ---- timer sources ------------------------------------------------------------------------
enum class dispatch_source_type_t { timer };
inline constexpr dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER = dispatch_source_type_t::timer;

// A new source is suspended: set its timer and handler, then dispatch_resume() it.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, unsigned long mask,
                                         const dispatch_queue_t& queue);
// First firing at `start`, then every `interval` ns (DISPATCH_TIME_FOREVER: once), with `leeway` ns of slack.
void dispatch_source_set_timer(const dispatch_source_t& source, dispatch_time_t start, uint64_t interval,
                               uint64_t leeway);
void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler(const dispatch_source_t& source, dispatch_block_t handler);
// After cancel the handler never runs again (a firing already due is dropped) and is released.
void dispatch_source_cancel(const dispatch_source_t& source);
long dispatch_source_testcancel(const dispatch_source_t& source);
void dispatch_resume(const dispatch_source_t& source);
void dispatch_suspend(const dispatch_source_t& source);

// ---- running the main queue ------------------------------------------------------------------
// Drains the main queue on the calling thread for ever (a host's run loop).
[[noreturn]] void dispatch_main();
// Drains the main queue on the calling thread until `deadline` has passed, or until `done`
// answers true (checked after each block). Returns the result of the last check of `done`
// (true when no predicate was given and the deadline passed). For tests and for hosts with a
// loop of their own.
bool kw_dispatch_main_drain(std::chrono::steady_clock::duration timeout, const std::function<bool()>& done = nullptr);

// ---- inspection -----------------------------------------------------------------------------
// True when `when` is on the wall clock (made by dispatch_walltime or derived from such a time).
bool kw_dispatch_time_is_wall(dispatch_time_t when);
// The first firing time set on a timer source (DISPATCH_TIME_FOREVER when none was set).
dispatch_time_t kw_dispatch_source_timer_start(const dispatch_source_t& source);
// Blocks queued or running on every queue (the main queue, the global queues, serial and
// concurrent queues). A timer counts from the moment it fires and queues its handler, and
// while the clock is held (below) from the moment it comes due. A block counts until it has
// run and released what it captured, so that what it queued on its way out is counted before
// it stops counting: zero means the process has nothing left to do.
size_t kw_dispatch_work_in_flight();
// Waits until no work is in flight, at most `timeout`; true once none is. The wait ends when the
// last block ends, not at the next look: a renderer waiting for each block costs nothing then.
bool kw_dispatch_wait_quiet(std::chrono::steady_clock::duration timeout);

// ---- a virtual clock for output rendered faster than real time ------------------------------
// An output that renders as fast as it can (to a file, say) holds the monotonic clock of
// dispatch times and timers: while one holds it, that clock stands still except as the output
// renders, so a timer due in one second fires once a second of audio has been rendered, as it
// would while the same audio played in real time. Wall-clock times are not affected. Without a
// holder the clock runs with the monotonic clock again, from where the holders left it.
//
// Takes hold of the clock; the answer names this holder in the calls below.
uint64_t kw_dispatch_clock_hold();
// The holder has rendered `nanoseconds` more. With several holders the clock follows the one
// furthest on.
void kw_dispatch_clock_advance(uint64_t holder, uint64_t nanoseconds);
void kw_dispatch_clock_release(uint64_t holder);
