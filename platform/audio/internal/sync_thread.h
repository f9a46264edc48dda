// The sync thread: fires the deferred syncs of every device once they are heard, and frees
// auto-free streams heard to their end.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/internal/device_mixer.h"

namespace kw::audio {

class SyncThread final {
public:
    static SyncThread& shared();
    void attach(const std::shared_ptr<DeviceMixer>& m);
    void detach(const DeviceMixer* m);
    bool isSyncThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    SyncThread();
    void run();
    std::mutex mutex_;
    std::vector<std::shared_ptr<DeviceMixer>> mixers_;
    std::thread thread_;
};

}  // namespace kw::audio
