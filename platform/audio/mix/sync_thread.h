// The sync thread: fires the deferred syncs of every device once they are heard, and frees
// auto-free streams heard to their end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/output/mixing_thread.h"

namespace kw::audio {

class SyncThread final {
public:
    static SyncThread& shared();
    void attach(const std::shared_ptr<MixingThread>& m);
    // Once this returns (from any thread but the sync thread itself) the sync thread holds no
    // reference to the mixing thread, so that the caller's is the last one and frees it (closing its output).
    void detach(const MixingThread* m);
    bool isSyncThread() const { return std::this_thread::get_id() == id_; }
    // An entry was deferred: a thread resting for want of entries looks again at once. Cheap
    // while the thread is busy (one atomic read), so that the mixing thread may call it.
    void wake();
    // Whether the device has heard a sync (or an auto-free end) that has not run to its end yet:
    // waiting to be taken, or taken and running on this thread.
    bool busyFor(MixingThread& m) { return m.deferred().due(m.heardFrames()) || running_.load() > 0; }
    // Looks for heard entries now rather than at the next round (for an output that waits for them).
    void hurry();

private:
    SyncThread();
    void run();
    std::mutex mutex_;
    std::vector<std::shared_ptr<MixingThread>> threads_;
    // Held while the thread holds references to the mixing threads: only while it takes what was heard,
    // never while a sync's procedure runs (which may wait for the thread that detaches).
    std::mutex holding_;
    std::thread::id id_;
    // Resting: no device had an entry waiting when the thread last looked. It then waits to be
    // woken, without a timeout: a wake-up of a playing process costs it more than its mixing.
    std::atomic<bool> idle_{false};
    std::mutex wakeMutex_;
    std::condition_variable woken_;
    bool hurried_ = false;         // under wakeMutex_
    std::atomic<int> running_{0};  // entries taken and not yet run to their end
};

}  // namespace kw::audio
