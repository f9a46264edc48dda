// Scripted devices inside the model: loading descriptions and turning a changed description
// into the property changes that listeners see.
#pragma once

#include <string>
#include <vector>

#include "platform/coreaudio/internal/Hardware.h"

namespace kw::coreaudio {

struct PropertyChange {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    AudioObjectPropertyElement element;
};
using PropertyChanges = std::vector<PropertyChange>;

// Adds the devices of a JSON description (hardware lock held). Changes go to `changes` when given.
std::vector<AudioObjectID> loadScriptedLocked(Hardware& hardware, const std::string& json, std::string* error,
                                              PropertyChanges* changes);
// The property changes between two descriptions of one device.
void describeChanges(const Device& device, const ScriptedDevice& before, const ScriptedDevice& after,
                     PropertyChanges& changes);
// Fires the listeners of each change (hardware lock not held).
void fire(Hardware& hardware, const PropertyChanges& changes);

}  // namespace kw::coreaudio
