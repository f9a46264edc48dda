// KWBass: the output device: choosing and switching it, and the device manager's reports.
#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassPrivate.h"
#include "engine/KWBassUtils.h"
#include "platform/audio/audiolib.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"

using kw::engine::sampleRateFor;

void KWBass::setCurrentAudioDevice(const std::shared_ptr<KWBassAudioDevice>& device)
{
    if (isPlaying()) pause();
    std::shared_ptr<KWBassAudioDevice> previous = currentAudioDevice_;
    shutOffDevice();

    // The worker reads the rate from what it was handed, not from the engine's fields, which
    // the main queue may be writing meanwhile (the end of an earlier switch).
    const int64_t fixedRate = audioSampleRate_;
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [weakEngine, device, previous, fixedRate] {
        auto engine = weakEngine.lock();
        if (!engine) return;
        std::shared_ptr<KWBassAudioDevice> setUp = device;
        if (!engine->setUpDevice(device, sampleRateFor(fixedRate, previous))) {
            engine->setUpDevice(previous, sampleRateFor(fixedRate, previous));
            setUp = previous;
        }
        // Let go before handing over, so that the host's release on the main queue is the last one.
        engine.reset();
        dispatch_async(dispatch_get_main_queue(), [weakEngine, setUp] {
            auto engine = weakEngine.lock();
            if (!engine) return;
            engine->willChangeValueForKey("currentAudioDevice");
            engine->currentAudioDevice_ = setUp;
            engine->didChangeValueForKey("currentAudioDevice");
            engine->observeLayoutOf(setUp);
            // The library's device is chosen per thread: the main thread addresses it from now on.
            BASS_SetDevice(setUp ? DWORD(setUp->bassDeviceIndex()) : 0);
        });
    });
}

void KWBass::shutOffDevice()
{
    if (!currentAudioDevice_) return;
    currentAudioDevice_->unhogDevice();
    observeLayoutOf(nullptr);
    BASS_Free();
}

void KWBass::observeLayoutOf(const std::shared_ptr<KWBassAudioDevice>& device)
{
    kw::NotificationCenter::defaultCenter().removeObserver(layoutObserver_);
    layoutObserver_.reset();
    if (!device) return;
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    // Posted on the main queue when the device's speaker layout changes.
    layoutObserver_ = kw::NotificationCenter::defaultCenter().addObserver(
        kKWNumberOfChannelsInDesiredLayoutConfigurationNotification, device, nullptr,
        [weakEngine](const kw::Notification&) {
            if (auto engine = weakEngine.lock()) engine->updateAudioUpmix();
        });
}

bool KWBass::setUpDevice(const std::shared_ptr<KWBassAudioDevice>& device, int64_t sampleRate)
{
    const DWORD index = device ? DWORD(device->bassDeviceIndex()) : 0;
    BASS_DEVICEINFO info{};
    if (!BASS_GetDeviceInfo(index, &info) || !(info.flags & BASS_DEVICE_ENABLED)) return false;
    if (!BASS_Init(int(index), DWORD(sampleRate), BASS_DEVICE_FREQ, nullptr, nullptr) &&
        BASS_ErrorGetCode() != BASS_ERROR_ALREADY) {
        kw::logLine("Unable to initialize BASS, errorcode: " + KWBassUtils::bassError());
        return false;
    }
    BASS_INFO output{};
    if (BASS_GetInfo(&output) && int64_t(output.freq) != sampleRate)
        kw::logFormat("Couldn't set sample rate: %ld to device: %s current samplerate: %d", long(sampleRate),
                      device ? device->description().c_str() : "(null)", int(output.freq));
    BASS_SetDevice(index);
    BASS_Stop();
    return true;
}

int64_t KWBass::currentSampleRate() const { return sampleRateFor(audioSampleRate_, currentAudioDevice_); }

void KWBass::deviceManagerReportsHeadphoneJackStateChange(const std::shared_ptr<KWDeviceManager>&, bool)
{
    if (!isPlaying()) return;
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::ReportsHeadphoneJackDisconnection))
        delegate->bassReportsHeadphoneJackDisconnection(self<KWBass>());
}

void KWBass::deviceManagerChangedCurrentAudioDevice(const std::shared_ptr<KWDeviceManager>&,
                                                    const std::shared_ptr<KWBassAudioDevice>& device)
{
    setCurrentAudioDevice(device);
}

void KWBass::deviceManagerChangedDeviceLayout(const std::shared_ptr<KWDeviceManager>&)
{
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::ReportsDeviceLayoutChange))
        delegate->bassReportsDeviceLayoutChange(self<KWBass>());
}
