#include "tools/kwplay/player.h"

#include "engine/KWDeviceManager.h"

#include <cstdio>

namespace kwplay {

int listDevices() {
    auto manager = KWDeviceManager::init();
    for (const auto& device : manager->getAudioDevices())
        if (device->isOutput()) std::printf("%s\n", device->deviceName().c_str());
    return 0;
}

int play(const Settings&) {
    std::fprintf(stderr, "kwplay: this engine does not play tracks yet\n");
    return 1;
}

}  // namespace kwplay
