#include "platform/audio/output/update_threads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/core/config.h"
#include "platform/audio/output/device.h"
#include "platform/audio/output/mixing_thread.h"

namespace kw::audio {

namespace {

// Wakes the update threads before their period is up: a ring has room, or a channel started
// or was flushed. Never destroyed: the update threads wait on it for the life of the process.
std::mutex& g_fillMutex = *new std::mutex;
std::condition_variable& g_wanted = *new std::condition_variable;
std::atomic<uint64_t> g_wantedCount{0};
// Update threads between their look at the count and the end of their wait. A wake-up told
// without the mutex could fall between a thread's look and the start of its wait and be lost
// (the thread would sleep its whole period while a buffer runs dry): while one waits, the
// wake-up goes through the mutex. While none does it costs an atomic read, and the mutex is
// only ever held for a moment, so that the mixing thread may call it.
std::atomic<int> g_waiting{0};

}  // namespace

void wakeUpdate() {
    g_wantedCount.fetch_add(1);
    if (g_waiting.load() == 0) return;
    std::lock_guard lock(g_fillMutex);
    g_wanted.notify_all();
}

namespace {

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
    if (pb.activeIn.load() == double(in) && pb.activeOut.load() == out && pb.activeQuality.load() == int(quality))
        return;
    if (auto r = Resampler::create(c.chans, in, out, int(quality))) pb.nextResampler.store(r.release());
}

}  // namespace

void fillChannel(Channel& c, const std::atomic<bool>* stop) {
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
    if (c.freed() || pb.state.load() != BASS_ACTIVE_PLAYING || pb.ended.load() || !pb.ring.allocated()) return;
    int64_t w = pb.ring.written();
    int64_t room = pb.ring.room();
    if (room <= 0) return;
    prepareResampler(c);
    uint64_t generation = pb.generation.load(std::memory_order_relaxed);
    pb.collecting = true;
    while (room > 0) {
        size_t run = 0;
        float* space = pb.ring.spaceAt(w, room, &run);
        pb.renderIndex = w;
        pb.renderPosition = c.position();
        size_t got = c.render(space, run);
        if (c.freed() || pb.generation.load(std::memory_order_relaxed) != generation)
            break;  // freed or flushed from a callback
        w += int64_t(got);
        pb.ring.commit(w);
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

namespace {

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
            bool unfilled = false;
            for (auto& c : snapshot) {
                // One update thread per channel at a time; the others go on to the next.
                if (c->playback.filling.exchange(true, std::memory_order_acquire)) continue;
                fillChannel(*c);
                c->playback.filling.store(false, std::memory_order_release);
                unfilled = unfilled || ranDry(*c);
            }
            snapshot.clear();
            // A buffer left short (a stream that ran dry) is looked at again each period.
            // Full ones wait for the mixing thread, which wakes this one once a buffer is half
            // empty, or for a channel that starts or is flushed: a player at rest is not polled.
            uint32_t period = std::max<uint32_t>(Config::shared().updatePeriodMs.load(), 5);
            auto wait = unfilled ? std::chrono::milliseconds(period) : kRestingPass;
            g_waiting.fetch_add(1);
            {
                std::unique_lock lock(g_fillMutex);
                g_wanted.wait_for(lock, wait, [&] { return g_wantedCount.load() != seen; });
            }
            g_waiting.fetch_sub(1);
        }
    }

    // Its source gave less than the buffer had room for, and more may come (a network stream).
    static bool ranDry(Channel& c) {
        auto& pb = c.playback;
        return !c.freed() && pb.state.load() == BASS_ACTIVE_PLAYING && !pb.ended.load() && pb.dry.load();
    }

    // How long a pass that left every buffer full rests when nothing wakes it; only a safety
    // net, as every change that needs a pass wakes the threads.
    static constexpr std::chrono::seconds kRestingPass{1};

    std::mutex mutex_;
    std::vector<std::shared_ptr<Channel>> channels_;
    bool alive_[16] = {};
};

}  // namespace

void keepFilled(const std::shared_ptr<Channel>& channel) { UpdatePool::shared().add(channel); }
void stopFilling(const Channel* channel) { UpdatePool::shared().remove(channel); }
void updateThreadsChanged() { UpdatePool::shared().threadsChanged(); }

}  // namespace kw::audio
