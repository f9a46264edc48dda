// KWBass: the output device: choosing and switching it, its exclusive use, and the device
// manager's reports.
//
// A switch has three steps. On the main queue the engine pauses, lets the output mixer go and
// frees the library on the old device (with every stream made on it). On a global queue the
// library is set up on the new device (on the old one again when that fails) and the decoder of
// the source that was attached is made anew there. Back on the main queue the device that was
// set up is published, the source is attached to a new mixer at the position it had, and the
// engine plays again when it was playing.
//
// Switches never overlap. A request made while one is under way waits; when the switch under
// way comes back, the device it set up is freed unpublished and the latest waiting request is
// carried out from the same starting point (the device published before, the state and
// position of then). So the library is initialised on exactly one device once the last switch
// ends, and whatever is made afterwards is made on that device.
#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassPrivate.h"
#include "engine/KWBassUtils.h"
#include "platform/audio/audiolib.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"

#include <algorithm>

using kw::engine::sampleRateFor;

struct KWBass::DeviceSwitch {
    std::shared_ptr<KWBassAudioDevice> requested;
    // The device published when the switch began: the fallback.
    std::shared_ptr<KWBassAudioDevice> previous;
    bool wasPlaying = false;
    double position = 0;
    // The engine's count of state changes once the switch had paused: a change after that is
    // the host's, and stands.
    uint64_t stateChanges = 0;
    // Read on the main queue, so that the worker reads no field of the engine: the attached
    // source (held, so that the worker rebuilds this one whatever the main queue does with the
    // field meanwhile), the engine's fixed rate and the rate of the source heard while the
    // engine follows it.
    std::shared_ptr<KWBassSource> source;
    // Every source whose decoder was made on the device set up: that one, and any that became
    // current while the switch was under way.
    std::vector<std::shared_ptr<KWBassSource>> rebuilt;
    int64_t fixedRate = 0;
    uint64_t followedSourceRate = 0;
};

struct KWBass::DeviceSetUp {
    std::shared_ptr<KWBassAudioDevice> device;
    DWORD index = 0;
    bool initialised = false;
};

namespace {

DWORD libraryIndexOf(const std::shared_ptr<KWBassAudioDevice>& device) {
    // No device reads as 0: the library's silent device.
    return device ? DWORD(device->bassDeviceIndex()) : 0;
}

// The rate a device is set up at: the engine's fixed rate, else the device's own, else the
// rate of the source the engine follows, else 44100.
int64_t setUpRate(int64_t fixedRate, const std::shared_ptr<KWBassAudioDevice>& device, uint64_t followedSourceRate) {
    if (fixedRate == 0 && !(device && device->sampleRate() > 0) && followedSourceRate != 0)
        return int64_t(followedSourceRate);
    return sampleRateFor(fixedRate, device);
}

// Makes the source's decoder anew on the device the calling thread addresses: the library
// freed the old one with the device it was made on.
void rebuildDecoder(const std::shared_ptr<KWBassSource>& source) {
    if (!source) return;
    source->generateSourceHandler();
    if (source->sourceHandle()) source->generateEndSync();
}

// Initialises the library on the device at `sampleRate` for the calling thread, makes the
// source's decoder anew on it, and leaves the device's output stopped. Touches nothing of the
// engine, so that it may run on a worker.
bool setUpOutputDevice(const std::shared_ptr<KWBassAudioDevice>& device, int64_t sampleRate,
                       const std::shared_ptr<KWBassSource>& source) {
    const DWORD index = libraryIndexOf(device);
    BASS_DEVICEINFO info{};
    // A device the library does not list, or lists as unusable, fails without a word.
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
    // The matrix for the new device is set when the source is attached again, on the main
    // queue, where the routing settings live.
    rebuildDecoder(source);
    BASS_Stop();
    return true;
}

// Frees the library on a device that a switch set up and nobody uses.
void releaseSetUpDevice(DWORD index, bool initialised) {
    if (initialised && BASS_SetDevice(index)) BASS_Free();
}

}  // namespace

void KWBass::setCurrentAudioDevice(const std::shared_ptr<KWBassAudioDevice>& device) {
    if (deviceSwitchInFlight_) {
        pendingAudioDevice_ = device;
        return;
    }
    // A next source waiting in the mixer to join the current one leaves it first, so that no
    // join on the mixing thread changes the current source from here on.
    settleJoin();
    withdrawJoin();
    DeviceSwitch change;
    change.requested = device;
    change.wasPlaying = isPlaying();
    change.position = currentPosition();
    if (audioSynchronizeSampleRate_ && currentSource_) change.followedSourceRate = currentSource_->sampleRate();
    if (change.wasPlaying) pause();
    change.stateChanges = stateChanges_.load();
    outputMixerDidStall(outputMixerHandle());
    if (outputMixer_) outputMixer_->removeAllSources();
    setOutputMixer(nullptr);
    change.previous = currentAudioDevice_;
    shutOffDevice();
    runDeviceSwitch(std::move(change));
}

void KWBass::runDeviceSwitch(DeviceSwitch change) {
    deviceSwitchInFlight_ = true;
    change.fixedRate = audioSampleRate_;
    change.source = currentSourceInternal();
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    // The worker holds the engine only weakly: a host that releases the engine meanwhile
    // releases it on the main queue, and the device set up for it is freed there. What the
    // switch carries goes back to the main queue whole, so that the source is let go there.
    auto worker = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    dispatch_async(worker, [weakEngine, change = std::move(change)]() mutable {
        DeviceSetUp setUp{change.requested, libraryIndexOf(change.requested), false};
        // Until the new device is published, the previous one is the engine's current device.
        const int64_t rate = setUpRate(change.fixedRate, change.previous, change.followedSourceRate);
        if (!weakEngine.expired()) setUp.initialised = setUpOutputDevice(change.requested, rate, change.source);
        if (!setUp.initialised && !weakEngine.expired()) {
            setUp = {change.previous, libraryIndexOf(change.previous), false};
            if (change.previous) {
                const int64_t again = setUpRate(change.fixedRate, change.previous, change.followedSourceRate);
                setUp.initialised = setUpOutputDevice(change.previous, again, change.source);
            } else {
                // Nothing to fall back to: no device rather than the library's silent one.
                kw::logLine("Unable to set up audio device " +
                            (change.requested ? change.requested->deviceName() : std::string("(null)")) +
                            " and there is no previous device to return to");
            }
        }
        dispatch_async(dispatch_get_main_queue(), [weakEngine, change = std::move(change), setUp]() mutable {
            if (auto engine = weakEngine.lock())
                engine->finishDeviceSwitch(std::move(change), setUp);
            else
                releaseSetUpDevice(setUp.index, setUp.initialised);
        });
    });
}

void KWBass::finishDeviceSwitch(DeviceSwitch change, const DeviceSetUp& setUp) {
    if (pendingAudioDevice_) {
        releaseSetUpDevice(setUp.index, setUp.initialised);
        change.requested = std::move(*pendingAudioDevice_);
        pendingAudioDevice_.reset();
        runDeviceSwitch(std::move(change));
        return;
    }
    willChangeValueForKey("currentAudioDevice");
    currentAudioDevice_ = setUp.device;
    didChangeValueForKey("currentAudioDevice");
    observeLayoutOf(setUp.device);
    // After a fallback the manager is told which device is really in use, so that its next
    // pass asks for the wanted device again instead of taking it for the current one.
    if (setUp.device != change.requested && deviceManager_) deviceManager_->setCurrentAudioDevice(setUp.device);
    if (setUp.initialised) libraryDevice_ = setUp.index;
    // The library's device is chosen per thread: the main thread addresses it from now on.
    BASS_SetDevice(setUp.index);
    // The source the worker rebuilt goes on where it was, if it is still the current one.
    std::shared_ptr<KWBassSource> source = currentSourceInternal();
    if (source && source == change.source) {
        source->setMixerMatrixForAttach(mixerMatrixForSource(source, currentAudioDevice_));
        // The new decoder starts at the track's start: it goes to the position first, so that the
        // mixer takes nothing from before it (where the source's syncs would fire again).
        if (!source->isEndlessStream()) source->setCurrentPosition(change.position);
        if (auto mixer = outputMixer()) mixer->attachSource(source);
        setCurrentPosition(change.position);
    }
    preloadNextAgain();
    change.rebuilt = {change.source};
    adoptSourcesMadeDuringSwitch(std::move(change));
}

void KWBass::adoptSourcesMadeDuringSwitch(DeviceSwitch change) {
    // A track applied while the switch was under way found no mixer to join, and its decoder
    // was made for the old device or none: it is made anew like the one the switch found before
    // anything plays, so that the mixer starts with its source in it. The switch lasts until
    // then, so that no other switch rebuilds the same source meanwhile.
    auto madeElsewhere = [&](const std::shared_ptr<KWBassSource>& source) {
        return source && std::find(change.rebuilt.begin(), change.rebuilt.end(), source) == change.rebuilt.end();
    };
    const std::shared_ptr<KWBassSource> current = currentSourceInternal();
    if (madeElsewhere(current)) {
        change.rebuilt.push_back(current);
        const DWORD index = libraryDevice_ ? DWORD(*libraryDevice_) : libraryIndexOf(currentAudioDevice_);
        std::weak_ptr<KWBass> weakEngine = self<KWBass>();
        auto worker = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
        dispatch_async(worker, [weakEngine, index, late = current, change = std::move(change)]() mutable {
            if (!weakEngine.expired() && BASS_SetDevice(index)) rebuildDecoder(late);
            kw::bass::onMainQueue<KWBass>(
                weakEngine, [late, change = std::move(change)](const std::shared_ptr<KWBass>& engine) mutable {
                    // Attached where it starts (a span at its own start).
                    if (engine->currentSourceInternal() == late) engine->attachSourceToMixer(late);
                    engine->adoptSourcesMadeDuringSwitch(std::move(change));
                });
        });
        return;
    }
    if (isPlaying()) {
        // The host played during the switch, when there was no output to start: it starts now.
        startPlaying();
    } else if (change.wasPlaying && stateChanges_.load() == change.stateChanges) {
        play();
    }
    outputMixerDidUnstall(outputMixerHandle());
    deviceSwitchInFlight_ = false;
    if (pendingAudioDevice_) {
        std::shared_ptr<KWBassAudioDevice> device = std::move(*pendingAudioDevice_);
        pendingAudioDevice_.reset();
        setCurrentAudioDevice(device);
    }
}

void KWBass::shutOffDevice() {
    if (currentAudioDevice_) currentAudioDevice_->unhogDevice();
    observeLayoutOf(nullptr);
    if (!libraryDevice_) return;
    const std::shared_ptr<KWBassSource> attached = currentSourceInternal();
    BASS_Mixer_ChannelRemove(attached ? attached->sourceHandle() : 0);
    // The library frees the device the calling thread addresses: the engine's own is chosen
    // first, whatever else this thread addressed since.
    if (BASS_SetDevice(*libraryDevice_)) BASS_Free();
    libraryDevice_.reset();
}

void KWBass::observeLayoutOf(const std::shared_ptr<KWBassAudioDevice>& device) {
    kw::NotificationCenter::defaultCenter().removeObserver(layoutObserver_);
    layoutObserver_.reset();
    if (!device) return;
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    // Posted on the main queue when the device's speaker layout changes.
    layoutObserver_ =
        kw::NotificationCenter::defaultCenter().addObserver(kKWNumberOfChannelsInDesiredLayoutConfigurationNotification,
                                                            device, nullptr, [weakEngine](const kw::Notification&) {
                                                                if (auto engine = weakEngine.lock())
                                                                    engine->updateAudioUpmix();
                                                            });
}

bool KWBass::setUpDevice(const std::shared_ptr<KWBassAudioDevice>& device, int64_t sampleRate) {
    return setUpOutputDevice(device, sampleRate, currentSourceInternal());
}

int64_t KWBass::currentSampleRate() const {
    return setUpRate(audioSampleRate_, currentAudioDevice_,
                     audioSynchronizeSampleRate_ && currentSource_ ? currentSource_->sampleRate() : 0);
}

void KWBass::setAudioDeviceAutoHogingEnabled(bool enabled) {
    setValue("audioDeviceAutoHogingEnabled", audioDeviceAutoHogingEnabled_, enabled);
    if (!isPlaying() || !currentAudioDevice_) return;
    if (!enabled)
        currentAudioDevice_->unhogDevice();
    else if (!currentAudioDevice_->isSystemDefault())
        currentAudioDevice_->hogDevice();
}

// ---- device manager reports ----------------------------------------------------------------

void KWBass::deviceManagerReportsHeadphoneJackStateChange(const std::shared_ptr<KWDeviceManager>&, bool) {
    if (!isPlaying()) return;
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::ReportsHeadphoneJackDisconnection))
        delegate->bassReportsHeadphoneJackDisconnection(self<KWBass>());
}

void KWBass::deviceManagerChangedCurrentAudioDevice(const std::shared_ptr<KWDeviceManager>&,
                                                    const std::shared_ptr<KWBassAudioDevice>& device) {
    setCurrentAudioDevice(device);
}

void KWBass::deviceManagerChangedDeviceLayout(const std::shared_ptr<KWDeviceManager>&) {
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::ReportsDeviceLayoutChange))
        delegate->bassReportsDeviceLayoutChange(self<KWBass>());
}
