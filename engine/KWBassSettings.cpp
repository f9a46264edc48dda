// KWBass: output settings (volume, mute, pan, channel mode, resampling quality), the output
// sample rate and its following of each source's rate, and the position of the current source
// (position, seek, lengths, descriptions).
#include "engine/KWBass.h"

#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassSourceFile.h"
#include "platform/audio/audiolib.h"
#include "platform/foundation/log.h"

#include <algorithm>
#include <cmath>

namespace {

// A seek past the end lands this far before it.
constexpr double kEndMargin = 0.1;
// resetPositionIfEndless goes back to the start only from further in than this.
constexpr double kRestartThreshold = 5.0;
// A rate change's handler runs this long after the device manager saw the new rate, or after
// the longer wait when no pass shows it (the output mixer resamples to whatever the device runs).
constexpr double kRateSettleDelay = 0.1;
constexpr double kRateChangeTimeout = 2.0;

}  // namespace

// ---- output ----------------------------------------------------------------------------------

void KWBass::setVolume(float volume) {
    setValue("volume", volume_, volume);
    if (outputMixer_) outputMixer_->setVolume(effectiveVolume());
}

void KWBass::setMute(bool mute) {
    setValue("mute", mute_, mute);
    // The stored volume stays; un-muting gives it back.
    if (outputMixer_) outputMixer_->setVolume(effectiveVolume());
}

void KWBass::setChannelsPan(float pan) {
    setValue("channelsPan", channelsPan_, std::trunc(pan));
    if (outputMixer_) outputMixer_->setChannelsPan(pan);
}

void KWBass::setAudioChannelsMode(int64_t mode) {
    setValue("audioChannelsMode", audioChannelsMode_, mode);
    updateAudioUpmix();
    updateBS2B();
}

int64_t KWBass::audioResampleAntiAliasing() const { return int64_t(BASS_GetConfig(BASS_CONFIG_SRC)); }

void KWBass::setAudioResampleAntiAliasing(int64_t quality) {
    // Linear interpolation (0) is never chosen.
    quality = std::max<int64_t>(quality, 1);
    if (quality == audioResampleAntiAliasing()) return;
    if (!setConfigForOption(BASS_CONFIG_SRC, uint32_t(std::min<int64_t>(quality, UINT32_MAX)))) {
        kw::logLine("Error setting engine SRC quality!");
        return;
    }
    if (outputMixer_ && !BASS_ChannelSetAttribute(outputMixer_->mainHandle(), BASS_ATTRIB_SRC, float(quality)))
        kw::logLine("Error setting mixer SRC quality!");
    if (currentSource_ && !BASS_ChannelSetAttribute(currentSource_->sourceHandle(), BASS_ATTRIB_SRC, float(quality)))
        kw::logLine("Error setting source SRC quality!");
    willChangeValueForKey("audioResampleAntiAliasing");
    didChangeValueForKey("audioResampleAntiAliasing");
}

// ---- sample rate -----------------------------------------------------------------------------

void KWBass::setAudioSynchronizeSampleRate(bool follow) {
    setValue("audioSynchronizeSampleRate", audioSynchronizeSampleRate_, follow);
    // The join with a preloaded next track is decided anew: it may need the device at its rate.
    updateJoin();
    const int64_t rate = needsSampleRateChangeForNextSource(currentSource_);
    if (rate == 0) return;
    const bool wasPlaying = isPlaying();
    pause();
    // Held in single precision, as hosts hold positions.
    const float position = float(currentPosition());
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    setBestSampleRate(rate, [weakEngine, position, wasPlaying] {
        auto engine = weakEngine.lock();
        if (!engine) return;
        // The mixer at the new rate takes the source again, where it was.
        engine->setCurrentSourceInternal(engine->currentSource_);
        engine->setCurrentPosition(position);
        if (wasPlaying) engine->play();
    });
}

void KWBass::setAudioSampleRate(int64_t rate) {
    storeAudioSampleRate(rate);
    // The join with a preloaded next track is decided anew against the rate set.
    updateJoin();
}

void KWBass::storeAudioSampleRate(int64_t rate) {
    if (currentAudioDevice_) currentAudioDevice_->setSampleRate(rate);
    setValue("audioSampleRate", audioSampleRate_, rate);
}

int64_t KWBass::needsSampleRateChangeForNextSource(const std::shared_ptr<KWBassSource>& source) const {
    const std::shared_ptr<KWBassAudioDevice>& device = currentAudioDevice_;
    if (!source || !audioSynchronizeSampleRate_ || !device || device->isAirplay()) return 0;
    const int64_t best = device->bestCompatibleSampleRateTo(int64_t(source->sampleRate()));
    return best == audioSampleRate_ ? 0 : best;
}

void KWBass::setBestSampleRate(int64_t rate, std::function<void()> handler) {
    // A newer call replaces the earlier one, whose handler then never runs.
    cancelPendingSampleRateChange();
    if (currentAudioDevice_ && currentAudioDevice_->sampleRate() == rate) {
        setOutputMixer(nullptr);  // the next use makes one at the new rate
        storeAudioSampleRate(rate);
        if (handler) handler();
        return;
    }
    storeAudioSampleRate(rate);
    setOutputMixer(nullptr);

    // The handler runs once a pass of the device manager sees the device at the rate (the
    // device model starts one on every change of a nominal rate), or after a timeout when no
    // pass shows it: a device that never takes the rate does not hold the track back for good.
    const uint64_t request = ++sampleRateRequest_;
    sampleRateHandler_ = std::move(handler);
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    deviceManager_->setCompletionBlock([weakEngine, request, rate] {
        auto engine = weakEngine.lock();
        if (!engine || engine->sampleRateRequest_ != request) return;
        const auto& device = engine->currentAudioDevice_;
        if (device && device->sampleRate() == rate) engine->finishSampleRateChange(request, kRateSettleDelay);
    });
    sampleRateTimer_ = GCDTimer::timerOnMainQueue(std::string("sampleratetimer"));
    sampleRateTimer_->scheduleBlock(
        [weakEngine, request] {
            if (auto engine = weakEngine.lock()) engine->finishSampleRateChange(request, 0);
        },
        kRateChangeTimeout);
}

void KWBass::finishSampleRateChange(uint64_t request, double delay) {
    if (request != sampleRateRequest_ || !sampleRateTimer_) return;
    deviceManager_->setCompletionBlock(nullptr);
    sampleRateTimer_->invalidate();
    sampleRateTimer_.reset();
    std::function<void()> handler = std::move(sampleRateHandler_);
    sampleRateHandler_ = nullptr;
    if (!handler) return;
    if (delay <= 0) {
        handler();
        return;
    }
    // Still dropped by a newer request or a newer source until it runs.
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    sampleRateTimer_ = GCDTimer::timerOnMainQueue(std::string("sampleratehandler"));
    sampleRateTimer_->scheduleBlock(
        [weakEngine, request, handler] {
            auto engine = weakEngine.lock();
            if (!engine || engine->sampleRateRequest_ != request) return;
            engine->sampleRateTimer_.reset();
            handler();
        },
        delay);
}

void KWBass::cancelPendingSampleRateChange() {
    if (!sampleRateTimer_) return;
    ++sampleRateRequest_;
    deviceManager_->setCompletionBlock(nullptr);
    sampleRateTimer_->invalidate();
    sampleRateTimer_.reset();
    sampleRateHandler_ = nullptr;
}

// ---- position --------------------------------------------------------------------------------

double KWBass::currentPosition() {
    const std::shared_ptr<KWBassSource> source = currentSource_;
    if (!source) return 0;
    if (isSeeking_) return currentPosition_;
    const DWORD channel = source->sourceHandle();
    // What is heard, allowing for what lies buffered between the mixer and the ear; out of a
    // mixer, the source's own position.
    const QWORD heard = BASS_Mixer_ChannelGetPosition(channel, BASS_POS_BYTE);
    currentPosition_ = heard == QWORD(-1) ? source->currentPosition()
                                          : BASS_ChannelBytes2Seconds(channel, heard) - source->startPosition();
    if (!(currentPosition_ >= 0)) currentPosition_ = 0;
    return currentPosition_;
}

void KWBass::setCurrentPosition(double seconds) {
    willChangeValueForKey("currentPosition");
    seekTo(seconds);
    didChangeValueForKey("currentPosition");
}

void KWBass::seekTo(double seconds) {
    const std::shared_ptr<KWBassSource> source = currentSource_;
    if (!(seconds >= 0)) {
        currentPosition_ = 0;
        return;
    }
    // An endless stream has no position to go to.
    if (source && source->isEndlessStream()) return;
    // Past the end: just before it. Only with a known length, and never before the start. With
    // no source there is no length: any position is its start.
    const double length = source ? source->totalLength() : 0;
    if (length > 0 && seconds >= length) seconds = std::max(0.0, length - kEndMargin);
    if (!source) seconds = 0;
    currentPosition_ = seconds;
    // The mixer is made when there is none, and stopped and played again also with no source
    // (the host hears the end of a stall after it either way).
    auto mixer = outputMixer();
    // A stalled mixer keeps playing where it waits; only the stored value changes.
    if (!mixer || BASS_ChannelIsActive(mixer->mainHandle()) == BASS_ACTIVE_STALLED) return;
    isSeeking_ = true;
    const DWORD channel = source ? source->sourceHandle() : 0;
    const QWORD from = channel ? BASS_ChannelGetPosition(channel, BASS_POS_BYTE) : QWORD(-1);
    BASS_ChannelStop(mixer->mainHandle());
    if (channel)
        BASS_Mixer_ChannelSetPosition(channel, BASS_ChannelSeconds2Bytes(channel, seconds + source->startPosition()),
                                      BASS_POS_BYTE);
    mixer->resetBuffer();
    // Played again also while paused: the engine pauses the whole output instead.
    BASS_ChannelPlay(mixer->mainHandle(), FALSE);
    outputMixerDidUnstall(source ? source->mainHandler() : 0);
    isSeeking_ = false;
    // A seek over the preload point (a start position too) asks for the next track now, unless
    // it is preloaded: the sync there never fires, and the track would be asked for only at the
    // end, too late for a gapless join.
    auto file = std::dynamic_pointer_cast<KWBassSourceFile>(source);
    if (file && from != QWORD(-1) && source == currentSourceInternal() && !nextSource() &&
        file->passPreloadPoint(BASS_ChannelBytes2Seconds(channel, from), seconds + source->startPosition()))
        sourceIsAboutToFinish(source);
}

double KWBass::timeLeft() {
    const std::shared_ptr<KWBassSource> source = currentSource_;
    if (source && source->isEndlessStream()) return currentPosition();
    return currentPosition_ - (source ? source->totalLength() : 0);
}

double KWBass::totalLength() const {
    if (playNextTimer_) return -1;  // a silent gap before the next track
    return currentSource_ ? currentSource_->totalLength() : 0;
}

float KWBass::currentSourcePercentPlayed() {
    const double position = currentPosition();
    return float(position / totalLength());
}

float KWBass::currentSourceTotalLength() const { return currentSource_ ? float(currentSource_->totalLength()) : 0; }

double KWBass::downloadProgress() const { return currentSource_ ? currentSource_->downloadProgress() : 0; }

void KWBass::restartTotalTimeCalculation() {
    if (currentSource_) currentSource_->restartTotalTimeCalculation();
}

bool KWBass::resetPositionIfEndless() {
    if (!(currentPosition() > kRestartThreshold)) return false;
    if (auto source = currentSourceInternal(); source && source->isEndlessStream()) return false;
    setCurrentPosition(0);
    return true;
}

std::optional<std::string> KWBass::currentSourceDescription() const {
    if (!currentSource_) return std::nullopt;
    return currentSource_->description();
}

std::optional<std::string> KWBass::currentSourceAdvancedDescription() const {
    if (!currentSource_) return std::nullopt;
    return currentSource_->advancedDescription();
}
