// Devices and their mixing threads, and the sync thread that fires what is heard.
//
// Each initialised device has one mixing thread: every update period it renders the playing
// channels of the device (under each channel's lock), applies volume and pan, adds them up
// and writes the block to the device's output, which blocks at the pace of its clock. The
// output's buffer (the buffer option) is what lies between decoding and hearing: positions,
// states and the syncs that are not mix-time follow the device frame that is heard now.
#include "platform/audio/device.h"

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

constexpr uint32_t kDeviceChannels = 2;
constexpr size_t kMaxPlaying = 256;
constexpr size_t kMaxSourceChannels = 8;
constexpr double kMaxRatio = 8.0;

// Syncs waiting to be heard, in the order the mixer met them. A fixed ring: the mixing thread
// never allocates; when it is full the oldest call is dropped.
class DeferredQueue final : public SyncDeferral {
public:
    struct Entry {
        std::shared_ptr<Sync> sync;
        DWORD channel = 0, data = 0;
        int64_t heardAt = 0;
    };

    void defer(const std::shared_ptr<Sync>& sync, DWORD channel, DWORD data, int64_t heardAt) override {
        std::lock_guard lock(mutex_);
        if (count_ == kSize) pop();
        entries_[(head_ + count_) % kSize] = Entry{sync, channel, data, heardAt};
        count_++;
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

class DeviceMixer {
public:
    DeviceMixer(std::unique_ptr<OutputSink> sink, uint32_t periodFrames)
        : sink_(std::move(sink)), period_(periodFrames) {
        playing_.reserve(kMaxPlaying);
        snapshot_.reserve(kMaxPlaying);
        mix_.resize(size_t(period_) * kDeviceChannels);
        source_.resize((size_t(period_) + size_t(double(period_) * kMaxRatio + 4)) * kMaxSourceChannels);
        thread_ = std::thread([this] { run(); });
    }

    ~DeviceMixer() {
        stop_ = true;
        sink_->interrupt();
        thread_.join();
    }

    uint32_t rate() const { return sink_->rate(); }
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
                    if (!mixChannel(*c)) remove(c.get());
                    silent = false;
                }
                snapshot_.clear();
            }
            if (sink_->write(mix_.data(), period_, silent) != period_) break;
            // An unpaced (virtual) clock would spin on silence: rest a little between blocks.
            if (silent && fast_) std::this_thread::sleep_for(std::chrono::microseconds(500));
            written_ += period_;
        }
    }

    // Renders one period of a channel into the mix; false when it has nothing more to play.
    bool mixChannel(Channel& c) {
        std::lock_guard lock(c.mutex());
        auto& pb = c.playback;
        if (c.freed() || pb.state.load() != BASS_ACTIVE_PLAYING || c.chans > kMaxSourceChannels) return false;
        float freq = float(c.freq);
        c.getAttribute(BASS_ATTRIB_FREQ, &freq);
        double ratio = std::clamp(double(freq) / rate(), 1.0 / kMaxRatio, kMaxRatio);
        float pan0 = 0, pan1 = 0;
        c.getAttribute(BASS_ATTRIB_PAN, &pan0);
        float gain0 = c.gain();
        int64_t device = written_.load();
        pb.deferral = &deferred_;
        pb.blockDeviceFrame = device;
        pb.blockPosition = c.position();
        pb.ratio = ratio;
        pb.marks[pb.markNext] = {device, c.position(), ratio};
        pb.markNext = (pb.markNext + 1) % Channel::Playback::kMarks;
        uint32_t chans = std::min<uint32_t>(c.chans, kMaxSourceChannels);
        size_t produced = render(c, ratio);
        pb.deferral = nullptr;
        float gain1 = c.gain();
        c.getAttribute(BASS_ATTRIB_PAN, &pan1);
        // Volume and pan ramp across the block, so that slides are smooth.
        const float* src = source_.data();
        for (size_t i = 0; i < produced; i++) {
            float t = float(i) / float(period_);
            float g = gain0 + (gain1 - gain0) * t, pan = pan0 + (pan1 - pan0) * t;
            float left = g * (pan > 0 ? 1 - pan : 1), right = g * (pan < 0 ? 1 + pan : 1);
            const float* in = src + i * c.chans;
            float l, r;
            if (c.chans == 1) {
                l = r = in[0];
            } else {
                l = in[0], r = in[1];
                for (uint32_t k = 2; k < chans; k++) (k % 2 ? r : l) += in[k] * 0.5f;  // fold the rest down
            }
            mix_[2 * i] += l * left;
            mix_[2 * i + 1] += r * right;
        }
        if (produced < period_) {
            if (c.sourceStalled()) return true;  // a stream waiting for data plays silence meanwhile
            pb.endDeviceFrame = device + int64_t(produced);
            return false;
        }
        return true;
    }

    // Fills source_ with period_ device frames of the channel (interleaved in its own layout);
    // fewer only where the channel ends.
    size_t render(Channel& c, double ratio) {
        auto& pb = c.playback;
        if (ratio == 1.0 && pb.carried == 0) return c.render(source_.data(), period_);
        // Linear interpolation between the source frames around each output instant; the frames
        // the next block still needs are carried over.
        const size_t ch = c.chans;
        float* out = source_.data();
        float* in = source_.data() + size_t(period_) * kMaxSourceChannels;
        size_t have = size_t(pb.carried);
        std::copy(pb.last, pb.last + have * ch, in);
        size_t need = size_t(std::floor(pb.phase + double(period_ - 1) * ratio)) + 2;
        size_t got = have + (need > have ? c.render(in + have * ch, need - have) : 0);
        size_t produced = 0;
        double pos = pb.phase;
        while (produced < period_) {
            size_t i = size_t(pos);
            if (i + 1 >= got) break;
            float f = float(pos - double(i));
            for (size_t k = 0; k < ch; k++)
                out[produced * ch + k] = in[i * ch + k] * (1 - f) + in[(i + 1) * ch + k] * f;
            produced++;
            pos += ratio;
        }
        size_t origin = std::min(size_t(pos), got);
        pb.carried = int(got - origin);
        std::copy(in + origin * ch, in + got * ch, pb.last);
        pb.phase = pos - double(origin);
        return produced;
    }

    std::unique_ptr<OutputSink> sink_;
    uint32_t period_;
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
                    runDeferredSync(e.sync, e.channel, e.data);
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
    waitChannelSyncsIdle(*channel);
    return true;
}

bool startPlaying(const std::shared_ptr<Channel>& channel, bool restart) {
    auto m = mixerOf(channel->device);
    if (!m) return fail(BASS_ERROR_INIT, false);
    {
        std::lock_guard lock(channel->mutex());
        auto& pb = channel->playback;
        if (restart && !channel->setPosition(0)) return fail(BASS_ERROR_POSITION, false);
        if (restart || channel->ended()) {
            for (auto& mark : pb.marks) mark.deviceFrame = -1;
            pb.carried = 0;
            pb.phase = 0;
        }
        if (channel->ended() && !restart) return fail(BASS_ERROR_ENDED, false);
        pb.endDeviceFrame = -1;
        pb.pausedPosition = -1;
        // The heard position stays where it is until the new data reaches the ear.
        pb.marks[pb.markNext] = {m->writtenFrames(), channel->position(), 0.0};
        pb.markNext = (pb.markNext + 1) % Channel::Playback::kMarks;
        pb.state = BASS_ACTIVE_PLAYING;
    }
    if (!m->add(channel)) return fail(BASS_ERROR_NOCHAN, false);
    return true;
}

bool stopPlaying(const std::shared_ptr<Channel>& channel, bool pause) {
    auto m = mixerOf(channel->device);
    if (!m) return fail(BASS_ERROR_INIT, false);
    m->remove(channel.get());
    std::lock_guard lock(channel->mutex());
    auto& pb = channel->playback;
    if (pause && pb.state.load() != BASS_ACTIVE_PLAYING) return fail(BASS_ERROR_NOPLAY, false);
    pb.pausedPosition = pause ? channel->heardPosition(m->heardFrames()) : -1;
    pb.state = pause ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_STOPPED;
    return true;
}

DWORD activeState(Channel& channel) {
    auto& pb = channel.playback;
    DWORD state = pb.state.load();
    if (state == BASS_ACTIVE_PLAYING && channel.sourceStalled()) return BASS_ACTIVE_STALLED;
    if (state == BASS_ACTIVE_PLAYING && pb.endDeviceFrame >= 0) {
        auto m = mixerOf(channel.device);
        if (!m || m->heardFrames() >= pb.endDeviceFrame) return BASS_ACTIVE_STOPPED;
    }
    return state;
}

int64_t heardPositionOf(Channel& channel) {
    auto m = mixerOf(channel.device);
    return m ? channel.heardPosition(m->heardFrames()) : channel.position();
}

}  // namespace kw::audio

using namespace kw::audio;

extern "C" BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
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
}

extern "C" BOOL BASS_Init(int device, DWORD freq, DWORD flags, void*, void*) {
    std::shared_ptr<DeviceMixer> mixer;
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
        Config& c = Config::shared();
        DWORD rate = freq ? freq : 44100;
        int64_t buffer = int64_t(rate) * c.bufferMs.load() / 1000;
        // "No sound" keeps time with a clock of its own; the others play through the model.
        std::unique_ptr<OutputSink> sink = device == 0 ? makeClockSink(rate, kDeviceChannels, buffer, fastClockRequested())
                                                       : openDeviceSink(d.deviceID, rate, kDeviceChannels, buffer);
        if (!sink) return fail(BASS_ERROR_DEVICE);
        d.freq = sink->rate();
        uint32_t period = std::max<uint32_t>(1, d.freq * std::max<uint32_t>(c.updatePeriodMs.load(), 5) / 1000);
        d.initialised = true;
        d.initFlags = flags;
        d.mixer = std::make_shared<DeviceMixer>(std::move(sink), period);
        mixer = d.mixer;
        t_current = device;
        g_lastInitialised = device;
    }
    SyncThread::shared().attach(mixer);
    return succeed(TRUE);
}

extern "C" BOOL BASS_Free(void) {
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
    for (auto& c : owned) freeChannel(c);
    SyncThread::shared().detach(mixer.get());
    {
        std::lock_guard lock(g_mutex);
        for (auto& d : devices())
            if (d.mixer == mixer) d.mixer.reset();
    }
    mixer.reset();  // joins the mixing thread
    return succeed(TRUE);
}

extern "C" BOOL BASS_SetDevice(DWORD device) {
    std::lock_guard lock(g_mutex);
    if (device >= devices().size()) return fail(BASS_ERROR_DEVICE);
    if (!devices()[device].initialised) return fail(BASS_ERROR_INIT);
    t_current = int(device);
    return succeed(TRUE);
}

extern "C" DWORD BASS_GetDevice(void) {
    std::lock_guard lock(g_mutex);
    int d = currentLocked();
    if (d < 0 || !devices()[size_t(d)].initialised) return fail(BASS_ERROR_INIT, DWORD(-1));
    return succeed(DWORD(d));
}

extern "C" BOOL BASS_GetInfo(BASS_INFO* info) {
    std::lock_guard lock(g_mutex);
    if (!info) return fail(BASS_ERROR_ILLPARAM);
    int d = currentLocked();
    if (d < 0 || !devices()[size_t(d)].initialised) return fail(BASS_ERROR_INIT);
    *info = BASS_INFO{};
    info->initflags = devices()[size_t(d)].initFlags;
    info->speakers = kDeviceChannels;
    // The device's rate now: a nominal-rate change of the model's device reopens its output.
    const auto& mixer = devices()[size_t(d)].mixer;
    info->freq = mixer ? mixer->rate() : devices()[size_t(d)].freq;
    info->minrate = 8000;
    info->maxrate = 384000;
    info->latency = Config::shared().bufferMs.load();
    return succeed(TRUE);
}

static BOOL setDevicePaused(bool paused) {
    int d = currentInitialisedDevice();
    if (d < 0) return FALSE;
    if (auto m = mixerOf(d)) m->setPaused(paused);
    return succeed(TRUE);
}
extern "C" BOOL BASS_Start(void) { return setDevicePaused(false); }
extern "C" BOOL BASS_Pause(void) { return setDevicePaused(true); }
extern "C" BOOL BASS_Stop(void) { return setDevicePaused(true); }
