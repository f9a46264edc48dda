#include "platform/audio/device.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/channel.h"
#include "platform/audio/errors.h"

namespace kw::audio {

namespace {

struct Device {
    std::string name, driver;
    bool initialised = false;
    DWORD freq = 44100;
    DWORD initFlags = 0;
    std::vector<std::weak_ptr<Channel>> channels;
};

std::mutex g_mutex;
std::vector<Device>& devices() {
    static std::vector<Device>* list = [] {
        auto* l = new std::vector<Device>;
        l->push_back(Device{"No sound", "", false, 44100, 0, {}});
        return l;
    }();
    return *list;
}
int g_lastInitialised = -1;
thread_local int t_current = -1;

int currentLocked() { return t_current >= 0 ? t_current : g_lastInitialised; }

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
    // Waits for a render or callback running on another thread; from inside one of the
    // channel's own callbacks the lock is already ours.
    std::lock_guard lock(channel->mutex());
    channel->release();
    return true;
}

}  // namespace kw::audio

using namespace kw::audio;

extern "C" BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
    std::lock_guard lock(g_mutex);
    if (!info) return fail(BASS_ERROR_ILLPARAM);
    if (device >= devices().size()) return fail(BASS_ERROR_DEVICE);
    const Device& d = devices()[device];
    info->name = d.name.c_str();
    info->driver = d.driver.c_str();
    info->flags = DWORD(BASS_DEVICE_ENABLED) | (d.initialised ? DWORD(BASS_DEVICE_INIT) : 0u);
    return succeed(TRUE);
}

extern "C" BOOL BASS_Init(int device, DWORD freq, DWORD flags, void*, void*) {
    std::lock_guard lock(g_mutex);
    if (device == -1) device = devices().size() > 1 ? 1 : 0;  // the default device
    if (device < 0 || device >= int(devices().size())) return fail(BASS_ERROR_DEVICE);
    Device& d = devices()[size_t(device)];
    if (d.initialised) return fail(BASS_ERROR_ALREADY);
    d.initialised = true;
    d.freq = freq ? freq : 44100;
    d.initFlags = flags;
    t_current = device;
    g_lastInitialised = device;
    return succeed(TRUE);
}

extern "C" BOOL BASS_Free(void) {
    std::vector<std::shared_ptr<Channel>> owned;
    {
        std::lock_guard lock(g_mutex);
        int device = currentLocked();
        if (device < 0 || !devices()[size_t(device)].initialised) return fail(BASS_ERROR_INIT);
        Device& d = devices()[size_t(device)];
        for (auto& w : d.channels)
            if (auto c = w.lock()) owned.push_back(std::move(c));
        d.channels.clear();
        d.initialised = false;
        if (g_lastInitialised == device) g_lastInitialised = -1;
    }
    for (auto& c : owned) freeChannel(c);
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
    info->speakers = 2;
    info->freq = devices()[size_t(d)].freq;
    info->minrate = 8000;
    info->maxrate = 384000;
    return succeed(TRUE);
}

static BOOL needInit() { return currentInitialisedDevice() >= 0 ? succeed(TRUE) : FALSE; }
extern "C" BOOL BASS_Start(void) { return needInit(); }
extern "C" BOOL BASS_Pause(void) { return needInit(); }
extern "C" BOOL BASS_Stop(void) { return needInit(); }
