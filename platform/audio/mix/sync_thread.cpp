#include "platform/audio/mix/sync_thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/audio/output/device.h"

namespace kw::audio {

namespace {
// How long the thread waits for the first entry waiting to be heard, at least and at most.
constexpr std::chrono::nanoseconds kShortestWait = std::chrono::microseconds(500);
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::milliseconds(20);
}  // namespace

SyncThread& SyncThread::shared() {
    static SyncThread* t = new SyncThread;  // runs for the life of the process
    return *t;
}

void SyncThread::attach(const std::shared_ptr<MixingThread>& m) {
    std::lock_guard lock(mutex_);
    threads_.push_back(m);
}

void SyncThread::detach(const MixingThread* m) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [&](const auto& p) { return p.get() == m; });
    }
    // Waits out a pass that took the mixing thread before it left the list.
    if (!isSyncThread()) std::lock_guard holding(holding_);
}

SyncThread::SyncThread() {
    std::thread thread([this] { run(); });
    id_ = thread.get_id();
    thread.detach();
}

void SyncThread::run() {
    pthread_setname_np(pthread_self(), "kw-sync");
    std::vector<std::shared_ptr<MixingThread>> threads;
    std::vector<DeferredQueue::Entry> heard;
    for (;;) {
        {
            // What every device has heard is taken first and run after the mixing threads are let go:
            // a procedure may free its device, or wait for a thread that is freeing one.
            std::lock_guard holding(holding_);
            {
                std::lock_guard lock(mutex_);
                threads = threads_;
            }
            DeferredQueue::Entry e;
            for (auto& m : threads)
                while (m->deferred().take(m->heardFrames(), &e, running_)) heard.push_back(std::move(e));
            threads.clear();
        }
        for (auto& e : heard) {
            if (e.sync) runDeferredSync(e.sync, e.channel, e.data);
            if (e.toFree) freeChannel(e.toFree);  // an auto-free stream was heard to its end
            // What it captured goes before it stops counting (a release may queue work too).
            e = DeferredQueue::Entry{};
            running_.fetch_sub(1);
        }
        heard.clear();
        // Resting is announced before looking, so that an entry deferred meanwhile either is
        // seen here or wakes the wait below.
        idle_ = true;
        // An entry waits: until the device is due to have heard the first one, as its clock
        // tells, but not long, as a device whose buffer is dropped hears it sooner.
        std::optional<std::chrono::nanoseconds> wait;
        {
            std::lock_guard lock(mutex_);
            for (auto& m : threads_) {
                int64_t at = m->deferred().firstHeardAt();
                if (at < 0) continue;
                const int64_t frames = std::max<int64_t>(0, at - m->heardFrames());
                const auto until = std::chrono::nanoseconds(frames * 1'000'000'000 / std::max<uint32_t>(1, m->rate()));
                wait = std::clamp(std::min(wait.value_or(kLongestWait), until), kShortestWait, kLongestWait);
            }
        }
        if (wait) {
            idle_ = false;
            std::unique_lock lock(wakeMutex_);
            woken_.wait_for(lock, *wait, [&] { return hurried_; });
            hurried_ = false;
            continue;
        }
        // None waits: nothing to do until one is deferred, which wakes this thread.
        std::unique_lock lock(wakeMutex_);
        woken_.wait(lock, [&] { return !idle_.load(); });
        idle_ = false;
    }
}

void SyncThread::wake() {
    if (!idle_.load()) return;
    std::lock_guard lock(wakeMutex_);
    idle_ = false;
    woken_.notify_one();
}

void SyncThread::hurry() {
    std::lock_guard lock(wakeMutex_);
    hurried_ = true;
    idle_ = false;
    woken_.notify_one();
}

void wakeSyncThread() { SyncThread::shared().wake(); }

}  // namespace kw::audio
