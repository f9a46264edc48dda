// Syncs waiting to be heard on one device, handed over by its mixing thread and fired by the
// sync thread once the device has played them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/audio/mix/channel.h"

namespace kw::audio {

// Tells the sync thread that an entry is waiting (sync_thread.cpp): it rests while none is.
void wakeSyncThread();

// Syncs waiting to be heard, in the order the mixing thread met them. A fixed ring: it
// never allocates; when it is full the oldest call is dropped. An entry may also carry a channel
// to free once its end is heard (auto-free streams).
class DeferredQueue final {
public:
    struct Entry {
        std::shared_ptr<Sync> sync;
        std::shared_ptr<Channel> toFree;
        DWORD channel = 0, data = 0;
        int64_t heardAt = 0;
    };

    void defer(const std::shared_ptr<Sync>& sync, DWORD channel, DWORD data, int64_t heardAt) {
        push(Entry{sync, nullptr, channel, data, heardAt});
    }
    void deferFree(const std::shared_ptr<Channel>& channel, int64_t heardAt) {
        push(Entry{nullptr, channel, channel->handle(), 0, heardAt});
    }

    // Takes the next entry heard by `heard`, if any, and counts it in `running` (under the
    // queue's lock: an entry is always either due here or counted there).
    bool take(int64_t heard, Entry* out, std::atomic<int>& running) {
        std::lock_guard lock(mutex_);
        if (count_ == 0 || entries_[head_].heardAt > heard) return false;
        *out = std::move(entries_[head_]);
        pop();
        running.fetch_add(1);
        return true;
    }

    // The device frame at which the first entry waiting is heard; -1 when none waits.
    int64_t firstHeardAt() {
        std::lock_guard lock(mutex_);
        return count_ == 0 ? -1 : entries_[head_].heardAt;
    }

    // Whether an entry heard by `heard` waits to be taken.
    bool due(int64_t heard) {
        std::lock_guard lock(mutex_);
        return count_ > 0 && entries_[head_].heardAt <= heard;
    }

private:
    void push(Entry e) {
        {
            std::lock_guard lock(mutex_);
            if (count_ == kSize) pop();
            entries_[(head_ + count_) % kSize] = std::move(e);
            count_++;
        }
        wakeSyncThread();
    }
    void pop() {
        entries_[head_] = Entry{};
        head_ = (head_ + 1) % kSize;
        count_--;
    }
    static constexpr size_t kSize = 1024;
    std::mutex mutex_;
    Entry entries_[kSize];
    size_t head_ = 0, count_ = 0;
};

}  // namespace kw::audio
