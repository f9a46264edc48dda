// Scripted devices: devices described by a JSON file named by KWAUDIO_DEVICES (read when the
// model starts) or made by tests through the calls below. Every change fires the listeners of
// the properties it changes, exactly as a change of real hardware does.
//
// The JSON file:
//   { "devices": [ { "name": "Desk", "uid": "desk", "channels": 2,
//                    "layout": { "tag": "Quadraphonic" } | { "labels": [1, 2] },
//                    "rates": [44100, 48000], "rate": 44100, "transport": "airp",
//                    "jack": true, "dataSources": [ { "id": 1, "name": "Kitchen" } ], "dataSource": 1,
//                    "volume": 0.5, "channelVolumes": [0.5, 0.5], "preferredStereo": [1, 2],
//                    "hogOwner": -1, "output": "/path/to/file.wav" } ],
//     "default": "desk" }
// Every key but "name" may be left out ("uid" defaults to "scripted:" + name).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreaudio/CoreAudioTypes.h"
#include "platform/dispatch/dispatch.h"

struct ScriptedDataSource {
    UInt32 id = 0;
    std::optional<std::string> name;  // none: the device gives no name for it
    bool operator==(const ScriptedDataSource&) const = default;
};

struct ScriptedChannelLayout {
    AudioChannelLayoutTag tag = kAudioChannelLayoutTag_UseChannelDescriptions;
    AudioChannelBitmap bitmap = 0;
    std::vector<AudioChannelLabel> labels;  // the descriptions, when tag is 0
    bool operator==(const ScriptedChannelLayout&) const = default;
};

struct ScriptedDevice {
    std::optional<std::string> name;  // none: the device has no 'lnam'
    std::string uid;
    UInt32 transportType = kAudioDeviceTransportTypeVirtual;
    UInt32 channels = 2;  // 0: no output stream
    std::optional<ScriptedChannelLayout> layout =
        ScriptedChannelLayout{0, 0, {kAudioChannelLabel_Left, kAudioChannelLabel_Right}};
    std::vector<Float64> rates = {44100, 48000};
    Float64 rate = 44100;
    std::optional<bool> jack;  // none: no jack property
    std::vector<ScriptedDataSource> dataSources;
    UInt32 dataSource = 0;
    std::optional<Float32> volume = 1.0f;  // master volume; none: no master control
    std::vector<Float32> channelVolumes;   // per-channel controls (element = channel number)
    std::optional<std::pair<UInt32, UInt32>> preferredStereo = std::pair<UInt32, UInt32>{1, 2};
    // A process that holds the device exclusively, as if it had taken it; -1: the hog state is
    // the real one (lock files shared between processes).
    SInt32 hogOwner = -1;
    std::string output;  // a WAV file that receives what the device plays; empty: nowhere
    bool operator==(const ScriptedDevice&) const = default;
};

// Adds a device at the end of the device list; fires 'dev#'. Its id (never reused), or
// kAudioObjectUnknown when the description is unusable (no name and no uid, a uid in use).
AudioObjectID KWScriptedDeviceAdd(const ScriptedDevice& device);
// Changes a scripted device: `change` edits a copy of its description; every property whose
// value differs afterwards fires its listeners (once). False for an unknown id.
bool KWScriptedDeviceChange(AudioObjectID device, const std::function<void(ScriptedDevice&)>& change);
// The current description of a scripted device.
std::optional<ScriptedDevice> KWScriptedDeviceGet(AudioObjectID device);
// Removes a scripted device; fires 'dev#' (and 'dOut' when it was the default). Open streams
// on it fail.
bool KWScriptedDeviceRemove(AudioObjectID device);
// Loads devices from JSON text of the form above. Returns the ids added, or an error text.
std::vector<AudioObjectID> KWScriptedDevicesLoad(const std::string& json, std::string* error = nullptr);
// Makes a device the system default (as a user would in the system settings); fires 'dOut'.
bool KWScriptedSetDefaultDevice(AudioObjectID device);
// Points the "File Output" device at another path (the next open starts a new file there).
void KWScriptedSetFileOutputPath(const std::string& path);
// The device with this uid, or kAudioObjectUnknown.
AudioObjectID KWAudioDeviceWithUID(const std::string& uid);
// How many listener blocks are registered for exactly this object, address and queue (null:
// any queue), so that tests can see a listener added and removed.
size_t KWAudioObjectListenerCount(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  const dispatch_queue_t& queue = nullptr);
