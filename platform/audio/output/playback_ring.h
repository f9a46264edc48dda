// A channel's playback buffer, and its one owner: a ring of interleaved float frames that one
// update thread at a time writes (under the channel lock) and the device's mixing thread reads
// without a lock. Indices count frames since the channel first played and only grow; the ring
// is made once, before the mixing thread first looks at it, and never reallocated.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kw::audio {

class PlaybackRing final {
public:
    bool allocated() const { return capacity_ > 0; }
    int64_t capacity() const { return capacity_; }
    // Makes the ring of `frames` frames of `chans` channels; once, before any other use.
    void allocate(int64_t frames, uint32_t chans) {
        chans_ = chans;
        frames_.assign(size_t(frames) * chans, 0.0f);
        capacity_ = frames;
    }

    // Index of the next frame written, and of the next frame read.
    int64_t written() const { return written_.load(std::memory_order_acquire); }
    int64_t consumed() const { return consumed_.load(std::memory_order_acquire); }

    // The writer: room left, the contiguous space at index `at` (its length in *frames, at most
    // `most`), and the new written index once that space is filled.
    int64_t room() const { return capacity_ - (written() - consumed()); }
    float* spaceAt(int64_t at, int64_t most, size_t* frames) {
        int64_t offset = at % capacity_;
        *frames = size_t(std::min(most, capacity_ - offset));
        return frames_.data() + size_t(offset) * chans_;
    }
    void commit(int64_t newWritten) { written_.store(newWritten, std::memory_order_release); }

    // The reader: copies up to `frames` frames out and moves past them.
    size_t pull(float* out, size_t frames) {
        int64_t from = consumed();
        size_t n = size_t(std::clamp<int64_t>(written() - from, 0, int64_t(frames)));
        for (size_t done = 0; done < n;) {
            size_t at = size_t((from + int64_t(done)) % capacity_);
            size_t run = std::min(n - done, size_t(capacity_) - at);
            std::copy_n(frames_.data() + at * chans_, run * chans_, out + done * chans_);
            done += run;
        }
        consumed_.store(from + int64_t(n), std::memory_order_release);
        return n;
    }
    // The contiguous run of ready frames at the read index (its length in *frames), for a
    // reader that takes them in place; then consume() what it took.
    const float* readyRun(size_t* frames) const {
        int64_t from = consumed();
        int64_t available = written() - from;
        if (available <= 0) {
            *frames = 0;
            return nullptr;
        }
        int64_t offset = from % capacity_;
        *frames = size_t(std::min(available, capacity_ - offset));
        return frames_.data() + size_t(offset) * chans_;
    }
    void consume(size_t frames) { consumed_.store(consumed() + int64_t(frames), std::memory_order_release); }
    // Moves the read index on to `index` (what lies before it is dropped); never back.
    void skipTo(int64_t index) {
        if (consumed() < index) consumed_.store(index, std::memory_order_release);
    }

private:
    std::vector<float> frames_;
    int64_t capacity_ = 0;
    uint32_t chans_ = 0;
    std::atomic<int64_t> written_{0}, consumed_{0};
};

}  // namespace kw::audio
