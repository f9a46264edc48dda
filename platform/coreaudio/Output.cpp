#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

#include "platform/coreaudio/AudioOutput.h"
#include "platform/coreaudio/internal/Hardware.h"
#include "platform/coreaudio/internal/Scripted.h"
#include "platform/coreaudio/internal/WavFile.h"

namespace kw::coreaudio {
namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A device whose buffer drains at the rate of the monotonic clock: the null device, and the
// file devices, which also keep what they are given. With the fast clock nothing waits. The
// buffer holds 100 ms, so that a writer held up briefly by a busy machine does not run it dry.
// A writer that finds it full sleeps until half of it has been played and then fills it again in
// one go: a player at rest wakes 20 times a second instead of once a block, and what is heard
// never lags what was written by more than before.
// On the fast clock the buffer is always full, as a writer keeps it in real time: what is heard
// lags what was written by as much, and a rendering keeps the timing of real time.
class ClockSink final : public Sink {
public:
    ClockSink(UInt32 rate, UInt32 channels, bool fast, std::unique_ptr<WavFile> file)
        : rate_(rate),
          channels_(channels),
          fast_(fast),
          file_(std::move(file)),
          period_(std::max<UInt32>(64, rate / 100)),
          capacity_(10 * period_) {}

    size_t write(const float* frames, size_t count, const std::atomic<bool>& interrupted) override {
        if (fast_) return keep(frames, count);
        size_t done = 0;
        while (done < count && !interrupted.load(std::memory_order_relaxed)) {
            int64_t now = nowNs();
            uint64_t written = written_.load(std::memory_order_relaxed);
            uint64_t played = playedAt(now, written);
            if (played >= written && written > 0) {
                // Ran dry: the device clock starts again from what was written.
                origin_.store(now - int64_t(written * 1e9 / rate_), std::memory_order_relaxed);
                played = written;
            }
            uint64_t buffered = written - played;
            uint64_t room = capacity_ - buffered;
            if (room == 0) {
                // Until half the buffer has played, a frame's length late rather than early, so
                // that one sleep does.
                uint64_t low = capacity_ / 2;
                waitFor(std::chrono::nanoseconds(int64_t(double(buffered - low + 1) * 1e9 / rate_)), interrupted);
                continue;
            }
            size_t n = size_t(std::min<uint64_t>(room, count - done));
            if (keep(frames + done * channels_, n) != n) break;
            done += n;
        }
        return done;
    }

    uint64_t bufferedFrames() const override {
        uint64_t written = written_.load(std::memory_order_relaxed);
        if (fast_) return std::min<uint64_t>(written - discarded_.load(std::memory_order_relaxed), capacity_);
        return written - playedAt(nowNs(), written);
    }

    void discard() override {
        uint64_t written = written_.load(std::memory_order_relaxed);
        discarded_.store(written, std::memory_order_relaxed);
        origin_.store(nowNs() - int64_t(written * 1e9 / rate_), std::memory_order_relaxed);
        wake();  // the emptied buffer is filled again at once, not when the writer's sleep ends
    }

    void wake() override {
        std::lock_guard lock(waitMutex_);
        ++wakes_;
        woken_.notify_all();
    }

    UInt32 periodFrames() const override { return period_; }
    bool failed() const override { return failed_; }
    bool unpaced() const override { return fast_; }

private:
    void waitFor(std::chrono::nanoseconds wait, const std::atomic<bool>& interrupted) {
        std::unique_lock lock(waitMutex_);
        const uint64_t wakes = wakes_;
        woken_.wait_for(lock, wait, [&] { return wakes_ != wakes || interrupted.load(std::memory_order_relaxed); });
    }

    size_t keep(const float* frames, size_t count) {
        if (written_.load(std::memory_order_relaxed) == 0) origin_.store(nowNs(), std::memory_order_relaxed);
        if (file_ && !file_->write(frames, count)) {
            failed_ = true;
            return 0;
        }
        written_.fetch_add(count, std::memory_order_relaxed);
        return count;
    }

    // Frames the clock has played by `now`, never more than were written.
    uint64_t playedAt(int64_t now, uint64_t written) const {
        if (written == 0) return 0;
        int64_t elapsed = now - origin_.load(std::memory_order_relaxed);
        if (elapsed <= 0) return 0;
        uint64_t played = uint64_t(double(elapsed) * rate_ / 1e9);
        return std::min(played, written);
    }

    const UInt32 rate_;
    const UInt32 channels_;
    const bool fast_;
    std::unique_ptr<WavFile> file_;
    const UInt32 period_;
    const UInt32 capacity_;
    std::atomic<uint64_t> written_{0};
    std::atomic<int64_t> origin_{0};      // the clock time at which frame 0 was heard
    std::atomic<uint64_t> discarded_{0};  // fast clock: frames written when the buffer was last dropped
    std::atomic<bool> failed_{false};
    std::mutex waitMutex_;  // only for the writer's sleep and what ends it early
    std::condition_variable woken_;
    uint64_t wakes_ = 0;
};

}  // namespace

std::unique_ptr<Sink> makeClockSink(UInt32 rate, UInt32 channels, bool fast, const std::string& path, bool append,
                                    OSStatus* status) {
    std::unique_ptr<WavFile> file;
    if (!path.empty()) {
        file = std::make_unique<WavFile>(path, rate, channels, append);
        if (!file->isOpen()) {
            *status = kAudioHardwareUnspecifiedError;
            return nullptr;
        }
    }
    return std::make_unique<ClockSink>(rate, channels, fast, std::move(file));
}

// The stream handed to the audio library. The sink is replaced only by the writing thread (when
// a new nominal rate is pending), under a small lock that readers of the latency also take.
class DeviceOutput final : public AudioOutputStream {
public:
    DeviceOutput(std::shared_ptr<Device> device, UInt32 rate, UInt32 channels, std::string path,
                 std::unique_ptr<Sink> sink)
        : device_(std::move(device)), channels_(channels), path_(std::move(path)), rate_(rate), sink_(std::move(sink)) {
        Hardware::shared().registerOutput(this);
    }
    ~DeviceOutput() override {
        Hardware::shared().unregisterOutput(this);
        std::lock_guard lock(sinkMutex_);
        sink_.reset();
    }

    UInt32 sampleRate() const override { return rate_.load(); }
    UInt32 channels() const override { return channels_; }
    uint64_t formatGeneration() const override { return generation_.load(); }
    UInt32 periodFrames() const override {
        std::lock_guard lock(sinkMutex_);
        return sink_ ? sink_->periodFrames() : 512;
    }

    size_t write(const float* frames, size_t count) override {
        if (interrupted_.load(std::memory_order_relaxed)) return 0;
        if (UInt32 pending = pendingRate_.exchange(0)) reopen(pending);
        if (!sink_ || failed_.load(std::memory_order_relaxed)) return 0;
        size_t done = sink_->write(frames, count, interrupted_);
        if (sink_->failed()) failed_ = true;
        written_.fetch_add(done, std::memory_order_relaxed);
        return done;
    }

    double latency() const override {
        std::lock_guard lock(sinkMutex_);
        return sink_ ? double(sink_->bufferedFrames()) / rate_.load() : 0.0;
    }
    uint64_t framesPlayed() const override {
        std::lock_guard lock(sinkMutex_);
        uint64_t written = written_.load(std::memory_order_relaxed);
        uint64_t buffered = sink_ ? sink_->bufferedFrames() : 0;
        return written - std::min(written, buffered);
    }
    void discard() override {
        std::lock_guard lock(sinkMutex_);
        if (sink_) sink_->discard();
    }
    void interrupt() override {
        interrupted_ = true;
        std::lock_guard lock(sinkMutex_);
        if (sink_) sink_->wake();
    }
    bool failed() const override { return failed_.load(); }
    bool unpaced() const override {
        std::lock_guard lock(sinkMutex_);
        return sink_ && sink_->unpaced();
    }

    AudioObjectID deviceID() const { return device_->id; }
    // A new nominal rate: the rate readers see changes now; the writer reopens at its next write.
    void changeRate(UInt32 rate) {
        if (rate == rate_.load()) return;
        rate_ = rate;
        pendingRate_ = rate;
        generation_.fetch_add(1);
    }
    void fail() {
        failed_ = true;
        interrupt();
    }

private:
    void reopen(UInt32 rate) {
        OSStatus status = noErr;
        std::unique_ptr<Sink> sink;
        {
            std::lock_guard lock(sinkMutex_);
            sink_.reset();  // closes the old file before the new one starts
        }
        // A WAV file holds one rate: the file starts anew at the new one.
        sink = device_->openSink(rate, channels_, path_, false, &status);
        std::lock_guard lock(sinkMutex_);
        sink_ = std::move(sink);
        if (!sink_) failed_ = true;
    }

    const std::shared_ptr<Device> device_;
    const UInt32 channels_;
    const std::string path_;
    std::atomic<UInt32> rate_;
    std::atomic<UInt32> pendingRate_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> failed_{false};
    mutable std::mutex sinkMutex_;
    std::unique_ptr<Sink> sink_;
};

void Hardware::registerOutput(DeviceOutput* output) {
    std::lock_guard lock(outputMutex_);
    outputs_.push_back(output);
}

void Hardware::unregisterOutput(DeviceOutput* output) {
    std::lock_guard lock(outputMutex_);
    outputs_.erase(std::remove(outputs_.begin(), outputs_.end(), output), outputs_.end());
}

void Hardware::reopenOutputs(AudioObjectID device, UInt32 rate) {
    std::lock_guard lock(outputMutex_);
    for (DeviceOutput* output : outputs_)
        if (output->deviceID() == device) output->changeRate(rate);
}

void Hardware::failOutputs(AudioObjectID device) {
    std::lock_guard lock(outputMutex_);
    for (DeviceOutput* output : outputs_)
        if (output->deviceID() == device) output->fail();
}

}  // namespace kw::coreaudio

using namespace kw::coreaudio;

std::vector<AudioOutputDeviceInfo> AudioOutputDevices() {
    Hardware& hardware = Hardware::shared();
    std::lock_guard lock(hardware.mutex);
    std::vector<AudioOutputDeviceInfo> list;
    pid_t self = getpid();
    for (auto& device : hardware.devices) {
        if (device->state.channels == 0) continue;
        AudioOutputDeviceInfo info;
        info.deviceID = device->id;
        info.name = device->state.name.value_or("");
        info.uid = device->state.uid;
        info.channels = device->state.channels;
        info.sampleRate = UInt32(device->state.rate);
        pid_t owner = hardware.hogOwner(*device);
        info.enabled = owner == -1 || owner == self;
        info.isDefault = device->id == hardware.defaultDevice;
        list.push_back(std::move(info));
    }
    return list;
}

std::unique_ptr<AudioOutputStream> AudioOutputOpen(AudioObjectID deviceID, UInt32 sampleRate, OSStatus* outStatus) {
    OSStatus ignored;
    OSStatus& status = outStatus ? *outStatus : ignored;
    status = noErr;
    Hardware& hardware = Hardware::shared();
    std::shared_ptr<Device> device;
    UInt32 rate, channels;
    std::string path;
    bool append = false;
    PropertyChanges changes;
    {
        std::lock_guard lock(hardware.mutex);
        device = hardware.find(deviceID);
        if (!device || device->state.channels == 0) {
            status = kAudioHardwareBadDeviceError;
            return nullptr;
        }
        pid_t owner = hardware.hogOwner(*device);
        if (owner != -1 && owner != getpid()) {
            status = kAudioDevicePermissionsError;
            return nullptr;
        }
        const auto& rates = device->state.rates;
        if (sampleRate != 0 && Float64(sampleRate) != device->state.rate &&
            std::find(rates.begin(), rates.end(), Float64(sampleRate)) != rates.end()) {
            ScriptedDevice after = device->state;
            after.rate = sampleRate;
            describeChanges(*device, device->state, after, changes);
            device->state = std::move(after);
        }
        rate = UInt32(device->state.rate);
        channels = device->state.channels;
        if (device->kind == DeviceKind::file) {
            path = hardware.fileOutputPath;
            append = hardware.fileOutputStarted;
            hardware.fileOutputStarted = true;
        } else if (device->kind == DeviceKind::scripted && !device->state.output.empty()) {
            path = device->state.output;
            append = device->outputStarted;
            device->outputStarted = true;
        }
    }
    if (!changes.empty()) {
        hardware.reopenOutputs(deviceID, rate);
        fire(hardware, changes);
    }
    std::unique_ptr<Sink> sink = device->openSink(rate, channels, path, append, &status);
    if (!sink) {
        if (status == noErr) status = kAudioHardwareUnspecifiedError;
        return nullptr;
    }
    return std::make_unique<DeviceOutput>(device, rate, channels, path, std::move(sink));
}
