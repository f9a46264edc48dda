// The library's output devices as it numbers them (0 is "no sound", then the device model's
// output devices in the model's order), which are initialised, and the current device of each
// thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/output/mixing_thread.h"

namespace kw::audio {

struct Device {
    std::string name, driver;  // driver: the model's UID
    uint32_t deviceID = 0;     // in the device model; 0 for "no sound"
    bool enabled = true, isDefault = false;
    bool initialised = false;
    DWORD freq = 44100;
    DWORD initFlags = 0;
    DWORD latencyMs = 0;
    std::vector<std::weak_ptr<Channel>> channels;
    std::shared_ptr<MixingThread> mixingThread;
};

// The list and the lock that guards it and the current devices below.
std::mutex& devicesMutex();
std::vector<Device>& devices();
// Brings the list up to date with the device model, in its order. Numbers stay with their
// devices: a new device is appended, one that went away stays listed as disabled.
void refreshDevicesLocked();
// A copy of the text that stays valid for the life of the process: device names and drivers
// are read by callers after the lock is released, when the list may have grown (moving its
// entries) or a device may have been renamed. Called with the lock held.
const char* lastingTextLocked(const std::string& text);

// The device last initialised, and each thread's own choice (BASS_SetDevice); -1 for none.
inline int g_lastInitialised = -1;
inline thread_local int t_current = -1;
// A thread's choice holds while that device is initialised. Threads are shared (a queue's
// pool thread runs jobs of every queue): one whose device was freed since (a switch to another
// device) uses the device initialised last, as a thread that never chose one does.
inline int currentLocked() {
    if (t_current >= 0 && t_current < int(devices().size()) && devices()[size_t(t_current)].initialised)
        return t_current;
    return g_lastInitialised;
}

std::shared_ptr<MixingThread> mixingThreadOf(int device);

}  // namespace kw::audio
