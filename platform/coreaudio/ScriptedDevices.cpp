/*
 * Builds devices in the shared hardware model from JSON text or from a caller's ScriptedDevice,
 * and lets them be read, edited and removed afterwards. JSON goes through parseDevice() and then
 * usable(), the check that direct additions and edits must pass as well. Additions, edits and
 * removals happen under hardware.mutex; listeners are told only after the lock's scope has ended.
 * Loads and edits therefore gather their notifications in a PropertyChanges list, which fire()
 * walks once the model is consistent again.
 */
#include "platform/coreaudio/ScriptedDevices.h"

#include <map>
#include <nlohmann/json.hpp>

#include "platform/coreaudio/internal/Scripted.h"

namespace kw::coreaudio {
namespace {

using json = nlohmann::json;

// The table is built on the first call and shared from then on. Keys are the constants' names
// without their common prefix, and the lookup in parseDevice() is case-sensitive.
const std::map<std::string, AudioChannelLayoutTag>& layoutTags() {
    static const std::map<std::string, AudioChannelLayoutTag> tags = {
        {"UseChannelDescriptions", kAudioChannelLayoutTag_UseChannelDescriptions},
        {"Mono", kAudioChannelLayoutTag_Mono},
        {"Stereo", kAudioChannelLayoutTag_Stereo},
        {"StereoHeadphones", kAudioChannelLayoutTag_StereoHeadphones},
        {"MatrixStereo", kAudioChannelLayoutTag_MatrixStereo},
        {"MidSide", kAudioChannelLayoutTag_MidSide},
        {"XY", kAudioChannelLayoutTag_XY},
        {"Binaural", kAudioChannelLayoutTag_Binaural},
        {"Ambisonic_B_Format", kAudioChannelLayoutTag_Ambisonic_B_Format},
        {"Quadraphonic", kAudioChannelLayoutTag_Quadraphonic},
        {"Pentagonal", kAudioChannelLayoutTag_Pentagonal},
        {"Hexagonal", kAudioChannelLayoutTag_Hexagonal},
        {"Octagonal", kAudioChannelLayoutTag_Octagonal},
        {"Cube", kAudioChannelLayoutTag_Cube},
        {"MPEG_3_0_A", kAudioChannelLayoutTag_MPEG_3_0_A},
        {"MPEG_3_0_B", kAudioChannelLayoutTag_MPEG_3_0_B},
        {"MPEG_4_0_A", kAudioChannelLayoutTag_MPEG_4_0_A},
        {"MPEG_4_0_B", kAudioChannelLayoutTag_MPEG_4_0_B},
        {"MPEG_5_0_A", kAudioChannelLayoutTag_MPEG_5_0_A},
        {"MPEG_5_0_B", kAudioChannelLayoutTag_MPEG_5_0_B},
        {"MPEG_5_0_C", kAudioChannelLayoutTag_MPEG_5_0_C},
        {"MPEG_5_0_D", kAudioChannelLayoutTag_MPEG_5_0_D},
        {"MPEG_5_1_A", kAudioChannelLayoutTag_MPEG_5_1_A},
        {"MPEG_5_1_B", kAudioChannelLayoutTag_MPEG_5_1_B},
        {"MPEG_5_1_C", kAudioChannelLayoutTag_MPEG_5_1_C},
        {"MPEG_5_1_D", kAudioChannelLayoutTag_MPEG_5_1_D},
        {"MPEG_6_1_A", kAudioChannelLayoutTag_MPEG_6_1_A},
        {"MPEG_7_1_A", kAudioChannelLayoutTag_MPEG_7_1_A},
        {"MPEG_7_1_B", kAudioChannelLayoutTag_MPEG_7_1_B},
        {"MPEG_7_1_C", kAudioChannelLayoutTag_MPEG_7_1_C},
        {"Emagic_Default_7_1", kAudioChannelLayoutTag_Emagic_Default_7_1},
        {"SMPTE_DTV", kAudioChannelLayoutTag_SMPTE_DTV},
        {"DiscreteInOrder", kAudioChannelLayoutTag_DiscreteInOrder},
        {"Unknown", kAudioChannelLayoutTag_Unknown},
    };
    return tags;
}

// Packs four characters with the first in the top byte, so "airp" becomes 0x61697270. A negative
// number is not an unsigned JSON number and ends in the exception, as does a string of any other
// length.
UInt32 codeValue(const json& value, const char* what) {
    if (value.is_number_unsigned()) return value.get<UInt32>();
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        if (text.size() == 4)
            return (UInt32(uint8_t(text[0])) << 24) | (UInt32(uint8_t(text[1])) << 16) |
                   (UInt32(uint8_t(text[2])) << 8) | UInt32(uint8_t(text[3]));
    }
    throw std::runtime_error(std::string(what) + " must be a four-character code or a number");
}

// A key left out keeps the default of ScriptedDevice or gets one worked out here, while null for
// an optional field clears it. A value of the wrong type throws, and loadScriptedLocked() turns
// the exception into its error text.
ScriptedDevice parseDevice(const json& object) {
    if (!object.is_object()) throw std::runtime_error("a device must be an object");
    ScriptedDevice device;
    if (object.contains("name")) {
        if (object["name"].is_null())
            device.name.reset();
        else
            device.name = object["name"].get<std::string>();
    }
    // The name must be settled before this: "Desk" without a uid gives "scripted:Desk". With
    // neither, the uid stays empty and usable() refuses the device.
    device.uid = object.value("uid", device.name ? "scripted:" + *device.name : std::string());
    if (object.contains("transport")) device.transportType = codeValue(object["transport"], "transport");
    // Read before the layout, because the default layout below makes one label for each channel.
    device.channels = object.value("channels", 2u);
    if (object.contains("layout")) {
        const json& layout = object["layout"];
        // Null means the device has no layout at all, which differs from leaving the key out: that
        // gives the default layout made below.
        if (layout.is_null()) {
            device.layout.reset();
        } else {
            ScriptedChannelLayout parsed;
            // For a layout that is not an object contains() just answers false; value("bitmap")
            // below is what throws for it.
            if (layout.contains("tag")) {
                const json& tag = layout["tag"];
                if (tag.is_string()) {
                    auto it = layoutTags().find(tag.get<std::string>());
                    if (it == layoutTags().end())
                        throw std::runtime_error("unknown layout tag " + tag.get<std::string>());
                    parsed.tag = it->second;
                } else {
                    // A numeric tag is stored as it stands, without a look at the table, so tags
                    // that have no name there can be given too.
                    parsed.tag = tag.get<UInt32>();
                }
            }
            parsed.bitmap = layout.value("bitmap", 0u);
            if (layout.contains("labels")) parsed.labels = layout["labels"].get<std::vector<AudioChannelLabel>>();
            device.layout = parsed;
        }
    } else {
        // Left, Right, then channels of no known position.
        ScriptedChannelLayout parsed;
        // Four channels give the labels 1, 2, Unknown, Unknown, and one channel gives just 1. With
        // no channels the list is empty, but the layout is still present.
        for (UInt32 channel = 0; channel < device.channels; ++channel)
            parsed.labels.push_back(channel < 2 ? channel + 1 : kAudioChannelLabel_Unknown);
        device.layout = parsed;
    }
    if (object.contains("rates")) device.rates = object["rates"].get<std::vector<Float64>>();
    // Without an explicit rate the first listed one is current: [48000, 96000] gives 48000. The
    // fallback of 44100 serves an empty list. Nothing here requires an explicit rate to be in the
    // list.
    device.rate = object.value("rate", device.rates.empty() ? 44100.0 : device.rates.front());
    // Null and a missing key both leave the jack without a value, whereas false means there is a
    // jack with nothing plugged in.
    if (object.contains("jack") && !object["jack"].is_null()) device.jack = object["jack"].get<bool>();
    if (object.contains("dataSources")) {
        for (const json& source : object["dataSources"]) {
            ScriptedDataSource parsed;
            // The id is required, and at() throws when it is missing. The name may be absent or
            // null, and both leave it unset.
            parsed.id = source.at("id").get<UInt32>();
            if (source.contains("name") && !source["name"].is_null()) parsed.name = source["name"].get<std::string>();
            device.dataSources.push_back(parsed);
        }
    }
    // The first source listed is the selected one unless the file says otherwise; this must follow
    // the loop that fills the list.
    device.dataSource = object.value("dataSource", device.dataSources.empty() ? 0u : device.dataSources.front().id);
    // A missing key keeps the master volume at 1.0, while null takes the master control away.
    if (object.contains("volume")) {
        if (object["volume"].is_null())
            device.volume.reset();
        else
            device.volume = object["volume"].get<Float32>();
    }
    if (object.contains("channelVolumes")) device.channelVolumes = object["channelVolumes"].get<std::vector<Float32>>();
    if (object.contains("preferredStereo")) {
        if (object["preferredStereo"].is_null()) {
            device.preferredStereo.reset();
        } else {
            // Read as a list first so that the length can be checked: [1, 2] is accepted, [1] and
            // [1, 2, 3] throw.
            auto pair = object["preferredStereo"].get<std::vector<UInt32>>();
            if (pair.size() != 2) throw std::runtime_error("preferredStereo must hold two channel numbers");
            device.preferredStereo = std::pair{pair[0], pair[1]};
        }
    }
    device.hogOwner = object.value("hogOwner", -1);
    device.output = object.value("output", std::string());
    return device;
}

// A description the model can hold: a uid that identifies it, nothing out of range.
bool usable(const Hardware& hardware, const ScriptedDevice& device, AudioObjectID self, std::string* error) {
    // Returns false so that a check can set the message and leave in one statement. Callers with
    // no use for the message pass null.
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    if (device.uid.empty()) return fail("a device needs a name or a uid");
    // A device being edited is skipped by its id, or it would clash with its own uid. Callers
    // adding a device have no id yet and pass kAudioObjectUnknown.
    for (auto& other : hardware.devices)
        if (other->id != self && other->state.uid == device.uid) return fail("uid in use: " + device.uid);
    // 64 channels pass and 65 do not. Zero is allowed and describes a device without an output
    // stream.
    if (device.channels > 64) return fail("too many channels");
    return true;
}

}  // namespace

// The caller must hold hardware.mutex and fire the changes after releasing it. All descriptions
// are parsed before the first device is added, so one that does not parse adds nothing. One that
// usable() refuses stops the load midway: if the second of three repeats the first one's uid, the
// first stays, its id is returned, the error is set and the default is not touched.
std::vector<AudioObjectID> loadScriptedLocked(Hardware& hardware, const std::string& text, std::string* error,
                                              PropertyChanges* changes) {
    std::vector<AudioObjectID> added;
    try {
        json document = json::parse(text);
        std::vector<ScriptedDevice> parsed;
        for (const json& object : document.value("devices", json::array())) parsed.push_back(parseDevice(object));
        // Each device is checked just before it is added, so a uid repeated within the same
        // document is caught against the devices already put in the model.
        for (auto& device : parsed) {
            if (!usable(hardware, device, kAudioObjectUnknown, error)) return added;
            auto made = std::make_shared<Device>(hardware.newID(), hardware.newID(), DeviceKind::scripted, device);
            // The id is read back from the object because C++ does not fix which of the two
            // newID() calls in the argument list runs first.
            added.push_back(made->id);
            hardware.add(made);
            if (changes)
                changes->push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
        }
        if (document.contains("default")) {
            // The search covers the whole model, so the default may name a device that was there
            // before this load. A failure here leaves the newly added devices in place.
            auto device = hardware.findUID(document["default"].get<std::string>());
            if (!device || device->state.channels == 0)
                throw std::runtime_error("the default must be an output device");
            // Naming the device that is already the default changes nothing and notifies nobody.
            if (device->id != hardware.defaultDevice) {
                hardware.defaultDevice = device->id;
                if (changes)
                    changes->push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                                        kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
            }
        }
    } catch (const std::exception& failure) {
        // The list of ids lives outside the try block, so devices added before the failure are
        // still reported to the caller.
        if (error) *error = failure.what();
    }
    return added;
}

// Compares the two descriptions field by field and only records what differs; nothing is fired
// here. It must run before the new description replaces the old one, since `before` may refer to
// the device's live state. A different output path adds no entry.
void describeChanges(const Device& device, const ScriptedDevice& before, const ScriptedDevice& after,
                     PropertyChanges& changes) {
    const AudioObjectID id = device.id;
    auto add = [&](AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
        changes.push_back({id, selector, scope, element});
    };
    constexpr auto global = kAudioObjectPropertyScopeGlobal;
    constexpr auto output = kAudioObjectPropertyScopeOutput;
    // The same name is readable through two selectors, and a listener may be registered on either.
    if (before.name != after.name) {
        add(kAudioObjectPropertyName, global);
        add(kAudioDevicePropertyDeviceName, global);
    }
    if (before.uid != after.uid) add(kAudioDevicePropertyDeviceUID, global);
    if (before.transportType != after.transportType) add(kAudioDevicePropertyTransportType, global);
    if (before.channels != after.channels) {
        add(kAudioDevicePropertyStreamConfiguration, output);
        // The stream list differs only when the count moves to or from zero: 2 to 6 channels
        // changes the configuration alone, 2 to 0 changes both.
        if ((before.channels == 0) != (after.channels == 0)) add(kAudioDevicePropertyStreams, output);
    }
    if (before.layout != after.layout) add(kAudioDevicePropertyPreferredChannelLayout, output);
    if (before.rates != after.rates) add(kAudioDevicePropertyAvailableNominalSampleRates, global);
    // The device manager learns of jacks only in its passes, which the list listener starts.
    bool passNeeded = false;
    if (before.jack != after.jack) {
        add(kAudioDevicePropertyJackIsConnected, output);
        passNeeded = true;
    }
    if (before.dataSources != after.dataSources) add(kAudioDevicePropertyDataSources, output);
    if (before.dataSource != after.dataSource) add(kAudioDevicePropertyDataSource, output);
    if (before.volume != after.volume) add(kAudioDevicePropertyVolumeScalar, output, kAudioObjectPropertyElementMain);
    // Runs to the longer of the two lists, and a control present on one side only counts as
    // changed. From {0.5, 0.5} to {0.5, 0.7, 0.7} this reports elements 2 and 3. Element numbers
    // start at 1 because 0 is the main element.
    for (size_t i = 0; i < std::max(before.channelVolumes.size(), after.channelVolumes.size()); ++i) {
        bool same = i < before.channelVolumes.size() && i < after.channelVolumes.size() &&
                    before.channelVolumes[i] == after.channelVolumes[i];
        if (!same) add(kAudioDevicePropertyVolumeScalar, output, UInt32(i + 1));
    }
    if (before.preferredStereo != after.preferredStereo) add(kAudioDevicePropertyPreferredChannelsForStereo, output);
    if (before.hogOwner != after.hogOwner) add(kAudioDevicePropertyHogMode, global);
    if (before.rate != after.rate) {
        add(kAudioDevicePropertyNominalSampleRate, global);
        passNeeded = true;  // the new rate is seen in the next pass
    }
    // A jack and a rate changed together still add a single entry for the device list. It goes
    // last, so the listeners of the properties themselves are notified first.
    if (passNeeded)
        changes.push_back(
            {kAudioObjectSystemObject, kAudioHardwarePropertyDevices, global, kAudioObjectPropertyElementMain});
}

// Keeps the order in which the changes were recorded. Both callers run it outside their lock
// scope.
void fire(Hardware& hardware, const PropertyChanges& changes) {
    for (auto& change : changes) hardware.notify(change.object, change.selector, change.scope, change.element);
}

}  // namespace kw::coreaudio

using namespace kw::coreaudio;

AudioObjectID KWScriptedDeviceAdd(const ScriptedDevice& device) {
    Hardware& hardware = Hardware::shared();
    AudioObjectID id;
    {
        std::lock_guard lock(hardware.mutex);
        // Check and insertion share one lock, so no other thread can take the uid in between. The
        // reason for a refusal is dropped, and the caller sees only kAudioObjectUnknown.
        if (!usable(hardware, device, kAudioObjectUnknown, nullptr)) return kAudioObjectUnknown;
        auto made = std::make_shared<Device>(hardware.newID(), hardware.newID(), DeviceKind::scripted, device);
        id = made->id;
        hardware.add(made);
    }
    hardware.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return id;
}

bool KWScriptedDeviceChange(AudioObjectID id, const std::function<void(ScriptedDevice&)>& change) {
    Hardware& hardware = Hardware::shared();
    PropertyChanges changes;
    UInt32 newRate = 0;
    {
        std::lock_guard lock(hardware.mutex);
        auto device = hardware.find(id);
        if (!device || device->kind != DeviceKind::scripted) return false;
        // The edit is made on a copy, so a refusal by usable() or an exception from the callback
        // leaves the device as it was.
        ScriptedDevice after = device->state;
        // The callback runs with hardware.mutex held and should do no more than edit the
        // description: KWScriptedDeviceGet() and its siblings lock the same mutex.
        change(after);
        if (!usable(hardware, after, id, nullptr)) return false;
        // Both descriptions are needed here and for the rate below, so this has to come before the
        // move. An edit that changes nothing leaves the list empty and still returns true.
        describeChanges(*device, device->state, after, changes);
        if (after.rate != device->state.rate) newRate = UInt32(after.rate);
        device->state = std::move(after);
    }
    // Zero stands for an unchanged rate. Outputs are reopened before the listeners hear of the new
    // rate.
    if (newRate) hardware.reopenOutputs(id, newRate);
    fire(hardware, changes);
    return true;
}

// Hands out a copy taken under the lock, so later edits do not show in it. A device of another
// kind, such as the file output, gives no value.
std::optional<ScriptedDevice> KWScriptedDeviceGet(AudioObjectID id) {
    Hardware& hardware = Hardware::shared();
    std::lock_guard lock(hardware.mutex);
    auto device = hardware.find(id);
    if (!device || device->kind != DeviceKind::scripted) return std::nullopt;
    return device->state;
}

bool KWScriptedDeviceRemove(AudioObjectID id) {
    Hardware& hardware = Hardware::shared();
    bool defaultChanged = false;
    {
        std::lock_guard lock(hardware.mutex);
        auto device = hardware.find(id);
        if (!device || device->kind != DeviceKind::scripted) return false;
        hardware.remove(id, &defaultChanged);
    }
    // The device has left the model by now. Its outputs are failed first, then the list change is
    // announced, and last the change of default if there was one.
    hardware.failOutputs(id);
    hardware.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    if (defaultChanged) hardware.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    return true;
}

std::vector<AudioObjectID> KWScriptedDevicesLoad(const std::string& json, std::string* error) {
    Hardware& hardware = Hardware::shared();
    PropertyChanges changes;
    std::vector<AudioObjectID> added;
    // Clears what an earlier call left, so that any text found afterwards belongs to this load.
    if (error) error->clear();
    {
        std::lock_guard lock(hardware.mutex);
        added = loadScriptedLocked(hardware, json, error, &changes);
    }
    // Fired after a failed load too, because devices added before the failure remain.
    fire(hardware, changes);
    return added;
}

// Goes through the public property call instead of writing the model directly, so a device refused
// there gives false here.
bool KWScriptedSetDefaultDevice(AudioObjectID id) {
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof id, &id) == noErr;
}

void KWScriptedSetFileOutputPath(const std::string& path) {
    Hardware& hardware = Hardware::shared();
    bool added = false;
    {
        std::lock_guard lock(hardware.mutex);
        hardware.fileOutputPath = path;
        // Cleared along with every new path, so that the next open begins a new file instead of
        // continuing one.
        hardware.fileOutputStarted = false;
        // The device is made on the first call only. Later calls change just the path and send no
        // notification.
        if (hardware.fileDevice == kAudioObjectUnknown) {
            // The null device must already be in the model, since its description is the template:
            // everything but name, uid and rate is taken over from it.
            auto null = hardware.find(hardware.nullDevice);
            ScriptedDevice file = null->state;
            file.name = "File Output";
            file.uid = "kwaudio:file";
            file.rate = 44100;
            auto device = std::make_shared<Device>(hardware.newID(), hardware.newID(), DeviceKind::file, file);
            hardware.fileDevice = device->id;
            hardware.add(device);
            added = true;
        }
    }
    if (added) hardware.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

// Finds devices of every kind, not only scripted ones.
AudioObjectID KWAudioDeviceWithUID(const std::string& uid) {
    Hardware& hardware = Hardware::shared();
    std::lock_guard lock(hardware.mutex);
    auto device = hardware.findUID(uid);
    return device ? device->id : kAudioObjectUnknown;
}

size_t KWAudioObjectListenerCount(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  const dispatch_queue_t& queue) {
    return kw::coreaudio::Hardware::shared().listenerCount(object, address, queue);
}
