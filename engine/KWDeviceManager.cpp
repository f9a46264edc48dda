#include "engine/KWDeviceManager.h"

std::shared_ptr<KWDeviceManager> KWDeviceManager::init()
{
    return std::shared_ptr<KWDeviceManager>(new KWDeviceManager());
}
