// Keeps the output devices and chooses the one the engine plays on. A new manager has chosen no
// device; the engine is its delegate.
#pragma once

#include "platform/foundation/observable.h"

#include <cstdint>
#include <memory>

class KWDeviceManager;

// What the manager tells the engine about device changes.
class KWDeviceManagerDelegate {
public:
    virtual ~KWDeviceManagerDelegate() = default;
};

class KWDeviceManager final : public kw::Observable {
public:
    static std::shared_ptr<KWDeviceManager> init();

    std::shared_ptr<KWDeviceManagerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<KWDeviceManagerDelegate>& delegate) { delegate_ = delegate; }
    // Stored only; -1 after creation.
    int64_t audioChannelsMode() const { return audioChannelsMode_; }
    void setAudioChannelsMode(int64_t mode) { setValue("audioChannelsMode", audioChannelsMode_, mode); }
    bool currentDeviceIsJacked() const { return currentDeviceIsJacked_; }

    std::string className() const override { return "KWDeviceManager"; }

private:
    KWDeviceManager() = default;

    std::weak_ptr<KWDeviceManagerDelegate> delegate_;
    int64_t audioChannelsMode_ = -1;
    bool currentDeviceIsJacked_ = false;
};
