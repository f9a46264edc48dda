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
                while (m->deferred().take(m->heardFrames(), &e)) heard.push_back(std::move(e));
            mixers.clear();
        }
        for (auto& e : heard) {
            if (e.sync) runDeferredSync(e.sync, e.channel, e.data);
            if (e.toFree) freeChannel(e.toFree);  // an auto-free stream was heard to its end
        }
        heard.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace kw::audio
