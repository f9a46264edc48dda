/*
 * Lists the engine's output devices by name, checks a name against them, and runs a player on
 * given settings, returning its exit code.
 */
#include "tools/kwplay/play.h"

#include "engine/KWBassAudioDevice.h"
#include "engine/KWDeviceManager.h"
#include "tools/kwplay/Player.h"

#include <cstdio>

namespace kw::play {

bool hasDevice(const std::string& name) {
    for (const auto& device : KWDeviceManager::init()->getAudioDevices())
        if (device->isOutput() && device->deviceName() == name) return true;
    return false;
}

int listDevices() {
    auto manager = KWDeviceManager::init();
    for (const auto& device : manager->getAudioDevices())
        if (device->isOutput()) std::printf("%s\n", device->deviceName().c_str());
    // Returns 0 also when there is no output device to print.
    return 0;
}

int play(const Settings& settings) {
    auto player = std::make_shared<Player>(settings);
    return player->run();
}

}  // namespace kw::play
