#include "platform/audio/internal/sync_thread.h"

#include <chrono>

#include "platform/audio/internal/device.h"

namespace kw::audio {

SyncThread& SyncThread::shared() {
    static SyncThread* t = new SyncThread;  // runs for the life of the process
    return *t;
}

void SyncThread::attach(const std::shared_ptr<DeviceMixer>& m) {
    std::lock_guard lock(mutex_);
    mixers_.push_back(m);
}

void SyncThread::detach(const DeviceMixer* m) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(mixers_, [&](const auto& p) { return p.get() == m; });
    }
    // Waits out a pass that took the mixer before it left the list.
    if (!isSyncThread()) std::lock_guard holding(holding_);
}

SyncThread::SyncThread() {
    std::thread thread([this] { run(); });
    id_ = thread.get_id();
    thread.detach();
}

void SyncThread::run() {
    std::vector<std::shared_ptr<DeviceMixer>> mixers;
    std::vector<DeferredQueue::Entry> heard;
    for (;;) {
        {
            // What every device has heard is taken first and run after the mixers are let go:
            // a procedure may free its device, or wait for a thread that is freeing one.
            std::lock_guard holding(holding_);
            {
                std::lock_guard lock(mutex_);
                mixers = mixers_;
            }
            DeferredQueue::Entry e;
            for (auto& m : mixers)
                while (m->deferred().take(m->heardFrames(), &e, running_)) heard.push_back(std::move(e));
            mixers.clear();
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
        bool waiting = false;
        {
            std::lock_guard lock(mutex_);
            for (auto& m : mixers_) waiting = waiting || !m->deferred().empty();
        }
        if (waiting) {
            idle_ = false;
            std::unique_lock lock(wakeMutex_);
            woken_.wait_for(lock, std::chrono::milliseconds(2), [&] { return hurried_; });
            hurried_ = false;
            continue;
        }
        std::unique_lock lock(wakeMutex_);
        woken_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !idle_.load(); });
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
