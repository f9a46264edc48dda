#include "platform/audio/output/device_list.h"

#include <algorithm>
#include <set>

#include "platform/audio/core/errors.h"
#include "platform/audio/output/device.h"
#include "platform/coreaudio/AudioOutput.h"

namespace kw::audio {

std::mutex& devicesMutex() {
    static std::mutex* m = new std::mutex;  // used for the life of the process
    return *m;
}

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

const char* lastingTextLocked(const std::string& text) {
    // A few names per device ever seen: kept, never freed. Set nodes never move.
    static auto* texts = new std::set<std::string>;
    return texts->insert(text).first->c_str();
}

std::shared_ptr<MixingThread> mixingThreadOf(int device) {
    std::lock_guard lock(devicesMutex());
    if (device < 0 || device >= int(devices().size())) return nullptr;
    return devices()[size_t(device)].mixingThread;
}

int currentInitialisedDevice() {
    std::lock_guard lock(devicesMutex());
    int d = currentLocked();
    if (d < 0 || d >= int(devices().size()) || !devices()[size_t(d)].initialised) {
        setError(BASS_ERROR_INIT);
        return -1;
    }
    return d;
}

DWORD deviceRate(int device) {
    std::lock_guard lock(devicesMutex());
    return device >= 0 && device < int(devices().size()) ? devices()[size_t(device)].freq : 44100;
}

void attachToDevice(const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(devicesMutex());
    auto& list = devices()[size_t(channel->device)].channels;
    std::erase_if(list, [](const auto& w) { return w.expired(); });
    list.push_back(channel);
}

}  // namespace kw::audio
