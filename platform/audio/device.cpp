// Devices, their mixing threads, the update threads and the sync thread.
//
// Playing a channel takes three steps. The update threads (as many as the update-threads
// option says, waking every update period) decode each playing channel ahead into its own
// playback buffer, a ring as long as the buffer option: mix-time syncs and the DSP/effect chain
// run there. Each initialised device has one mixing thread that pulls a short block from the
// buffer of every playing channel, resamples it to the device rate, applies volume and pan,
// maps it onto the device's speakers and writes it to the output, behind which lies only a
// small device buffer. A seek, stop or restart drops what the channel's buffer holds, so it is
// heard within the device's latency. Heard positions, states and the syncs that are not
// mix-time follow the device frame heard now.
//
// The mixing thread takes no lock that another thread holds for long: it reads the ring
// through atomics, takes a channel's lock only with try_lock (for attributes and slides) and
// otherwise keeps the values it read last.
#include "platform/audio/device.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/channel.h"
#include "platform/audio/config.h"
#include "platform/audio/errors.h"
#include "platform/audio/output.h"
#include "platform/coreaudio/AudioOutput.h"

namespace kw::audio {

namespace {

constexpr size_t kMaxPlaying = 256;
constexpr size_t kMaxSourceChannels = 8;
constexpr double kMaxRatio = 8.0;
constexpr uint32_t kDeviceBufferBlocks = 2;  // the device buffer after the mix, in blocks

// Threads that run the library's mixing (update and device threads): a callback that frees the
// device from one of them must not wait for its own thread.
thread_local bool t_mixingThread = false;

// Syncs waiting to be heard, in the order the mixer met them. A fixed ring: the mixing thread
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

    // Takes the next entry heard by `heard`, if any.
    bool take(int64_t heard, Entry* out) {
        std::lock_guard lock(mutex_);
        if (count_ == 0 || entries_[head_].heardAt > heard) return false;
        *out = std::move(entries_[head_]);
        pop();
        return true;
    }

private:
    void push(Entry e) {
        std::lock_guard lock(mutex_);
        if (count_ == kSize) pop();
        entries_[(head_ + count_) % kSize] = std::move(e);
        count_++;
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

// Wakes the update threads before their period is up: a ring has room, or a channel started
// or was flushed. Never destroyed: the update threads wait on it for the life of the process.
std::mutex& g_fillMutex = *new std::mutex;
std::condition_variable& g_wanted = *new std::condition_variable;
std::atomic<uint64_t> g_wantedCount{0};

void wakeUpdate() {
    g_wantedCount.fetch_add(1, std::memory_order_release);
    g_wanted.notify_all();
}

// Makes the resampler for the channel's rate (its frequency attribute) to its device's rate at
// its resampling quality, when the one the mixing thread uses does not fit; not while the
// frequency slides (the mixing thread interpolates meanwhile). Channel lock held.
void prepareResampler(Channel& c) {
    auto& pb = c.playback;
    delete pb.retiredResampler.exchange(nullptr);
    double out = pb.deviceRate.load();
    if (out <= 0 || pb.nextResampler.load() || c.isSliding(BASS_ATTRIB_FREQ)) return;
    float in = float(c.freq), quality = 1;
    c.getAttribute(BASS_ATTRIB_FREQ, &in);
    c.getAttribute(BASS_ATTRIB_SRC, &quality);
    if (double(in) == out) return;
    if (pb.activeIn.load() == double(in) && pb.activeOut.load() == out && pb.activeQuality.load() == int(quality)) return;
    if (auto r = Resampler::create(c.chans, in, out, int(quality))) pb.nextResampler.store(r.release());
}

// Decodes one channel ahead into its ring, as far as there is room. Update thread (or the
// mixing thread of an unpaced device, which gives up waiting for the lock once `stop` is set,
// so that a caller holding the lock can free the device).
void fillChannel(Channel& c, const std::atomic<bool>* stop = nullptr) {
    std::unique_lock lock(c.mutex(), std::defer_lock);
    if (!stop) {
        lock.lock();
    } else {
        while (!lock.try_lock()) {
            if (stop->load() || c.freed()) return;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    auto& pb = c.playback;
    if (c.freed() || pb.state.load() != BASS_ACTIVE_PLAYING || pb.ended.load() || pb.capacity == 0) return;
    const size_t ch = c.chans;
    int64_t w = pb.written.load(std::memory_order_relaxed);
    int64_t room = pb.capacity - (w - pb.consumed.load(std::memory_order_acquire));
    if (room <= 0) return;
    prepareResampler(c);
    uint64_t generation = pb.generation.load(std::memory_order_relaxed);
    pb.collecting = true;
    while (room > 0) {
        int64_t at = w % pb.capacity;
        size_t run = size_t(std::min(room, pb.capacity - at));
        pb.renderIndex = w;
        pb.renderPosition = c.position();
        size_t got = c.render(pb.ring.data() + size_t(at) * ch, run);
        if (c.freed() || pb.generation.load(std::memory_order_relaxed) != generation) break;  // freed or flushed from a callback
        w += int64_t(got);
        pb.written.store(w, std::memory_order_release);
        room -= int64_t(got);
        if (got < run) {
            if (c.sourceStalled())
                pb.dry = true;
            else
                pb.ended.store(true, std::memory_order_release);
            break;
        }
        pb.dry = false;
    }
    pb.collecting = false;
}

// The channels whose buffers the update threads keep filled, and the threads themselves.
class UpdatePool {
public:
    static UpdatePool& shared() {
        static UpdatePool* p = new UpdatePool;  // runs for the life of the process
        return *p;
    }

    void add(const std::shared_ptr<Channel>& c) {
        {
            std::lock_guard lock(mutex_);
            if (std::find(channels_.begin(), channels_.end(), c) == channels_.end()) channels_.push_back(c);
            ensureThreadsLocked();
        }
        wakeUpdate();
    }
    void remove(const Channel* c) {
        std::lock_guard lock(mutex_);
        std::erase_if(channels_, [&](const auto& p) { return p.get() == c; });
    }
    void threadsChanged() {
        std::lock_guard lock(mutex_);
        ensureThreadsLocked();
        wakeUpdate();
    }

private:
    static uint32_t wantedThreads() { return std::clamp<uint32_t>(Config::shared().updateThreads.load(), 1, 16); }

    void ensureThreadsLocked() {
        uint32_t wanted = wantedThreads();
        for (uint32_t i = 0; i < wanted; i++)
            if (!alive_[i]) {
                alive_[i] = true;
                std::thread([this, i] { run(i); }).detach();
            }
    }

    void run(uint32_t index) {
        t_mixingThread = true;
        pthread_setname_np(pthread_self(), "kw-update");
        std::vector<std::shared_ptr<Channel>> snapshot;
        snapshot.reserve(kMaxPlaying);
        uint64_t seen = 0;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (index >= wantedThreads()) {  // fewer threads asked for: this one retires
                    alive_[index] = false;
                    return;
                }
                std::erase_if(channels_, [](const auto& c) {
                    return c->freed() || c->playback.state.load() != BASS_ACTIVE_PLAYING;
                });
                snapshot.assign(channels_.begin(), channels_.end());
            }
            seen = g_wantedCount.load(std::memory_order_acquire);
            for (auto& c : snapshot) {
                // One update thread per channel at a time; the others go on to the next.
                if (c->playback.filling.exchange(true, std::memory_order_acquire)) continue;
                fillChannel(*c);
                c->playback.filling.store(false, std::memory_order_release);
            }
            snapshot.clear();
            uint32_t period = std::max<uint32_t>(Config::shared().updatePeriodMs.load(), 5);
            std::unique_lock lock(g_fillMutex);
            g_wanted.wait_for(lock, std::chrono::milliseconds(period),
                              [&] { return g_wantedCount.load(std::memory_order_acquire) != seen; });
        }
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Channel>> channels_;
    bool alive_[16] = {};
};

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
        for (uint32_t k = 0; k < source; k++) m.gain[k < device ? k : 4 + (k % 2)][k] += 1.0f * (k < device ? 1 : kFold);
        return m;
    }
    // Onto the front pair: centre into both, LFE left out, the left and right rears to their side.
    m.gain[0][0] = m.gain[1][1] = 1.0f;
    for (uint32_t k = 2; k < source; k++) {
        if (k == 2) m.gain[0][k] = m.gain[1][k] = kFold;
        else if (k == 3) continue;
        else m.gain[k % 2][k] = kFold;
    }
    return m;
}

class DeviceMixer {
public:
    DeviceMixer(std::unique_ptr<OutputSink> sink, uint32_t blockFrames)
        : sink_(std::move(sink)), block_(blockFrames), chans_(std::min<uint32_t>(sink_->channels(), kMaxSourceChannels)) {
        playing_.reserve(kMaxPlaying);
        snapshot_.reserve(kMaxPlaying);
        mix_.resize(size_t(block_) * chans_);
        source_.resize((size_t(block_) + size_t(double(block_) * kMaxRatio + 4)) * kMaxSourceChannels);
    }

    void start() {
        thread_ = std::thread([this] {
            t_mixingThread = true;
            pthread_setname_np(pthread_self(), "kw-mix");
            run();
        });
    }

    // Never destroyed on its own thread: a free from one of its callbacks hands the teardown on.
    ~DeviceMixer() {
        stop_ = true;
        sink_->interrupt();
        if (thread_.joinable()) thread_.join();
    }

    uint32_t rate() const { return sink_->rate(); }
    uint32_t channels() const { return chans_; }
    bool fillsItself() const { return fast_; }
    int64_t heardFrames() const { return std::max<int64_t>(0, written_.load() - sink_->latencyFrames()); }
    int64_t writtenFrames() const { return written_.load(); }
    DeferredQueue& deferred() { return deferred_; }
    void setPaused(bool paused) { paused_ = paused; }

    bool add(const std::shared_ptr<Channel>& channel) {
        std::lock_guard lock(listMutex_);
        if (std::find(playing_.begin(), playing_.end(), channel) != playing_.end()) return true;
        if (playing_.size() == kMaxPlaying) return false;
        playing_.push_back(channel);
        return true;
    }

    void remove(const Channel* channel) {
        std::lock_guard lock(listMutex_);
        std::erase_if(playing_, [&](const auto& c) { return c.get() == channel; });
    }

private:
    void run() {
        while (!stop_) {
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
                    if (!mixChannel(c)) remove(c.get());
                    silent = false;
                }
                snapshot_.clear();
            }
            if (sink_->write(mix_.data(), block_, silent) != block_) break;
            // An unpaced (virtual) clock would spin on silence: rest a little between blocks.
            if (silent && fast_) std::this_thread::sleep_for(std::chrono::microseconds(500));
            written_ += block_;
        }
    }

    // Copies up to `frames` frames of the channel's ring into `out`.
    static size_t pull(Channel& c, float* out, size_t frames) {
        auto& pb = c.playback;
        int64_t from = pb.consumed.load(std::memory_order_relaxed);
        int64_t available = pb.written.load(std::memory_order_acquire) - from;
        size_t n = size_t(std::clamp<int64_t>(available, 0, int64_t(frames)));
        const size_t ch = c.chans;
        for (size_t done = 0; done < n;) {
            size_t at = size_t((from + int64_t(done)) % pb.capacity);
            size_t run = std::min(n - done, size_t(pb.capacity) - at);
            std::copy_n(pb.ring.data() + at * ch, run * ch, out + done * ch);
            done += run;
        }
        pb.consumed.store(from + int64_t(n), std::memory_order_release);
        return n;
    }

    // Reads volume, pan and rate, and moves slides on by what was played, when the channel's
    // lock is free; else the last values hold for this block.
    void readAttributes(Channel& c) {
        auto& pb = c.playback;
        if (!c.mutex().try_lock()) return;
        if (!c.freed()) {
            if (pb.owedSlide > 0) {
                pb.slideIndex = pb.consumed.load(std::memory_order_relaxed);
                c.advancePlayedSlides(size_t(pb.owedSlide));
                pb.slideIndex = -1;
            }
            pb.owedSlide = 0;
            float freq = float(c.freq), pan = 0;
            c.getAttribute(BASS_ATTRIB_FREQ, &freq);
            c.getAttribute(BASS_ATTRIB_PAN, &pan);
            pb.freq = freq;
            pb.gain = c.gain();
            pb.pan = pan;
            pb.attributesRead = true;
        }
        c.mutex().unlock();
    }

    // Mixes one block of a channel; false when it has nothing more to play.
    bool mixChannel(const std::shared_ptr<Channel>& channel) {
        Channel& c = *channel;
        auto& pb = c.playback;
        if (c.freed() || pb.state.load() != BASS_ACTIVE_PLAYING || c.chans > kMaxSourceChannels || pb.capacity == 0)
            return false;
        uint64_t generation = pb.generation.load(std::memory_order_acquire);
        if (generation != pb.seenGeneration) {
            // Flushed: what the ring held before is dropped.
            int64_t skip = pb.skipTo.load(std::memory_order_relaxed);
            if (pb.consumed.load(std::memory_order_relaxed) < skip) pb.consumed.store(skip, std::memory_order_release);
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
        bool first = !pb.attributesRead;
        float gain0 = pb.gain, pan0 = pb.pan;
        readAttributes(c);
        if (!pb.attributesRead) return true;  // not one look at it yet: it starts next block
        if (first) gain0 = pb.gain, pan0 = pb.pan;
        double ratio = std::clamp(pb.freq / rate(), 1.0 / kMaxRatio, kMaxRatio);
        adoptResampler(pb);
        bool endedBefore = pb.ended.load(std::memory_order_acquire);
        int64_t device = written_.load();
        int64_t firstIndex = pb.consumed.load(std::memory_order_relaxed);
        auto& mark = pb.deviceMarks[pb.deviceNext];
        uint32_t seq = mark.seq.load(std::memory_order_relaxed);
        mark.seq.store(seq + 1, std::memory_order_release);
        mark.deviceFrame.store(device, std::memory_order_release);
        mark.index.store(firstIndex, std::memory_order_release);
        mark.ratio.store(ratio, std::memory_order_release);
        mark.seq.store(seq + 2, std::memory_order_release);
        pb.deviceNext = (pb.deviceNext + 1) % Channel::Playback::kDeviceMarks;

        size_t produced = resample(c, ratio);
        int64_t lastIndex = pb.consumed.load(std::memory_order_relaxed);
        pb.owedSlide += lastIndex - firstIndex;
        mixInto(c, produced, gain0, pan0);
        handOverSyncs(c, firstIndex, lastIndex, device, ratio, false);

        if (produced < block_) {
            bool drained = pb.written.load(std::memory_order_acquire) == lastIndex;
            if (!(endedBefore && drained)) {
                // Running dry (a stalled stream, or decoding behind): silence meanwhile.
                if (!fast_) wakeUpdate();
                return true;
            }
            int64_t end = device + int64_t(produced);
            handOverSyncs(c, firstIndex, lastIndex, device, ratio, true);
            pb.endDeviceFrame.store(end, std::memory_order_release);
            if (c.flags & BASS_STREAM_AUTOFREE) deferred_.deferFree(channel, end);
            return false;
        }
        if (!fast_ && pb.written.load(std::memory_order_relaxed) - lastIndex < pb.capacity / 2) wakeUpdate();
        return true;
    }

    // Gives the sync thread the syncs whose buffer index was mixed in this block, with the device
    // frame where each is heard; with `all`, every one (the channel ended).
    void handOverSyncs(Channel& c, int64_t firstIndex, int64_t lastIndex, int64_t device, double ratio, bool all) {
        auto& pb = c.playback;
        std::unique_lock lock(pb.pendingMutex, std::try_to_lock);
        if (!lock) return;  // next block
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

    // Takes a resampler made for a new rate or quality, when the last one it replaced is gone.
    void adoptResampler(Channel::Playback& pb) {
        pb.deviceRate.store(rate(), std::memory_order_relaxed);
        if (!pb.nextResampler.load(std::memory_order_acquire) || pb.retiredResampler.load(std::memory_order_acquire)) return;
        Resampler* next = pb.nextResampler.exchange(nullptr, std::memory_order_acq_rel);
        pb.retiredResampler.store(pb.resampler.release(), std::memory_order_release);
        pb.resampler.reset(next);
        pb.activeIn = next->inRate();
        pb.activeOut = next->outRate();
        pb.activeQuality = next->quality();
    }

    // Resamples straight from the ring through the channel's resampler; at the end of its data
    // what the filter still holds comes out.
    size_t resampleFiltered(Channel& c) {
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
            int64_t from = pb.consumed.load(std::memory_order_relaxed);
            int64_t available = pb.written.load(std::memory_order_acquire) - from;
            if (available <= 0) {
                if (ended) {
                    produced += r.drain(out + produced * ch, block_ - produced);
                    pb.resamplerDrained = true;
                }
                break;
            }
            size_t at = size_t(from % pb.capacity);
            size_t run = size_t(std::min<int64_t>(available, pb.capacity - int64_t(at)));
            run = std::min(run, size_t(std::ceil(double(block_ - produced) * r.inRate() / r.outRate())));
            auto done = r.process(pb.ring.data() + at * ch, run, out + produced * ch, block_ - produced);
            pb.consumed.store(from + int64_t(done.consumed), std::memory_order_release);
            produced += done.produced;
            if (done.consumed == 0 && done.produced == 0) break;
        }
        return produced;
    }

    // Fills source_ with up to block_ device frames of the channel (in its own layout); fewer
    // only where its buffer runs out.
    size_t resample(Channel& c, double ratio) {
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
            for (size_t k = 0; k < ch; k++)
                out[produced * ch + k] = in[i * ch + k] * (1 - f) + in[(i + 1) * ch + k] * f;
            produced++;
            pos += ratio;
        }
        size_t origin = std::min(size_t(pos), got);
        pb.carried = int(std::min<size_t>(got - origin, 2));
        std::copy(in + origin * ch, in + (origin + size_t(pb.carried)) * ch, pb.last);
        pb.phase = pos - double(origin);
        return produced;
    }

    // Adds the block to the mix: volume and pan ramp across it, so that changes are smooth.
    void mixInto(Channel& c, size_t produced, float gain0, float pan0) {
        auto& pb = c.playback;
        const uint32_t sc = c.chans, dc = chans_;
        SpeakerMap map = speakerMap(sc, dc);
        const float gain1 = pb.gain, pan1 = pb.pan;
        const float* src = source_.data();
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

    std::unique_ptr<OutputSink> sink_;
    uint32_t block_;
    uint32_t chans_;
    std::mutex listMutex_;
    std::vector<std::shared_ptr<Channel>> playing_, snapshot_;
    std::vector<float> mix_, source_;
    std::atomic<int64_t> written_{0};
    std::atomic<bool> stop_{false}, paused_{false};
    const bool fast_ = fastClockRequested();
    DeferredQueue deferred_;
    std::thread thread_;
};

struct Device {
    std::string name, driver;  // driver: the model's UID
    uint32_t deviceID = 0;     // in the device model; 0 for "no sound"
    bool enabled = true, isDefault = false;
    bool initialised = false;
    DWORD freq = 44100;
    DWORD initFlags = 0;
    DWORD latencyMs = 0;
    std::vector<std::weak_ptr<Channel>> channels;
    std::shared_ptr<DeviceMixer> mixer;
};

std::mutex g_mutex;
std::vector<Device>& devices() {
    static std::vector<Device>* list = [] {
        auto* l = new std::vector<Device>;
        Device none;
        none.name = "No sound";
        l->push_back(std::move(none));
        return l;
    }();
    return *list;
}

// Brings the list up to date with the device model, in its order. Numbers stay with their
// devices: a new device is appended, one that went away stays listed as disabled.
void refreshDevicesLocked() {
    auto& list = devices();
    for (size_t i = 1; i < list.size(); i++) list[i].enabled = list[i].isDefault = false;
    for (const AudioOutputDeviceInfo& info : AudioOutputDevices()) {
        auto it = std::find_if(list.begin() + 1, list.end(), [&](const Device& d) { return d.driver == info.uid; });
        if (it == list.end()) {
            Device d;
            d.driver = info.uid;
            list.push_back(std::move(d));
            it = list.end() - 1;
        }
        it->name = info.name;
        it->deviceID = info.deviceID;
        it->enabled = info.enabled;
        it->isDefault = info.isDefault;
    }
}

int g_lastInitialised = -1;
thread_local int t_current = -1;

int currentLocked() { return t_current >= 0 ? t_current : g_lastInitialised; }

// The sync thread: fires deferred syncs of every device once they are heard.
class SyncThread {
public:
    static SyncThread& shared() {
        static SyncThread* t = new SyncThread;  // runs for the life of the process
        return *t;
    }
    void attach(const std::shared_ptr<DeviceMixer>& m) {
        std::lock_guard lock(mutex_);
        mixers_.push_back(m);
    }
    void detach(const DeviceMixer* m) {
        std::lock_guard lock(mutex_);
        std::erase_if(mixers_, [&](const auto& p) { return p.get() == m; });
    }
    bool isSyncThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    SyncThread() : thread_([this] { run(); }) { thread_.detach(); }
    void run() {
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
    std::mutex mutex_;
    std::vector<std::shared_ptr<DeviceMixer>> mixers_;
    std::thread thread_;
};

std::shared_ptr<DeviceMixer> mixerOf(int device) {
    std::lock_guard lock(g_mutex);
    if (device < 0 || device >= int(devices().size())) return nullptr;
    return devices()[size_t(device)].mixer;
}

}  // namespace

int currentInitialisedDevice() {
    std::lock_guard lock(g_mutex);
    int d = currentLocked();
    if (d < 0 || d >= int(devices().size()) || !devices()[size_t(d)].initialised) {
        setError(BASS_ERROR_INIT);
        return -1;
    }
    return d;
}

DWORD deviceRate(int device) {
    std::lock_guard lock(g_mutex);
    return device >= 0 && device < int(devices().size()) ? devices()[size_t(device)].freq : 44100;
}

void attachToDevice(const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(g_mutex);
    auto& list = devices()[size_t(channel->device)].channels;
    std::erase_if(list, [](const auto& w) { return w.expired(); });
    list.push_back(channel);
}

bool freeChannel(const std::shared_ptr<Channel>& channel) {
    if (!HandleTable::shared().remove(channel->handle())) return false;
    {
        // Waits for a render running on another thread; from inside one of the channel's own
        // callbacks the lock is already ours.
        std::lock_guard lock(channel->mutex());
        channel->release();
        channel->playback.state = BASS_ACTIVE_STOPPED;
    }
    if (auto m = mixerOf(channel->device)) m->remove(channel.get());
    UpdatePool::shared().remove(channel.get());
    waitChannelSyncsIdle(*channel);
    return true;
}

bool startPlaying(const std::shared_ptr<Channel>& channel, bool restart) {
    auto m = mixerOf(channel->device);
    if (!m) return fail(BASS_ERROR_INIT, false);
    {
        std::lock_guard lock(channel->mutex());
        auto& pb = channel->playback;
        if (pb.capacity == 0) {
            // The playback buffer, made once, before the mixing thread ever looks at it.
            pb.capacity = boundedFrames(std::max<int64_t>(256, int64_t(channel->freq) * Config::shared().bufferMs.load() / 1000),
                                        channel->chans, kMaxPlaybackSamples);
            pb.ring.assign(size_t(pb.capacity) * channel->chans, 0.0f);
            pb.addPositionMark(0, channel->position());
        }
        if (restart && !channel->setPosition(0)) return fail(BASS_ERROR_POSITION, false);
        DWORD state = pb.state.load();
        if (channel->ended() && !restart && (state == BASS_ACTIVE_STOPPED || activeState(*channel) == BASS_ACTIVE_STOPPED))
            return fail(BASS_ERROR_ENDED, false);
        if (state == BASS_ACTIVE_PLAYING && !restart) return true;
        if (state == BASS_ACTIVE_STOPPED) channel->flushPlayback();  // starts afresh from the decode position
        pb.endDeviceFrame = -1;
        pb.pausedPosition = -1;
        pb.deviceRate = m->rate();
        pb.state = BASS_ACTIVE_PLAYING;
    }
    if (!m->add(channel)) return fail(BASS_ERROR_NOCHAN, false);
    if (!m->fillsItself()) UpdatePool::shared().add(channel);
    return true;
}

bool stopPlaying(const std::shared_ptr<Channel>& channel, bool pause) {
    auto m = mixerOf(channel->device);
    if (!m) return fail(BASS_ERROR_INIT, false);
    {
        std::lock_guard lock(channel->mutex());
        auto& pb = channel->playback;
        if (pause && activeState(*channel) != BASS_ACTIVE_PLAYING && activeState(*channel) != BASS_ACTIVE_STALLED)
            return fail(BASS_ERROR_NOPLAY, false);
        m->remove(channel.get());
        DWORD was = pb.state.load();
        pb.state = pause ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_STOPPED;
        if (pb.capacity > 0 && was != BASS_ACTIVE_STOPPED) {
            // What reached the device is what was played; the rest waits in the buffer.
            int64_t played = pb.positionAt(std::max(pb.consumed.load(), pb.skipTo.load()));
            played = std::min(played, channel->position());
            if (pause) {
                pb.pausedPosition = played;
            } else {
                // A stop drops the buffer; playing again goes on from what was heard.
                pb.pausedPosition = -1;
                if (played != channel->position() && !(played == 0 && channel->position() > 0 && pb.consumed.load() == 0))
                    channel->setPosition(played);
                channel->flushPlayback();
            }
        }
    }
    UpdatePool::shared().remove(channel.get());
    if (!pause && (channel->flags & BASS_STREAM_AUTOFREE)) freeChannel(channel);
    return true;
}

DWORD activeState(Channel& channel) {
    auto& pb = channel.playback;
    DWORD state = pb.state.load();
    if (state != BASS_ACTIVE_PLAYING) return state;
    int64_t end = pb.endDeviceFrame.load(std::memory_order_acquire);
    if (end >= 0) {
        auto m = mixerOf(channel.device);
        if (!m || m->heardFrames() >= end) return BASS_ACTIVE_STOPPED;
    }
    // Stalled once what was buffered has run out; a kind that renders silence while it waits
    // for data (a mixer) is stalled at once.
    if (channel.sourceStalled() && (pb.written.load() == pb.consumed.load() || !pb.dry.load())) return BASS_ACTIVE_STALLED;
    return state;
}

int64_t heardPositionOf(Channel& channel) {
    auto m = mixerOf(channel.device);
    return m ? channel.heardPosition(m->heardFrames()) : channel.position();
}

void updateThreadsChanged() { UpdatePool::shared().threadsChanged(); }

}  // namespace kw::audio

using namespace kw::audio;

namespace {
// Teardowns handed to a thread of their own (a free from inside a mixing callback); an init
// waits for them, so that a device is never opened twice.
std::mutex& g_teardownMutex = *new std::mutex;
std::condition_variable& g_teardownDone = *new std::condition_variable;
int g_teardowns = 0;
}  // namespace

extern "C" BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
    return guarded(FALSE, [&]() -> BOOL {
        std::lock_guard lock(g_mutex);
        if (!info) return fail(BASS_ERROR_ILLPARAM);
        refreshDevicesLocked();
        if (device >= devices().size()) return fail(BASS_ERROR_DEVICE);
        const Device& d = devices()[device];
        info->name = d.name.c_str();
        info->driver = d.driver.c_str();
        info->flags = (d.enabled ? DWORD(BASS_DEVICE_ENABLED) : 0u) | (d.initialised ? DWORD(BASS_DEVICE_INIT) : 0u) |
                      (d.isDefault ? DWORD(BASS_DEVICE_DEFAULT) : 0u);
        return succeed(TRUE);
    });
}

extern "C" BOOL BASS_Init(int device, DWORD freq, DWORD flags, void*, void*) {
    return guarded(FALSE, [&]() -> BOOL {
        std::shared_ptr<DeviceMixer> mixer;
        if (!t_mixingThread) {
            std::unique_lock lock(g_teardownMutex);
            g_teardownDone.wait(lock, [] { return g_teardowns == 0; });
        }
        {
            std::lock_guard lock(g_mutex);
            refreshDevicesLocked();
            auto& list = devices();
            if (device == -1) {
                auto it = std::find_if(list.begin() + 1, list.end(), [](const Device& d) { return d.isDefault; });
                device = it == list.end() ? 0 : int(it - list.begin());
            }
            if (device < 0 || device >= int(list.size()) || !list[size_t(device)].enabled) return fail(BASS_ERROR_DEVICE);
            Device& d = list[size_t(device)];
            if (d.initialised) return fail(BASS_ERROR_ALREADY);
            DWORD rate = freq ? freq : 44100;
            // The mixing thread's block (10 ms) and the device buffer after it.
            uint32_t block = std::max<uint32_t>(64, rate / 100);
            int64_t buffer = int64_t(block) * kDeviceBufferBlocks;
            // "No sound" keeps time with a clock of its own (stereo); the others play through the
            // model, on as many speakers as the device has.
            std::unique_ptr<OutputSink> sink = device == 0 ? makeClockSink(rate, 2, buffer, fastClockRequested())
                                                           : openDeviceSink(d.deviceID, rate, 0, buffer);
            if (!sink) return fail(BASS_ERROR_DEVICE);
            d.freq = sink->rate();
            d.latencyMs = DWORD((buffer * 1000 + d.freq - 1) / d.freq);
            d.initialised = true;
            d.initFlags = flags;
            d.mixer = std::make_shared<DeviceMixer>(std::move(sink), std::max<uint32_t>(64, d.freq / 100));
            d.mixer->start();
            mixer = d.mixer;
            t_current = device;
            g_lastInitialised = device;
        }
        SyncThread::shared().attach(mixer);
        return succeed(TRUE);
    });
}

extern "C" BOOL BASS_Free(void) {
    return guarded(FALSE, [&]() -> BOOL {
        std::vector<std::shared_ptr<Channel>> owned;
        std::shared_ptr<DeviceMixer> mixer;
        {
            std::lock_guard lock(g_mutex);
            int device = currentLocked();
            if (device < 0 || !devices()[size_t(device)].initialised) return fail(BASS_ERROR_INIT);
            Device& d = devices()[size_t(device)];
            for (auto& w : d.channels)
                if (auto c = w.lock()) owned.push_back(std::move(c));
            d.channels.clear();
            d.initialised = false;
            mixer = d.mixer;
            if (g_lastInitialised == device) g_lastInitialised = -1;
        }
        auto teardown = [owned = std::move(owned), mixer = std::move(mixer)]() mutable {
            for (auto& c : owned) freeChannel(c);
            owned.clear();
            SyncThread::shared().detach(mixer.get());
            {
                std::lock_guard lock(g_mutex);
                for (auto& d : devices())
                    if (d.mixer == mixer) d.mixer.reset();
            }
            mixer.reset();  // joins the mixing thread
        };
        if (!t_mixingThread) {
            teardown();
            return succeed(TRUE);
        }
        // From a mix-time sync, a DSP or an effect: the mixing threads are waiting for this callback,
        // so the device is torn down by another thread once it has returned.
        {
            std::lock_guard lock(g_teardownMutex);
            g_teardowns++;
        }
        std::thread([teardown = std::move(teardown)]() mutable {
            teardown();
            std::lock_guard lock(g_teardownMutex);
            g_teardowns--;
            g_teardownDone.notify_all();
        }).detach();
        return succeed(TRUE);
    });
}

extern "C" BOOL BASS_SetDevice(DWORD device) {
    return guarded(FALSE, [&]() -> BOOL {
        std::lock_guard lock(g_mutex);
        if (device >= devices().size()) return fail(BASS_ERROR_DEVICE);
        if (!devices()[device].initialised) return fail(BASS_ERROR_INIT);
        t_current = int(device);
        return succeed(TRUE);
    });
}

extern "C" DWORD BASS_GetDevice(void) {
    return guarded(DWORD(-1), [&]() -> DWORD {
        std::lock_guard lock(g_mutex);
        int d = currentLocked();
        if (d < 0 || !devices()[size_t(d)].initialised) return fail(BASS_ERROR_INIT, DWORD(-1));
        return succeed(DWORD(d));
    });
}

extern "C" BOOL BASS_GetInfo(BASS_INFO* info) {
    return guarded(FALSE, [&]() -> BOOL {
        std::lock_guard lock(g_mutex);
        if (!info) return fail(BASS_ERROR_ILLPARAM);
        int d = currentLocked();
        if (d < 0 || !devices()[size_t(d)].initialised) return fail(BASS_ERROR_INIT);
        *info = BASS_INFO{};
        info->initflags = devices()[size_t(d)].initFlags;
        // The device's rate now: a nominal-rate change of the model's device reopens its output.
        const auto& mixer = devices()[size_t(d)].mixer;
        info->speakers = mixer ? mixer->channels() : 2;
        info->freq = mixer ? mixer->rate() : devices()[size_t(d)].freq;
        info->minrate = 8000;
        info->maxrate = 384000;
        // What lies after the playback buffers: the device buffer.
        info->latency = devices()[size_t(d)].latencyMs;
        return succeed(TRUE);
    });
}

static BOOL setDevicePaused(bool paused) {
    int d = currentInitialisedDevice();
    if (d < 0) return FALSE;
    if (auto m = mixerOf(d)) m->setPaused(paused);
    return succeed(TRUE);
}
extern "C" BOOL BASS_Start(void) { return guarded(FALSE, [] { return setDevicePaused(false); }); }
extern "C" BOOL BASS_Pause(void) { return guarded(FALSE, [] { return setDevicePaused(true); }); }
extern "C" BOOL BASS_Stop(void) { return guarded(FALSE, [] { return setDevicePaused(true); }); }
