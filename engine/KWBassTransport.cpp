// KWBass: the transport state (play, pause, resume, stop), the position pulse and the stall
// reports.
//
// Every change of state, and the host's report of it, happens on the main queue. Two paths
// start elsewhere and keep only what must happen at once on their thread: the end of a faded
// pause (the output paused and the device given back, on the sync thread when the fade ends),
// and an automatic pause at the end of a span (the output paused on the sync thread; the state
// change follows on the main queue).
#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassSourceURL.h"
#include "engine/KWBassUtils.h"
#include "platform/audio/audiolib.h"
#include "platform/foundation/log.h"

namespace {

// Fades of the whole output on a change of state; a source that has played no longer than
// this starts without one.
constexpr double kStateFade = 0.08;
constexpr uint64_t kPositionPulseLeeway = 100000000;  // 0.1 s
constexpr double kPositionPulseInterval = 0.5;
constexpr uint64_t kStallTimerLeeway = 1000000;  // 1 ms
constexpr double kStallDelay = 0.06;
constexpr double kUnstallDelay = 0.1;

constexpr const char* kBusyDeviceMessage = "Kwaro couldn't use current device";
constexpr const char* kBusyDeviceInformation =
    "Current device is locked by some other process. Select other source or close that application";

// The library starts and pauses the output of the device the calling thread addresses. Each
// thread keeps its own choice, and the main thread is shared: another engine set up on another
// device since, or a device a released engine freed there, left the choice elsewhere. The
// engine's device is chosen first (-1: none).
void addressDevice(int device) {
    if (device >= 0 && BASS_GetDevice() != DWORD(device)) BASS_SetDevice(DWORD(device));
}

void pauseOutputOf(int device) {
    addressDevice(device);
    BASS_Pause();
}

}  // namespace

// ---- the state machine -------------------------------------------------------------------------

void KWBass::play() { setBassState(KWBassStatePlaying); }

void KWBass::resume() { setBassState(KWBassStatePlaying); }

void KWBass::pause() {
    // A library thread (the end of a span) reads no engine state: it pauses the output only.
    if (!isMainThread()) {
        pauseFromLibraryThread();
        return;
    }
    pause(audioFadeOnStateChangex_);
}

void KWBass::pause(bool fade) {
    if (auto timer = reloadTimer(); timer && isPlaying()) {
        timer->invalidate();
        std::lock_guard lock(timersMutex_);
        reloadTimer_.reset();
        loading_ = false;  // written directly: a pause announces no loading change
    }
    setBassState(KWBassStatePaused, fade);
}

void KWBass::pauseFromLibraryThread() {
    // Silent from here on, where the library thread stands (the end of a span as heard). The
    // output is paused before the count of changes is read, and a change is counted before it
    // touches the output: a start counted by this read may have run the output again after
    // this pause, so the pause is made on the main queue and stands; a start not yet counted
    // by it begins after this pause, and it stands.
    pauseOutputOf(outputDevice_.load());
    const uint64_t change = stateChanges_.load();
    kw::bass::onMainQueue<KWBass>(weak_from_this(), [change](const std::shared_ptr<KWBass>& engine) {
        if (engine->stateChanges_.load() != change) {
            // The host changed the state meanwhile, and its change stands: when it started
            // playing, the output runs whichever of the start and this pause came last.
            if (engine->isPlaying()) {
                addressDevice(engine->outputDevice_.load());
                BASS_Start();
            }
            return;
        }
        // The output is paused already: no fade, there is nothing left to hear.
        engine->pause(false);
    });
}

void KWBass::stop() {
    setCurrentSourceInternal(nullptr);
    setCurrentSource(nullptr);
    if (auto mixer = outputMixer()) {
        mixer->removeAllSources();
        mixer->resetBuffer();
    }
    setLoading(false);
    setBassState(KWBassStateStopped);
}

void KWBass::setBassState(KWBassState state) { setBassState(state, audioFadeOnStateChangex_); }

void KWBass::setBassState(KWBassState state, bool fade) {
    if (state == bassState_) {
        keepExclusiveUse(state);
        return;
    }
    if (state == KWBassStatePlaying) {
        if (!startPlaying()) return;
    } else {
        ++stateChanges_;
        stopPlaying(state, fade);
    }
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::PlaybackStateChanged))
        delegate->bassPlaybackStateChanged(self<KWBass>());
}

void KWBass::keepExclusiveUse(KWBassState state) {
    const auto& device = currentAudioDevice_;
    if (!device) return;
    if (state == KWBassStatePlaying && audioDeviceAutoHogingEnabled_) {
        if (!device->isSystemDefault() && !device->isHogedByCurrentProcess()) device->hogDevice();
    } else {
        device->unhogDevice();
    }
}

bool KWBass::startPlaying() {
    const auto& device = currentAudioDevice_;
    if (device && device->isInHogMode() && !device->isHogedByCurrentProcess()) {
        KWBassUtils::presentAlert(kBusyDeviceMessage, kBusyDeviceInformation);
        return false;
    }
    // Counted before the output starts: a pause handed over from a library thread after this
    // point is newer than the start and stands.
    ++stateChanges_;
    // A faded pause still under way ends here: its completion would pause the output and give
    // the device back after this start, leaving silence reported as playing.
    if (outputMixer_) outputMixer_->cancelFadeOut();
    setValue("bassState", bassState_, KWBassStatePlaying);
    if (audioDeviceAutoHogingEnabled_ && device && !device->isSystemDefault()) device->hogDevice();
    addressDevice(libraryDevice_ ? int(*libraryDevice_) : -1);
    if (!BASS_Start()) kw::logLine("Bass start error: " + KWBassUtils::bassError());
    outputDevice_ = int(BASS_GetDevice());

    const std::shared_ptr<KWBassSource> source = currentSourceInternal();
    const double position = source ? source->currentPosition() : 0;
    if (position == 0 || (source && position == source->totalLength())) currentPosition_ = 0;
    if (audioFadeOnStateChangex_ && position > kStateFade) {
        if (auto mixer = outputMixer()) mixer->playWithFadeIn(kStateFade);
    } else {
        // The effective volume, so that a muted engine resumes silent.
        if (outputMixer_) outputMixer_->setVolume(effectiveVolume());
        if (auto mixer = outputMixer()) mixer->play();
    }

    // An endless stream cannot resume where it paused: it is requested anew.
    if (std::dynamic_pointer_cast<KWBassSourceURL>(currentSource_) && source && source->isEndlessStream()) {
        outputMixerDidStall(outputMixerHandle());
        playURL(source->url(), source->userInfo());
    }
    // A silent gap running, or suspended by a pause or stop: the next track starts now.
    if (playNextTimer_) {
        killPlayNextTimer();
        playNext();
    }
    resetPositionTimer();
    return true;
}

void KWBass::stopPlaying(KWBassState state, bool fade) {
    setValue("bassState", bassState_, state);
    addressDevice(libraryDevice_ ? int(*libraryDevice_) : -1);
    const std::shared_ptr<KWBassSource> source = currentSourceInternal();
    currentPosition_ = source ? source->currentPosition() : 0;
    // A fade needs a mixer that is playing: the slide follows what is heard, and one that ended
    // or stalled would never finish it (the output would run on and the device stay taken).
    const bool audible = outputMixer_ && BASS_ChannelIsActive(outputMixer_->mainHandle()) == BASS_ACTIVE_PLAYING;
    if (fade && audible) {
        std::weak_ptr<KWBass> weakEngine = self<KWBass>();
        std::shared_ptr<KWBassAudioDevice> device = currentAudioDevice_;
        const int output = int(BASS_GetDevice());
        // Runs on the sync thread when the fade ends: it touches no engine state, and does
        // nothing once the engine is gone (whose release freed the output and the device).
        outputMixer_->setCompletionBlock([weakEngine, device, output] {
            if (weakEngine.expired()) return;
            pauseOutputOf(output);
            if (device) device->unhogDevice();
        });
        outputMixer_->stopWithFadeOut(kStateFade);
    } else {
        if (outputMixer_) outputMixer_->stop();
        if (currentAudioDevice_) currentAudioDevice_->unhogDevice();
        BASS_Pause();
    }
    killPositionTimer();
    if (playNextTimer_) playNextTimer_->invalidate();  // the silent gap stays suspended in its field
}

bool KWBass::isMainThread() const {
    return std::this_thread::get_id() == mainThread_ || dispatch_get_current_queue() == dispatch_get_main_queue();
}

// ---- position pulse ----------------------------------------------------------------------------

void KWBass::resetPositionTimer() {
    killPositionTimer();
    positionTimer_ = GCDTimer::timerOnMainQueue(kPositionPulseLeeway, std::string("position_timer"));
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    positionTimer_->scheduleBlock(
        [weakEngine] {
            if (auto engine = weakEngine.lock()) engine->pulsePosition();
        },
        kPositionPulseInterval, true);
    pulsePosition();
}

void KWBass::pulsePosition() {
    // Observers of the position (and of the time left) read it anew.
    willChangeValueForKey("currentPosition");
    didChangeValueForKey("currentPosition");
}

void KWBass::killPositionTimer() {
    if (positionTimer_) positionTimer_->invalidate();
    positionTimer_.reset();
}

// ---- stall reports -----------------------------------------------------------------------------

bool KWBass::isStalled() const {
    const bool mixerStalled = outputMixer_ && BASS_ChannelIsActive(outputMixer_->mainHandle()) == BASS_ACTIVE_STALLED;
    return mixerStalled || loading_;
}

void KWBass::outputMixerDidStall(uint32_t mixer) {
    if (!isMainThread()) {
        // The debounce and its timers live on the main queue; the hop is well within it. The
        // engine is held weakly here: its last release must not happen on a library thread.
        kw::bass::onMainQueue<KWBass>(
            weak_from_this(), [mixer](const std::shared_ptr<KWBass>& engine) { engine->outputMixerDidStall(mixer); });
        return;
    }
    if (!currentSource_ && !loading_) return;
    if (unstallTimer_) unstallTimer_->invalidate();
    unstallTimer_.reset();
    if (stallTimer_) return;
    stallTimer_ = GCDTimer::timerOnMainQueue(kStallTimerLeeway, std::string("stalltimer"));
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    stallTimer_->scheduleBlock(
        [weakEngine] {
            auto engine = weakEngine.lock();
            if (!engine) return;
            if (engine->isStalled()) engine->reportStall();
            engine->stallTimer_.reset();
        },
        kStallDelay);
}

void KWBass::outputMixerDidUnstall(uint32_t mixer) {
    if (!isMainThread()) {
        kw::bass::onMainQueue<KWBass>(
            weak_from_this(), [mixer](const std::shared_ptr<KWBass>& engine) { engine->outputMixerDidUnstall(mixer); });
        return;
    }
    auto delegate = this->delegate();
    if (!delegate || !delegate->respondsTo(KWBassPlayDelegate::SourceStallStateChange)) return;
    if (stallTimer_) stallTimer_->invalidate();
    stallTimer_.reset();
    if (unstallTimer_) return;
    unstallTimer_ = GCDTimer::timerOnMainQueue(kStallTimerLeeway, std::string("unstalltimer"));
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    unstallTimer_->scheduleBlock(
        [weakEngine] {
            auto engine = weakEngine.lock();
            if (!engine) return;
            engine->reportUnstall();
            engine->unstallTimer_.reset();
        },
        kUnstallDelay);
}

void KWBass::reportStall() {
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::SourceStallStateChange))
        delegate->bassSourceStallStateChange(self<KWBass>(), true);
}

void KWBass::reportUnstall() {
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::SourceStallStateChange))
        delegate->bassSourceStallStateChange(self<KWBass>(), false);
}

// ---- network activity --------------------------------------------------------------------------

void KWBass::sourceStartedNetworkActivity(const std::shared_ptr<KWBassSource>&) { ++networkActivityCount_; }

void KWBass::sourceStoppedNetworkActivity(const std::shared_ptr<KWBassSource>&) {
    int64_t count = networkActivityCount_.load();
    while (count > 0 && !networkActivityCount_.compare_exchange_weak(count, count - 1)) {
    }
}
