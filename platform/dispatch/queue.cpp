// Queues: the main queue, the global thread pools and labelled serial and concurrent queues.
#include "platform/dispatch/internal.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace kw::dispatch {

namespace {
thread_local DispatchQueue* tlsCurrent = nullptr;

std::atomic<size_t> workInFlight{0};

// Those waiting for the work in flight to end (kw_dispatch_wait_quiet), and what wakes them.
// Counted, so that the end of a block costs one atomic read while none waits.
std::atomic<int> quietWaiters{0};
std::mutex& quietMutex = *new std::mutex;  // never destroyed: blocks may end at exit
std::condition_variable& quietWake = *new std::condition_variable;

// Counts a block from the moment it is queued until it is destroyed (after it ran, or unrun).
struct InFlight {
    InFlight() { workInFlight.fetch_add(1); }
    InFlight(const InFlight&) : InFlight() {}
    InFlight& operator=(const InFlight&) = default;
    ~InFlight() {
        if (workInFlight.fetch_sub(1) == 1) workMayBeQuiet();
    }
};

// The block first, the count after: members go in reverse order, so what the block captured
// (and may queue as it goes) is released before the block stops counting.
struct CountedBlock {
    InFlight inFlight;
    dispatch_block_t block;
    void operator()() const { block(); }
};
}  // namespace

void workMayBeQuiet() {
    if (quietWaiters.load() == 0) return;
    std::lock_guard lock(quietMutex);
    quietWake.notify_all();
}

void runAsCurrent(DispatchQueue* queue, const dispatch_block_t& block) {
    DispatchQueue* saved = tlsCurrent;
    tlsCurrent = queue;
    try {
        block();
    } catch (...) {
        tlsCurrent = saved;
        throw;
    }
    tlsCurrent = saved;
}

ThreadPool::ThreadPool(std::string name, size_t maxThreads, int nice)
    : name_(std::move(name)), maxThreads_(maxThreads), nice_(nice) {}

void ThreadPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_ < maxThreads_) {
        ++threads_;
        std::thread(&ThreadPool::work, this).detach();
    } else {
        wake_.notify_one();
    }
}

void ThreadPool::work() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    if (nice_ > 0) {
        // Per thread on Linux; raising niceness needs no privilege (lowering it would).
        pid_t tid = pid_t(syscall(SYS_gettid));
        setpriority(PRIO_PROCESS, id_t(tid), getpriority(PRIO_PROCESS, id_t(tid)) + nice_);
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        --idle_;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "dispatch: a block on %s threw: %s\n", name_.c_str(), e.what());
            std::abort();
        } catch (...) {
            std::fprintf(stderr, "dispatch: a block on %s threw\n", name_.c_str());
            std::abort();
        }
        job = nullptr;  // release what the block captured before waiting again
        lock.lock();
    }
}

ThreadPool& poolForPriority(long priority) {
    // Never destroyed: detached workers may still be waiting on them while the process exits.
    static ThreadPool* high = new ThreadPool("kw-global-high", 64);
    static ThreadPool* normal = new ThreadPool("kw-global", 64);
    static ThreadPool* low = new ThreadPool("kw-global-low", 64, 5);
    static ThreadPool* background = new ThreadPool("kw-global-bg", 16, 15);
    if (priority >= DISPATCH_QUEUE_PRIORITY_HIGH) return *high;
    if (priority >= DISPATCH_QUEUE_PRIORITY_DEFAULT) return *normal;
    if (priority >= DISPATCH_QUEUE_PRIORITY_LOW) return *low;
    return *background;
}

DispatchQueue* currentQueue() { return tlsCurrent; }

}  // namespace kw::dispatch

using namespace kw::dispatch;

DispatchQueue::DispatchQueue(std::string label, Kind kind, ThreadPool* pool)
    : label_(std::move(label)), kind_(kind), pool_(pool) {}

void DispatchQueue::async(dispatch_block_t block, bool barrier) {
    block = CountedBlock{InFlight(), std::move(block)};
    if (kind_ == Kind::global) {
        // A barrier on a global queue is an ordinary block: nobody owns those queues.
        pool_->submit([self = shared_from_this(), block = std::move(block)] { runAsCurrent(self.get(), block); });
        return;
    }
    std::lock_guard lock(mutex_);
    items_.push_back({std::move(block), barrier && kind_ == Kind::concurrent});
    if (kind_ == Kind::main)
        mainWake_.notify_one();
    else
        scheduleLocked();
}

void DispatchQueue::scheduleLocked() {
    if (kind_ == Kind::serial) {
        if (!scheduled_ && !items_.empty()) {
            scheduled_ = true;
            pool_->submit([self = shared_from_this()] { self->drainSerial(); });
        }
        return;
    }
    // Concurrent: start blocks in order; a barrier waits for those before it and holds back
    // those after it.
    while (!items_.empty() && !barrierRunning_) {
        Item& head = items_.front();
        if (head.barrier && running_ > 0) break;
        bool barrier = head.barrier;
        dispatch_block_t block = std::move(head.block);
        items_.pop_front();
        ++running_;
        barrierRunning_ = barrier;
        pool_->submit([self = shared_from_this(), block = std::move(block), barrier] {
            runAsCurrent(self.get(), block);
            self->finishConcurrent(barrier);
        });
    }
}

void DispatchQueue::finishConcurrent(bool barrier) {
    std::lock_guard lock(mutex_);
    --running_;
    if (barrier) barrierRunning_ = false;
    scheduleLocked();
}

void DispatchQueue::drainSerial() {
    // A bounded batch, then the queue goes back to the pool so that busy serial queues take
    // turns with the other work of the pool.
    for (int n = 0; n < 64; ++n) {
        dispatch_block_t block;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                scheduled_ = false;
                return;
            }
            block = std::move(items_.front().block);
            items_.pop_front();
        }
        runAsCurrent(this, block);
    }
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    scheduleLocked();
}

bool DispatchQueue::drainMain(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
    std::lock_guard drainer(mainDrainer_);  // one drainer at a time keeps the queue serial
    if (done && done()) return true;
    for (;;) {
        dispatch_block_t block;
        {
            std::unique_lock lock(mutex_);
            if (!mainWake_.wait_until(lock, deadline, [this] { return !items_.empty(); })) {
                // The caller's test runs without the queue's lock: it may take locks of its own
                // whose holders queue blocks here.
                lock.unlock();
                return done ? done() : true;
            }
            block = std::move(items_.front().block);
            items_.pop_front();
        }
        runAsCurrent(this, block);
        block = nullptr;
        if (done && done()) return true;
    }
}

// ---- the C-style interface ------------------------------------------------------------------

namespace {

dispatch_queue_t makeGlobal(const char* label, long priority) {
    return std::make_shared<DispatchQueue>(label, DispatchQueue::Kind::global, &poolForPriority(priority));
}

}  // namespace

dispatch_queue_t dispatch_get_main_queue() {
    static auto* main =
        new dispatch_queue_t(std::make_shared<DispatchQueue>("kw.main", DispatchQueue::Kind::main, nullptr));
    return *main;
}

dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long) {
    static auto* high = new dispatch_queue_t(makeGlobal("kw.global.high", DISPATCH_QUEUE_PRIORITY_HIGH));
    static auto* normal = new dispatch_queue_t(makeGlobal("kw.global.default", DISPATCH_QUEUE_PRIORITY_DEFAULT));
    static auto* low = new dispatch_queue_t(makeGlobal("kw.global.low", DISPATCH_QUEUE_PRIORITY_LOW));
    static auto* background =
        new dispatch_queue_t(makeGlobal("kw.global.background", DISPATCH_QUEUE_PRIORITY_BACKGROUND));
    switch (priority) {
    case DISPATCH_QUEUE_PRIORITY_HIGH: return *high;
    case DISPATCH_QUEUE_PRIORITY_DEFAULT: return *normal;
    case DISPATCH_QUEUE_PRIORITY_LOW: return *low;
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND: return *background;
    default: return nullptr;
    }
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
    auto kind = attr == DISPATCH_QUEUE_CONCURRENT ? DispatchQueue::Kind::concurrent : DispatchQueue::Kind::serial;
    return std::make_shared<DispatchQueue>(label ? label : "", kind, &poolForPriority(DISPATCH_QUEUE_PRIORITY_DEFAULT));
}

dispatch_queue_t dispatch_get_current_queue() {
    if (DispatchQueue* current = currentQueue()) return current->shared_from_this();
    return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
}

const char* dispatch_queue_get_label(const dispatch_queue_t& queue) {
    if (!queue) return dispatch_get_current_queue()->label().c_str();
    return queue->label().c_str();
}

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
    if (queue && block) queue->async(std::move(block), false);
}

void dispatch_barrier_async(const dispatch_queue_t& queue, dispatch_block_t block) {
    if (queue && block) queue->async(std::move(block), true);
}

void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block) {
    if (!queue || !block) return;
    if (queue->isSerial() && currentQueue() == queue.get()) {
        std::fprintf(stderr,
                     "dispatch: dispatch_sync onto the serial queue \"%s\" from a block on it would "
                     "deadlock\n",
                     queue->label().c_str());
        std::abort();
    }
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto waiter = std::make_shared<Waiter>();
    queue->async(
        [waiter, &block] {
            std::exception_ptr error;
            try {
                block();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(waiter->mutex);
            waiter->error = error;
            waiter->done = true;
            waiter->cv.notify_one();
        },
        false);
    std::unique_lock lock(waiter->mutex);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    if (waiter->error) std::rethrow_exception(waiter->error);  // the caller's block, the caller's exception
}

void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block) {
    std::call_once(predicate->flag, block);
}

void dispatch_main() {
    for (;;) dispatch_get_main_queue()->drainMain(std::chrono::steady_clock::now() + std::chrono::hours(24), nullptr);
}

size_t kw_dispatch_work_in_flight() {
    // A due timer first: once it is handed over its handler counts as queued work.
    const size_t due = timerDue() ? 1 : 0;
    return workInFlight.load() + due;
}

bool kw_dispatch_wait_quiet(std::chrono::steady_clock::duration timeout) {
    if (kw_dispatch_work_in_flight() == 0) return true;
    quietWaiters.fetch_add(1);
    std::unique_lock lock(quietMutex);
    const bool quiet = quietWake.wait_for(lock, timeout, [] { return kw_dispatch_work_in_flight() == 0; });
    lock.unlock();
    quietWaiters.fetch_sub(1);
    return quiet;
}

bool kw_dispatch_main_drain(std::chrono::steady_clock::duration timeout, const std::function<bool()>& done) {
    return dispatch_get_main_queue()->drainMain(std::chrono::steady_clock::now() + timeout, done);
}
