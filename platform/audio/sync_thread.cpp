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
    std::lock_guard lock(mutex_);
    std::erase_if(mixers_, [&](const auto& p) { return p.get() == m; });
}

SyncThread::SyncThread() : thread_([this] { run(); }) { thread_.detach(); }

void SyncThread::run() {
    std::vector<std::shared_ptr<DeviceMixer>> mixers;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            mixers = mixers_;
        }
        DeferredQueue::Entry e;
        for (auto& m : mixers)
            while (m->deferred().take(m->heardFrames(), &e)) {
                if (e.sync) runDeferredSync(e.sync, e.channel, e.data);
                if (e.toFree) freeChannel(e.toFree);  // an auto-free stream was heard to its end
                e = {};
            }
        mixers.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace kw::audio
