#include "platform/audio/output/mixing_thread.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "platform/audio/core/config.h"
#include "platform/audio/mix/sync_thread.h"
#include "platform/audio/output/update_threads.h"
#include "platform/dispatch/dispatch.h"

namespace kw::audio {

namespace {

// How a channel's frames land on the device's speakers: gains from each source channel to each
// device channel, in the usual order (front left, front right, centre, LFE, rear/side pairs).
struct SpeakerMap {
    float gain[kMaxSourceChannels][kMaxSourceChannels] = {};  // [device][source]
};

SpeakerMap speakerMap(uint32_t source, uint32_t device) {
    SpeakerMap m;
    constexpr float kFold = 0.70710678f;
    if (device == 1) {
        // Mono device: the front pair (and centre) folded together.
        for (uint32_t k = 0; k < source; k++)
            m.gain[0][k] = source == 1 ? 1.0f : k < 2 ? 0.5f : k == 2 ? 0.5f * kFold : 0.0f;
        return m;
    }
    if (source == 1) {
        m.gain[0][0] = m.gain[1][0] = 1.0f;  // mono on the front pair
        return m;
    }
    if (source <= device && (source == 2 || device >= 6 || source == device)) {
        for (uint32_t k = 0; k < source; k++) m.gain[k][k] = 1.0f;  // one to one
        return m;
    }
    if (device >= 6) {
        // More channels than a surround device: the extra ones folded onto its sides.
        for (uint32_t k = 0; k < source; k++)
            m.gain[k < device ? k : 4 + (k % 2)][k] += 1.0f * (k < device ? 1 : kFold);
        return m;
    }
    // Onto the front pair: centre into both, LFE left out, the left and right rears to their side.
    m.gain[0][0] = m.gain[1][1] = 1.0f;
    for (uint32_t k = 2; k < source; k++) {
        if (k == 2)
            m.gain[0][k] = m.gain[1][k] = kFold;
        else if (k == 3)
            continue;
        else
            m.gain[k % 2][k] = kFold;
    }
    return m;
}

}  // namespace

MixingThread::MixingThread(std::unique_ptr<OutputSink> sink, uint32_t blockFrames)
    : sink_(std::move(sink)),
      block_(blockFrames),
      chans_(std::min<uint32_t>(sink_->channels(), kMaxSourceChannels)),
      waitsForQuiet_(sink_->unpaced()) {
    playing_.reserve(kMaxPlaying);
    snapshot_.reserve(kMaxPlaying);
    mix_.resize(size_t(block_) * chans_);
    source_.resize((size_t(block_) + size_t(double(block_) * kMaxRatio + 4)) * kMaxSourceChannels);
}

MixingThread::~MixingThread() {
    stop_ = true;
    sink_->interrupt();
    if (thread_.joinable()) thread_.join();
}

void MixingThread::start() {
    thread_ = std::thread([this] {
        t_mixingThread = true;
        pthread_setname_np(pthread_self(), "kw-mix");
        run();
    });
}

bool MixingThread::add(const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(listMutex_);
    return addLocked(channel);
}

bool MixingThread::addLocked(const std::shared_ptr<Channel>& channel) {
    // In the list it plays: an end met before (this thread may have let it go at its end just
    // before a start) is no longer its end.
    channel->playback.endDeviceFrame.store(-1, std::memory_order_release);
    if (std::find(playing_.begin(), playing_.end(), channel) != playing_.end()) return true;
    if (playing_.size() == kMaxPlaying) return false;
    playing_.push_back(channel);
    return true;
}

bool MixingThread::resume(const std::shared_ptr<Channel>& channel) {
    auto& pb = channel->playback;
    // Told under the list lock, where this thread settles an end: an end it is settling now
    // (a mixer started empty meets its end at once) is seen here as met, not as never met.
    std::lock_guard lock(listMutex_);
    int64_t end = pb.endDeviceFrame.load(std::memory_order_acquire);
    if (end < 0 && !pb.ended.load(std::memory_order_acquire)) return false;  // its data never ran out
    // Once its end is heard it has stopped; an auto-free one let go is freed at that end.
    if (end >= 0 && (heardFrames() >= end || (channel->flags & BASS_STREAM_AUTOFREE))) return false;
    pb.ended.store(false, std::memory_order_release);
    return addLocked(channel);
}

void MixingThread::remove(const Channel* channel) {
    std::lock_guard lock(listMutex_);
    std::erase_if(playing_, [&](const auto& c) { return c.get() == channel; });
}

void MixingThread::removeUnlessPlaying(const Channel& channel) {
    // Asked again under the list lock, which a start takes after it has set the state: a start
    // made since the block looked at the channel keeps it in the list.
    std::lock_guard lock(listMutex_);
    if (!channel.freed() && channel.playback.state.load() == BASS_ACTIVE_PLAYING) return;
    std::erase_if(playing_, [&](const auto& c) { return c.get() == &channel; });
}

void MixingThread::waitForQuiet() {
    auto busy = [this] { return SyncThread::shared().busyFor(*this) || kw_dispatch_work_in_flight() > 0; };
    if (!busy()) {
        quietOverdue_ = false;
        return;
    }
    if (quietOverdue_) return;
    // Only when a sync is due: waking the sync thread for work on the queues costs a wake-up a block.
    if (SyncThread::shared().busyFor(*this)) SyncThread::shared().hurry();
    const auto deadline = std::chrono::steady_clock::now() + kQuietWait;
    while (!stop_ && busy()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            quietOverdue_ = true;
            return;
        }
        // Work on the dispatch queues wakes this thread as it ends; a sync being run is looked
        // at again shortly.
        if (kw_dispatch_work_in_flight() > 0)
            kw_dispatch_wait_quiet(std::chrono::milliseconds(2));
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void MixingThread::run() {
    // An unpaced output keeps the time of the process's timers: a timer due after a second fires
    // once a second has been rendered, before the block after it is mixed.
    const uint64_t clock = waitsForQuiet_ ? kw_dispatch_clock_hold() : 0;
    uint64_t carried = 0;
    while (!stop_) {
        if (waitsForQuiet_) waitForQuiet();
        std::fill(mix_.begin(), mix_.end(), 0.0f);
        bool silent = true;
        if (!paused_) {
            {
                std::lock_guard lock(listMutex_);
                snapshot_.assign(playing_.begin(), playing_.end());
            }
            for (auto& c : snapshot_) {
                // On the unpaced clock nothing would pace the update threads against the
                // mix: the mixing thread fills the buffers itself, so that what is heard
                // lags what is decoded by the buffer, as in real time, and a channel lock
                // held by a caller holds the virtual clock too.
                if (fast_) fillChannel(*c, &stop_);
                // A pause that came while the fill waited for the channel ends the block here:
                // whatever its owner did to the channel meanwhile is heard only once the output
                // starts again.
                if (paused_) break;
                if (!mixChannel(c)) removeUnlessPlaying(*c);
                silent = false;
            }
            snapshot_.clear();
        }
        if (sink_->write(mix_.data(), block_, silent) != block_) break;
        // An unpaced (virtual) clock would spin on silence: rest a little between blocks.
        if (silent && fast_) std::this_thread::sleep_for(std::chrono::microseconds(500));
        written_ += block_;
        if (clock) {
            // Whole nanoseconds, the remainder carried on, so that rounding does not add up.
            const uint64_t rate = std::max<uint32_t>(1, this->rate());
            const uint64_t scaled = uint64_t(block_) * uint64_t(NSEC_PER_SEC) + carried;
            kw_dispatch_clock_advance(clock, scaled / rate);
            carried = scaled % rate;
        }
    }
    if (clock) kw_dispatch_clock_release(clock);
}

size_t MixingThread::pull(Channel& c, float* out, size_t frames) { return c.playback.ring.pull(out, frames); }

void MixingThread::readAttributes(Channel& c) {
    auto& pb = c.playback;
    auto take = [&](int64_t played) {
        const float freq = pb.seen.freq.after(played);
        pb.freq = freq == 0 ? float(c.freq) : freq;
        pb.gain = Channel::gainOf(pb.seen.vol.after(played));
        pb.pan = pb.seen.pan.after(played);
    };
    if (!c.mutex().try_lock()) {
        // Held by another thread (a fill that takes long): the values set last hold, and the
        // slides go on by what was played since they were read.
        if (pb.attributesRead) take(pb.played.load(std::memory_order_relaxed) - pb.seenPlayed);
        return;
    }
    if (!c.freed()) {
        c.catchUpPlayedSlides();
        pb.seen = c.slidingAttributes();
        pb.seenPlayed = pb.played.load(std::memory_order_relaxed);
        take(0);
        pb.attributesRead = true;
    }
    c.mutex().unlock();
}

bool MixingThread::mixChannel(const std::shared_ptr<Channel>& channel) {
    Channel& c = *channel;
    auto& pb = c.playback;
    if (c.freed() || pb.state.load() != BASS_ACTIVE_PLAYING || c.chans > kMaxSourceChannels || !pb.ring.allocated())
        return false;
    uint64_t generation = pb.generation.load(std::memory_order_acquire);
    if (generation != pb.seenGeneration) {
        // Flushed: what the ring held before is dropped.
        int64_t skip = pb.skipTo.load(std::memory_order_relaxed);
        pb.ring.skipTo(skip);
        pb.seenGeneration = generation;
        pb.carried = 0;
        pb.phase = 0;
        // The filter goes on through a seek (its few held frames fade into the new data): a
        // reset would allocate here. One that played out its end is swapped for a new one.
        if (pb.resampler && pb.resamplerDrained && !pb.retiredResampler.load()) {
            pb.retiredResampler.store(pb.resampler.release(), std::memory_order_release);
            pb.activeIn = 0;
        }
        pb.resamplerDrained = false;
        if (!fast_) wakeUpdate();
    }
    if (pb.resamplerDrained && !pb.ended.load(std::memory_order_acquire) && !pb.retiredResampler.load()) {
        // Given data again after its end without a flush (a mixer's new source): the filter
        // that gave out that end takes no more input, so it is swapped as well.
        pb.retiredResampler.store(pb.resampler.release(), std::memory_order_release);
        pb.activeIn = 0;
        pb.resamplerDrained = false;
        if (!fast_) wakeUpdate();
    }
    // Started again since the last block: the level and pan start where they are now, with no
    // ramp from those heard before the pause or stop (a frame at the old level would click).
    if (uint64_t starts = pb.starts.load(std::memory_order_acquire); starts != pb.seenStarts) {
        pb.seenStarts = starts;
        pb.attributesRead = false;
    }
    bool first = !pb.attributesRead;
    float gain0 = pb.gain, pan0 = pb.pan;
    readAttributes(c);
    if (!pb.attributesRead) return true;  // not one look at it yet: it starts next block
    if (first) gain0 = pb.gain, pan0 = pb.pan;
    double ratio = std::clamp(pb.freq / rate(), 1.0 / kMaxRatio, kMaxRatio);
    adoptResampler(pb);
    bool endedBefore = pb.ended.load(std::memory_order_acquire);
    int64_t device = written_.load();
    int64_t firstIndex = pb.ring.consumed();
    auto& mark = pb.deviceMarks[pb.deviceNext];
    uint32_t seq = mark.seq.load(std::memory_order_relaxed);
    mark.seq.store(seq + 1, std::memory_order_release);
    mark.deviceFrame.store(device, std::memory_order_release);
    mark.index.store(firstIndex, std::memory_order_release);
    mark.ratio.store(ratio, std::memory_order_release);
    mark.seq.store(seq + 2, std::memory_order_release);
    pb.deviceNext = (pb.deviceNext + 1) % Channel::Playback::kDeviceMarks;

    size_t produced = resample(c, ratio);
    int64_t lastIndex = pb.ring.consumed();
    pb.played.fetch_add(lastIndex - firstIndex, std::memory_order_release);
    mixInto(c, produced, gain0, pan0);
    handOverSyncs(c, firstIndex, lastIndex, device, ratio, false);

    if (produced < block_) {
        bool drained = pb.ring.written() == lastIndex;
        if (!(endedBefore && drained)) {
            // Running dry (a stalled stream, or decoding behind): silence meanwhile.
            if (!fast_) wakeUpdate();
            return true;
        }
        // The end of its data: it leaves the list here. Under the list lock, which a resume
        // takes too: a channel given data again meanwhile (a mixer's new source, a seek) plays
        // on, and one given data after this is taken back by the resume.
        std::lock_guard lock(listMutex_);
        if (!pb.ended.load(std::memory_order_acquire)) return true;
        int64_t end = device + int64_t(produced);
        handOverSyncs(c, firstIndex, lastIndex, device, ratio, true);
        pb.endDeviceFrame.store(end, std::memory_order_release);
        if (c.flags & BASS_STREAM_AUTOFREE) deferred_.deferFree(channel, end);
        std::erase_if(playing_, [&](const auto& p) { return p.get() == &c; });
        return true;
    }
    if (!fast_ && pb.ring.written() - lastIndex < pb.ring.capacity() / 2) wakeUpdate();
    return true;
}

void MixingThread::handOverSyncs(Channel& c, int64_t firstIndex, int64_t lastIndex, int64_t device, double ratio,
                                 bool all) {
    auto& pb = c.playback;
    // Held only for a moment by a thread adding an entry or flushing. At the end of the data the
    // channel leaves the list and there is no next block: what waits is handed over now or never
    // (its end sync lost, the track never reported finished), so there the lock is waited for.
    std::unique_lock lock(pb.pendingMutex, std::defer_lock);
    if (all)
        lock.lock();
    else if (!lock.try_lock())
        return;  // next block
    uint64_t generation = pb.seenGeneration;
    while (pb.pendingCount > 0) {
        auto& e = pb.pending[pb.pendingHead];
        if (e.generation == generation && e.index > lastIndex && !all) break;
        if (e.generation == generation) {
            int64_t heardAt = device + int64_t(double(std::max<int64_t>(0, e.index - firstIndex)) / ratio);
            deferred_.defer(e.sync, e.channel, e.data, heardAt);
        }
        e = {};
        pb.pendingHead = (pb.pendingHead + 1) % Channel::Playback::kPending;
        pb.pendingCount--;
    }
}

void MixingThread::adoptResampler(Channel::Playback& pb) {
    pb.deviceRate.store(rate(), std::memory_order_relaxed);
    if (!pb.nextResampler.load(std::memory_order_acquire) || pb.retiredResampler.load(std::memory_order_acquire))
        return;
    Resampler* next = pb.nextResampler.exchange(nullptr, std::memory_order_acq_rel);
    pb.retiredResampler.store(pb.resampler.release(), std::memory_order_release);
    pb.resampler.reset(next);
    pb.activeIn = next->inRate();
    pb.activeOut = next->outRate();
    pb.activeQuality = next->quality();
}

size_t MixingThread::resampleFiltered(Channel& c) {
    auto& pb = c.playback;
    Resampler& r = *pb.resampler;
    const size_t ch = c.chans;
    float* out = source_.data();
    size_t produced = 0;
    while (produced < block_) {
        // First what the filter can give from what it holds; then only as much input as the
        // rest of the block needs, so that the filter's own queue never grows (which would
        // allocate).
        produced += r.process(nullptr, 0, out + produced * ch, block_ - produced).produced;
        if (produced == block_) break;
        bool ended = pb.ended.load(std::memory_order_acquire);
        size_t run = 0;
        const float* ready = pb.ring.readyRun(&run);
        if (run == 0) {
            if (ended) {
                produced += r.drain(out + produced * ch, block_ - produced);
                pb.resamplerDrained = true;
            }
            break;
        }
        run = std::min(run, size_t(std::ceil(double(block_ - produced) * r.inRate() / r.outRate())));
        auto done = r.process(ready, run, out + produced * ch, block_ - produced);
        pb.ring.consume(done.consumed);
        produced += done.produced;
        if (done.consumed == 0 && done.produced == 0) break;
    }
    return produced;
}

size_t MixingThread::resample(Channel& c, double ratio) {
    auto& pb = c.playback;
    if (ratio == 1.0 && pb.carried == 0) return pull(c, source_.data(), block_);
    if (pb.resampler && pb.resampler->inRate() == pb.freq && pb.resampler->outRate() == rate()) {
        pb.carried = 0;  // from interpolation to the filter: the frames carried are let go
        pb.phase = 0;
        return resampleFiltered(c);
    }
    // Until a resampler for this rate is ready (and while the rate slides): linear
    // interpolation between the source frames around each output instant; the frames the
    // next block still needs are carried over.
    const size_t ch = c.chans;
    float* out = source_.data();
    float* in = source_.data() + size_t(block_) * kMaxSourceChannels;
    size_t have = size_t(pb.carried);
    std::copy(pb.last, pb.last + have * ch, in);
    size_t need = size_t(std::floor(pb.phase + double(block_ - 1) * ratio)) + 2;
    size_t got = have + (need > have ? pull(c, in + have * ch, need - have) : 0);
    size_t produced = 0;
    double pos = pb.phase;
    while (produced < block_) {
        size_t i = size_t(pos);
        if (i + 1 >= got) break;
        float f = float(pos - double(i));
        for (size_t k = 0; k < ch; k++) out[produced * ch + k] = in[i * ch + k] * (1 - f) + in[(i + 1) * ch + k] * f;
        produced++;
        pos += ratio;
    }
    size_t origin = std::min(size_t(pos), got);
    pb.carried = int(std::min<size_t>(got - origin, 2));
    std::copy(in + origin * ch, in + (origin + size_t(pb.carried)) * ch, pb.last);
    pb.phase = pos - double(origin);
    return produced;
}

void MixingThread::mixInto(Channel& c, size_t produced, float gain0, float pan0) {
    auto& pb = c.playback;
    const uint32_t sc = c.chans, dc = chans_;
    SpeakerMap map = speakerMap(sc, dc);
    const float gain1 = pb.gain, pan1 = pb.pan;
    const float* src = source_.data();
    if (gain0 == gain1 && pan0 == pan1) {
        // Steady volume and pan (the common case): each speaker's factor once for the block, the
        // same sums as below.
        const float side[2] = {gain0 * (pan0 > 0 ? 1 - pan0 : 1), gain0 * (pan0 < 0 ? 1 + pan0 : 1)};
        float factor[kMaxSourceChannels];
        for (uint32_t o = 0; o < dc; o++) factor[o] = o < 2 && dc > 1 ? side[o] : gain0;
        if (sc == 2 && dc == 2) {
            const float m00 = map.gain[0][0], m01 = map.gain[0][1], m10 = map.gain[1][0], m11 = map.gain[1][1];
            float* out = mix_.data();
            for (size_t i = 0; i < produced; i++) {
                const float l = src[2 * i], r = src[2 * i + 1];
                out[2 * i] += (m00 * l + m01 * r) * factor[0];
                out[2 * i + 1] += (m10 * l + m11 * r) * factor[1];
            }
            return;
        }
        for (size_t i = 0; i < produced; i++) {
            const float* in = src + i * sc;
            float* out = &mix_[i * dc];
            for (uint32_t o = 0; o < dc; o++) {
                float sum = 0;
                for (uint32_t k = 0; k < sc; k++) sum += map.gain[o][k] * in[k];
                out[o] += sum * factor[o];
            }
        }
        return;
    }
    for (size_t i = 0; i < produced; i++) {
        float t = float(i) / float(block_);
        float g = gain0 + (gain1 - gain0) * t, pan = pan0 + (pan1 - pan0) * t;
        float side[2] = {g * (pan > 0 ? 1 - pan : 1), g * (pan < 0 ? 1 + pan : 1)};
        const float* in = src + i * sc;
        float* out = &mix_[i * dc];
        for (uint32_t o = 0; o < dc; o++) {
            float sum = 0;
            for (uint32_t k = 0; k < sc; k++) sum += map.gain[o][k] * in[k];
            out[o] += sum * (o < 2 && dc > 1 ? side[o] : g);
        }
    }
}

}  // namespace kw::audio
