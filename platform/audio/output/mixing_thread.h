// The mixing thread of one initialised device: every block it pulls a short run from the
// playback buffer of each playing channel, resamples it to the device rate, applies volume and
// pan, maps it onto the device's speakers and writes it to the output. It takes no lock that
// another thread holds for long: it reads the buffers through atomics, takes a channel's lock
// only with try_lock (for attributes and slides) and otherwise keeps the values it read last.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/mix/channel.h"
#include "platform/audio/mix/deferred_queue.h"
#include "platform/audio/output/output.h"

namespace kw::audio {

inline constexpr size_t kMaxPlaying = 256;
inline constexpr size_t kMaxSourceChannels = 8;
inline constexpr double kMaxRatio = 8.0;
inline constexpr uint32_t kDeviceBufferBlocks = 2;  // the device buffer after the mix, in blocks
inline constexpr std::chrono::milliseconds kQuietWait{2000};

class MixingThread final {
public:
    MixingThread(std::unique_ptr<OutputSink> sink, uint32_t blockFrames);

    void start();

    // Never destroyed on its own thread: a free from one of its callbacks hands the teardown on.
    ~MixingThread();

    uint32_t rate() const { return sink_->rate(); }
    uint32_t channels() const { return chans_; }
    bool fillsItself() const { return fast_; }
    // Device frames heard so far. What the output still holds is counted from two places that
    // move at different moments (its queue grows before the block counts as written), so the
    // difference may step back by a block for a moment: what was heard never does.
    int64_t heardFrames() const {
        int64_t now = std::max<int64_t>(0, written_.load() - sink_->latencyFrames());
        int64_t seen = heard_.load(std::memory_order_relaxed);
        while (now > seen && !heard_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
        return std::max(now, seen);
    }
    int64_t writtenFrames() const { return written_.load(); }
    DeferredQueue& deferred() { return deferred_; }
    void setPaused(bool paused) { paused_ = paused; }

    bool add(const std::shared_ptr<Channel>& channel);
    // Takes a playing channel whose data ran out back into the mix, now that it has data again,
    // unless its end was heard already (then it has stopped, and false is answered). What it
    // still had buffered plays first. False too for one whose data never ran out.
    bool resume(const std::shared_ptr<Channel>& channel);

    void remove(const Channel* channel);

private:
    void run();

    // On an unpaced output time passes only when the process has nothing left to do that could
    // change what plays next, as on a virtual clock: waits (on this output's own thread) until
    // no dispatch block is queued or running and no sync this device has heard is waiting or
    // running. At most kQuietWait: past that the output goes on, and waits again only once
    // all was quiet, so that work which waits for the output itself holds it up once, briefly.
    void waitForQuiet();

    // Copies up to `frames` frames of the channel's ring into `out`.
    static size_t pull(Channel& c, float* out, size_t frames);

    // Reads volume, pan and rate, and moves slides on by what was played, when the channel's
    // lock is free; else the values read last hold for this block, their slides moved on by
    // what was played since.
    void readAttributes(Channel& c);

    bool addLocked(const std::shared_ptr<Channel>& channel);
    // Takes out of the list a channel that a block found freed or no longer playing, unless it
    // was started again meanwhile.
    void removeUnlessPlaying(const Channel& channel);

    // Mixes one block of a channel; false when it is to leave the list (freed, or no longer
    // playing). One whose data ran out leaves it here.
    bool mixChannel(const std::shared_ptr<Channel>& channel);

    // Gives the sync thread the syncs whose buffer index was mixed in this block, with the device
    // frame where each is heard; with `all`, every one (the channel ended).
    void handOverSyncs(Channel& c, int64_t firstIndex, int64_t lastIndex, int64_t device, double ratio, bool all);

    // Takes a resampler made for a new rate or quality, when the last one it replaced is gone.
    void adoptResampler(Channel::Playback& pb);

    // Resamples straight from the ring through the channel's resampler; at the end of its data
    // what the filter still holds comes out.
    size_t resampleFiltered(Channel& c);

    // Fills source_ with up to block_ device frames of the channel (in its own layout); fewer
    // only where its buffer runs out.
    size_t resample(Channel& c, double ratio);

    // Adds the block to the mix: volume and pan ramp across it, so that changes are smooth.
    void mixInto(Channel& c, size_t produced, float gain0, float pan0);

    std::unique_ptr<OutputSink> sink_;
    uint32_t block_;
    uint32_t chans_;
    std::mutex listMutex_;
    std::vector<std::shared_ptr<Channel>> playing_, snapshot_;
    std::vector<float> mix_, source_;
    std::atomic<int64_t> written_{0};
    mutable std::atomic<int64_t> heard_{0};
    std::atomic<bool> stop_{false}, paused_{false};
    const bool fast_ = fastClockRequested();
    const bool waitsForQuiet_;
    bool quietOverdue_ = false;  // the last wait ran out; on this thread only
    DeferredQueue deferred_;
    std::thread thread_;
};

}  // namespace kw::audio
