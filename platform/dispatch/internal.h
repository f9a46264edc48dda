// Private pieces of the dispatch layer shared by its source files.
#pragma once

#include "platform/dispatch/dispatch.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <string>

namespace kw::dispatch {

// A pool of worker threads that grows when every worker is busy (a block that waits must not
// starve the others) and keeps its threads for the life of the process.
class ThreadPool final {
public:
    // `nice`: added to the niceness of each worker (lower-priority pools run behind the others).
    ThreadPool(std::string name, size_t maxThreads, int nice = 0);
    void submit(std::function<void()> job);

private:
    void work();

    std::string name_;
    size_t maxThreads_;
    int nice_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t threads_ = 0;
    size_t idle_ = 0;
};

ThreadPool& poolForPriority(long priority);

// The queue whose block runs on this thread, or null.
DispatchQueue* currentQueue();

// Runs `block` with `queue` as this thread's current queue.
void runAsCurrent(DispatchQueue* queue, const dispatch_block_t& block);

// Clock readings in the encoding of dispatch_time_t (without the wall-clock bit). The monotonic
// reading is that of the virtual clock while an output holds it.
uint64_t monotonicNow();
uint64_t wallNow();
inline constexpr uint64_t kWallBit = 1ull << 63;

// Wakes those waiting for the work in flight to end: called where the last of it may have ended.
void workMayBeQuiet();

// Whether a timer on the monotonic clock has come due (on the virtual clock) and not yet been
// handed to its queue.
bool timerDue();

}  // namespace kw::dispatch

// A queue. The kinds share one interface; the main queue is drained by the host.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    enum class Kind { main, serial, concurrent, global };

    DispatchQueue(std::string label, Kind kind, kw::dispatch::ThreadPool* pool);
    virtual ~DispatchQueue() = default;

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }
    bool isSerial() const { return kind_ == Kind::main || kind_ == Kind::serial; }

    void async(dispatch_block_t block, bool barrier);

    // Main queue only: runs queued blocks until `deadline` or until `done` answers true.
    bool drainMain(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

private:
    struct Item {
        dispatch_block_t block;
        bool barrier;
    };

    void scheduleLocked();
    void drainSerial();
    void finishConcurrent(bool barrier);

    const std::string label_;
    const Kind kind_;
    kw::dispatch::ThreadPool* const pool_;

    std::mutex mutex_;
    std::condition_variable mainWake_;
    std::recursive_mutex mainDrainer_;
    std::deque<Item> items_;
    bool scheduled_ = false;  // serial: a drain job is queued or running
    size_t running_ = 0;      // concurrent: blocks running
    bool barrierRunning_ = false;
};
