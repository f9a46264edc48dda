// The device calls: listing, initialising, freeing, choosing, describing and pausing devices.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio/core/errors.h"
#include "platform/audio/mix/sync_thread.h"
#include "platform/audio/net/download.h"
#include "platform/audio/output/device.h"
#include "platform/audio/output/device_list.h"
#include "platform/audio/output/update_threads.h"
#include "platform/coreaudio/AudioOutput.h"

using namespace kw::audio;

namespace {
// The device model's null output, which "no sound" plays to.
AudioObjectID nullOutputID() {
    for (const AudioOutputDeviceInfo& info : AudioOutputDevices())
        if (info.uid == "kwaudio:null") return info.deviceID;
    return kAudioObjectUnknown;
}

// Teardowns handed to a thread of their own (a free from inside a mixing callback); an init
// waits for them, so that a device is never opened twice.
std::mutex& g_teardownMutex = *new std::mutex;
std::condition_variable& g_teardownDone = *new std::condition_variable;
int g_teardowns = 0;
}  // namespace

extern "C" BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
    return guarded(FALSE, [&]() -> BOOL {
        std::lock_guard lock(devicesMutex());
        if (!info) return fail(BASS_ERROR_ILLPARAM);
        refreshDevicesLocked();
        if (device >= devices().size()) return fail(BASS_ERROR_DEVICE);
        const Device& d = devices()[device];
        info->name = lastingTextLocked(d.name);
        info->driver = lastingTextLocked(d.driver);
        info->flags = (d.enabled ? DWORD(BASS_DEVICE_ENABLED) : 0u) | (d.initialised ? DWORD(BASS_DEVICE_INIT) : 0u) |
                      (d.isDefault ? DWORD(BASS_DEVICE_DEFAULT) : 0u);
        return succeed(TRUE);
    });
}

extern "C" BOOL BASS_Init(int device, DWORD freq, DWORD flags, void*, void*) {
    return guarded(FALSE, [&]() -> BOOL {
        std::shared_ptr<MixingThread> mixing;
        if (!t_mixingThread) {
            std::unique_lock lock(g_teardownMutex);
            g_teardownDone.wait(lock, [] { return g_teardowns == 0; });
        }
        {
            std::lock_guard lock(devicesMutex());
            refreshDevicesLocked();
            auto& list = devices();
            if (device == -1) {
                auto it = std::find_if(list.begin() + 1, list.end(), [](const Device& d) { return d.isDefault; });
                device = it == list.end() ? 0 : int(it - list.begin());
            }
            if (device < 0 || device >= int(list.size()) || !list[size_t(device)].enabled)
                return fail(BASS_ERROR_DEVICE);
            Device& d = list[size_t(device)];
            if (d.initialised) return fail(BASS_ERROR_ALREADY);
            DWORD rate = freq ? freq : 44100;
            // The mixing thread's block (10 ms) and the device buffer after it.
            uint32_t block = std::max<uint32_t>(64, rate / 100);
            int64_t buffer = int64_t(block) * kDeviceBufferBlocks;
            // Every device plays through the model, on as many speakers as it has; "no sound" through
            // the model's null output, in stereo.
            std::unique_ptr<OutputSink> sink = device == 0 ? openDeviceSink(nullOutputID(), rate, 2, buffer)
                                                           : openDeviceSink(d.deviceID, rate, 0, buffer);
            if (!sink) return fail(BASS_ERROR_DEVICE);
            d.freq = sink->rate();
            d.latencyMs = DWORD((buffer * 1000 + d.freq - 1) / d.freq);
            d.initialised = true;
            d.initFlags = flags;
            d.mixingThread = std::make_shared<MixingThread>(std::move(sink), std::max<uint32_t>(64, d.freq / 100));
            d.mixingThread->start();
            mixing = d.mixingThread;
            t_current = device;
            g_lastInitialised = device;
        }
        SyncThread::shared().attach(mixing);
        return succeed(TRUE);
    });
}

extern "C" BOOL BASS_Free(void) {
    return guarded(FALSE, [&]() -> BOOL {
        std::vector<std::shared_ptr<Channel>> owned;
        std::shared_ptr<MixingThread> mixing;
        int device;
        {
            std::lock_guard lock(devicesMutex());
            device = currentLocked();
            if (device < 0 || !devices()[size_t(device)].initialised) return fail(BASS_ERROR_INIT);
            Device& d = devices()[size_t(device)];
            for (auto& w : d.channels)
                if (auto c = w.lock()) owned.push_back(std::move(c));
            d.channels.clear();
            d.initialised = false;
            mixing = d.mixingThread;
            if (g_lastInitialised == device) g_lastInitialised = -1;
        }
        auto teardown = [owned = std::move(owned), mixing = std::move(mixing), device]() mutable {
            for (auto& c : owned) freeChannel(c);
            owned.clear();
            // Streams of the device still opening end too, their transfers with them.
            net::Download::stopAll(device);
            SyncThread::shared().detach(mixing.get());
            {
                std::lock_guard lock(devicesMutex());
                for (auto& d : devices())
                    if (d.mixingThread == mixing) d.mixingThread.reset();
            }
            mixing.reset();  // joins the mixing thread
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
        std::lock_guard lock(devicesMutex());
        if (device >= devices().size()) return fail(BASS_ERROR_DEVICE);
        if (!devices()[device].initialised) return fail(BASS_ERROR_INIT);
        t_current = int(device);
        return succeed(TRUE);
    });
}

extern "C" DWORD BASS_GetDevice(void) {
    return guarded(DWORD(-1), [&]() -> DWORD {
        std::lock_guard lock(devicesMutex());
        int d = currentLocked();
        if (d < 0 || !devices()[size_t(d)].initialised) return fail(BASS_ERROR_INIT, DWORD(-1));
        return succeed(DWORD(d));
    });
}

extern "C" BOOL BASS_GetInfo(BASS_INFO* info) {
    return guarded(FALSE, [&]() -> BOOL {
        std::lock_guard lock(devicesMutex());
        if (!info) return fail(BASS_ERROR_ILLPARAM);
        int d = currentLocked();
        if (d < 0 || !devices()[size_t(d)].initialised) return fail(BASS_ERROR_INIT);
        *info = BASS_INFO{};
        info->initflags = devices()[size_t(d)].initFlags;
        // The device's rate now: a nominal-rate change of the model's device reopens its output.
        const auto& mixing = devices()[size_t(d)].mixingThread;
        info->speakers = mixing ? mixing->channels() : 2;
        info->freq = mixing ? mixing->rate() : devices()[size_t(d)].freq;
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
    if (auto m = mixingThreadOf(d)) m->setPaused(paused);
    return succeed(TRUE);
}
extern "C" BOOL BASS_Start(void) {
    return guarded(FALSE, [] { return setDevicePaused(false); });
}
extern "C" BOOL BASS_Pause(void) {
    return guarded(FALSE, [] { return setDevicePaused(true); });
}
extern "C" BOOL BASS_Stop(void) {
    return guarded(FALSE, [] { return setDevicePaused(true); });
}
