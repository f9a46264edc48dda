// KWBass: the source slots (the attached source, the preloaded next one, the queued track) and
// the join of the next source with the attached one, made inside the mixer on the mixing thread:
// at the exact end of the current source's data (gapless), from its fading point (cross-fade),
// or after a silent gap the mixer counts out, also for a next source loaded only during the gap
// (a counter of the gap, let in at the end of the data, tells what is left of it). The main
// queue fills the slots and sets a join up or takes it down; the mixing thread lets the waiting
// source in.
#include "engine/KWBass.h"

#include "engine/KWBassPrivate.h"
#include "platform/foundation/log.h"

#include <algorithm>
#include <cmath>

// ---- the source slots ------------------------------------------------------------------------

void KWBass::setCurrentSource(const std::shared_ptr<KWBassSource>& source) {
    willChangeValueForKey("currentSource");
    currentSource_ = source;
    didChangeValueForKey("currentSource");
}

std::shared_ptr<KWBassSource> KWBass::currentSourceInternal() const {
    std::lock_guard lock(slotsMutex_);
    return currentSourceInternal_;
}

std::shared_ptr<KWBassSource> KWBass::nextSource() const {
    std::lock_guard lock(slotsMutex_);
    return nextSource_;
}

void KWBass::setNextSource(std::shared_ptr<KWBassSource> source) {
    // A source waiting in the mixer to join is the one being replaced.
    withdrawJoin();
    willChangeValueForKey("nextSource");
    {
        std::lock_guard lock(slotsMutex_);
        std::swap(nextSource_, source);
    }
    didChangeValueForKey("nextSource");
    // `source` is the one replaced: let go here, outside the lock.
}

std::shared_ptr<KWNextTrackDescriptor> KWBass::nextTrackDescriptor() const {
    std::lock_guard lock(slotsMutex_);
    return nextTrackDescriptor_;
}

void KWBass::setNextTrackDescriptor(std::shared_ptr<KWNextTrackDescriptor> descriptor) {
    std::lock_guard lock(slotsMutex_);
    std::swap(nextTrackDescriptor_, descriptor);
    // The lock is released before the one replaced goes (destruction runs in reverse order).
}

void KWBass::setCurrentSourceInternal(const std::shared_ptr<KWBassSource>& source) {
    // A join waiting for the current source ends with it.
    withdrawJoin();
    if (source) {
        source->setDelegate(self<KWBass>());
        source->setCrossFadeTime(effectiveCrossFadeTime());
        const bool attached = attachSourceToMixer(source);
        if (kw::engine::playProcessLog())
            kw::logFormat("setCurrentSourceInternal:: Should be gapless %d", int(attached));
    }
    std::shared_ptr<KWBassSource> previous = source;
    {
        std::lock_guard lock(slotsMutex_);
        std::swap(currentSourceInternal_, previous);
    }
    previous.reset();
    updateJoin();
}

// ---- joins -----------------------------------------------------------------------------------

float KWBass::effectiveCrossFadeTime() const {
    return gapOverlapEnabled_ && !shouldAutopauseOnAdvance_ ? float(crossFadingTime_) : 0.0f;
}

std::optional<KWBass::JoinKind> KWBass::joinKindFor(const std::shared_ptr<KWBassSource>& current,
                                                    const std::shared_ptr<KWBassSource>& next) const {
    if (!current || !next || current == next || !outputMixer_ || shouldAutopauseOnAdvance_) return std::nullopt;
    if (nextTrackDescriptor()) return std::nullopt;
    const DWORD channel = current->sourceHandle();
    if (!channel || !next->sourceHandle() || BASS_Mixer_ChannelGetMixer(channel) != outputMixer_->mainHandle())
        return std::nullopt;
    // The fading point where the source's own sync takes it (in a span's part of the file).
    if (current->crossFadeLength() > 0) {
        if (audioSynchronizeSampleRate_ && current->sampleRate() != next->sampleRate()) return std::nullopt;
        // Past the fading point already: the advance there happens on the main queue.
        const QWORD decoded = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
        if (decoded == QWORD(-1) || BASS_ChannelBytes2Seconds(channel, decoded) >= current->fadingPoint())
            return std::nullopt;
        return JoinKind::CrossFade;
    }
    if (needsSampleRateChangeForNextSource(next) != 0) return std::nullopt;
    if (gapOverlapEnabled_ && crossFadingTime_ < 0) return JoinKind::Gap;
    if (gapOverlapEnabled_ && crossFadingTime_ != 0) return std::nullopt;
    return JoinKind::Gapless;
}

void KWBass::updateJoin(bool again) {
    settleJoin();
    if (joinBehindGap()) return;
    updateGapCounters();
    const std::shared_ptr<KWBassSource> current = currentSourceInternal(), next = nextSource();
    const std::optional<JoinKind> kind = joinKindFor(current, next);
    bool waiting;
    {
        std::lock_guard lock(slotsMutex_);
        waiting = joinWaiting_ && kind == joinKind_;
    }
    if (!again && waiting && outputMixer_ && joinMixer_.lock() == outputMixer_) return;
    withdrawJoin();
    if (!kind) return;
    next->setDelegate(self<KWBass>());
    next->setCrossFadeTime(effectiveCrossFadeTime());
    // A gap's silence is counted out by the mixer itself, in frames, from the end of the current
    // source's data.
    const int64_t delay = *kind == JoinKind::Gap ? outputMixer_->framesFor(std::fabs(crossFadingTime_)) : 0;
    if (!attachSourceToMixer(next, true, delay)) {
        if (outputMixer_) outputMixer_->removeSource(next);
        return;
    }
    if (*kind == JoinKind::CrossFade) {
        const DWORD channel = current->sourceHandle();
        const DWORD type = BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME;
        if (!joinSync_.set(channel, type, BASS_ChannelSeconds2Bytes(channel, current->fadingPoint()), joinAtFadingPoint,
                           weak_from_this(), kw::bass::Sync::Side::Mixer)) {
            outputMixer_->removeSource(next);
            return;
        }
    }
    joinMixer_ = outputMixer_;
    std::lock_guard lock(slotsMutex_);
    joinWaiting_ = true;
    joinKind_ = *kind;
}

void KWBass::withdrawJoin() {
    std::shared_ptr<KWBassSource> waiting;
    {
        std::lock_guard lock(slotsMutex_);
        if (joinWaiting_) waiting = nextSource_;
        joinWaiting_ = false;
        gapRunning_ = false;
    }
    joinSync_.reset();
    // It leaves the mixer it waited in (gone already when that mixer was dropped); it stays
    // preloaded.
    if (auto mixer = joinMixer_.lock(); mixer && waiting) mixer->removeSource(waiting);
    joinMixer_.reset();
}

void KWBass::joinWaitingSource(uint32_t endingChannel, JoinKind kind, uint32_t mixer) {
    // The mixing thread, inside the mixer's lock: nothing here allocates, logs or waits for long.
    if (!letInWaitingSource(endingChannel, kind, mixer) && kind == JoinKind::Gapless)
        startGapCounter(endingChannel, mixer);
}

bool KWBass::letInWaitingSource(uint32_t endingChannel, JoinKind kind, uint32_t mixer) {
    DWORD next = 0;
    {
        std::lock_guard lock(slotsMutex_);
        // The end of the data also starts a silent gap.
        if (kind == JoinKind::Gapless && joinKind_ == JoinKind::Gap) kind = JoinKind::Gap;
        if (!joinWaiting_ || joinKind_ != kind || joinedFrom_ || gapRunning_ || !nextSource_ ||
            !currentSourceInternal_ || currentSourceInternal_->sourceHandle() != endingChannel)
            return false;
        next = nextSource_->sourceHandle();
    }
    // Still waiting in this very mixer (a device switch empties the mixer it waited in).
    if (!next || !mixer || BASS_Mixer_ChannelGetMixer(next) != mixer) return false;
    {
        std::lock_guard lock(slotsMutex_);
        // The main queue may have withdrawn it meanwhile (it takes it out of the mixer only after
        // this pass, whose lock is held here).
        if (!joinWaiting_ || joinKind_ != kind || !nextSource_ || nextSource_->sourceHandle() != next) return false;
        if (kind == JoinKind::Gap) {
            // It plays behind the gap, which keeps the mixer going meanwhile; the heard end of the
            // current source and the gap's end change the slots on the main queue.
            gapRunning_ = true;
        } else {
            // The advance: the queued track is forgotten (there is none while a source waits),
            // the next source becomes the attached one, and the one it replaces is let go on the
            // main queue.
            joinedFrom_ = std::move(currentSourceInternal_);
            currentSourceInternal_ = std::move(nextSource_);
            joinWaiting_ = false;
        }
    }
    BASS_Mixer_ChannelFlags(next, 0, BASS_MIXER_CHAN_PAUSE);
    // The mixer's buffer: its ended state goes, what was mixed before the join stays.
    if (kind != JoinKind::CrossFade) BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE);
    return true;
}

void KWBass::startGapCounter(uint32_t endingChannel, uint32_t mixer) {
    DWORD counter;
    {
        std::lock_guard lock(slotsMutex_);
        counter = gapCounterArmed_;
    }
    // The main queue changes the counters only inside this mixer's lock, held here.
    if (!counter || !mixer || BASS_Mixer_ChannelGetMixer(counter) != mixer) return;
    {
        std::lock_guard lock(slotsMutex_);
        if (gapCounterArmed_ != counter) return;
        gapCounterArmed_ = 0;
        gapCounterRunning_ = counter;
        gapCounterRanFor_ = endingChannel;
    }
    BASS_Mixer_ChannelFlags(counter, 0, BASS_MIXER_CHAN_PAUSE);
    // As at a join: the mixer's ended state goes, and the counter follows at once.
    BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE);
}

bool KWBass::gapRunningInMixer() const {
    std::lock_guard lock(slotsMutex_);
    return joinWaiting_ && joinKind_ == JoinKind::Gap && gapRunning_;
}

bool KWBass::letInAfterGap() {
    settleJoin();
    if (!gapRunningInMixer()) return false;
    std::shared_ptr<KWBassSource> replaced;
    willChangeValueForKey("nextSource");
    {
        std::lock_guard lock(slotsMutex_);
        if (joinWaiting_ && joinKind_ == JoinKind::Gap && gapRunning_ && nextSource_) {
            replaced = std::move(currentSourceInternal_);
            currentSourceInternal_ = std::move(nextSource_);
            joinWaiting_ = false;
            gapRunning_ = false;
        }
    }
    didChangeValueForKey("nextSource");
    if (!replaced) return false;
    joinSync_.reset();
    joinMixer_.reset();
    // The one it replaced left the mixer at its heard end; it goes here, outside the lock.
    if (outputMixer_) outputMixer_->removeSource(replaced);
    replaced.reset();
    updateJoin();
    if (const auto current = currentSourceInternal(); current && preloadBehindGap_.lock() == current) {
        preloadBehindGap_.reset();
        loadNext();
    }
    return true;
}

void KWBass::updateGapCounters() {
    const std::shared_ptr<KWOutputMixer> mixer = outputMixer_;
    if (!mixer) return;
    const std::shared_ptr<KWBassSource> current = currentSourceInternal(), next = nextSource();
    const DWORD channel = current ? current->sourceHandle() : 0, nextChannel = next ? next->sourceHandle() : 0;
    const bool wanted = gapOverlapEnabled_ && crossFadingTime_ < 0 && !shouldAutopauseOnAdvance_;
    const int64_t frames = wanted ? mixer->framesFor(std::fabs(crossFadingTime_)) : 0;
    // Inside the mixer's lock, where the mixing thread lets a counter in.
    kw::bass::ChannelLock lock(mixer->mainHandle());
    DWORD armed, running, ranFor;
    {
        std::lock_guard slots(slotsMutex_);
        armed = gapCounterArmed_;
        running = gapCounterRunning_;
        ranFor = gapCounterRanFor_;
    }
    // A gap after a source that is neither current nor the next one (joined behind a gap, and
    // over before the main queue made it current) is over; a source joined behind it keeps its
    // own delay.
    if (running && (!ranFor || (ranFor != channel && ranFor != nextChannel))) {
        mixer->dropGapCounter(running);
        running = 0;
    }
    if (!wanted || frames <= 0 || !mixer->gapCounterWaits(armed, frames)) {
        if (armed != running) mixer->dropGapCounter(armed);
        armed = wanted && frames > 0 ? mixer->armGapCounter(frames, running) : 0;
    }
    std::lock_guard slots(slotsMutex_);
    gapCounterArmed_ = armed;
    gapCounterRunning_ = running;
    if (!running) gapCounterRanFor_ = 0;
}

bool KWBass::joinBehindGap() {
    const std::shared_ptr<KWOutputMixer> mixer = outputMixer_;
    const std::shared_ptr<KWBassSource> current = currentSourceInternal(), next = nextSource();
    if (!mixer || !current || !next || current == next || !next->sourceHandle() || nextTrackDescriptor() ||
        !gapOverlapEnabled_ || crossFadingTime_ >= 0 || shouldAutopauseOnAdvance_ ||
        needsSampleRateChangeForNextSource(next) != 0)
        return false;
    DWORD counter;
    {
        std::lock_guard lock(slotsMutex_);
        counter = gapCounterRanFor_ == current->sourceHandle() ? gapCounterRunning_ : 0;
        if (joinWaiting_ && gapRunning_) return false;  // one joined already
    }
    if (!counter || mixer->gapFramesLeft(counter) <= 0) return false;
    // A join set up while the current source was still in the mixer waits for an end that passed.
    withdrawJoin();
    next->setDelegate(self<KWBass>());
    next->setCrossFadeTime(effectiveCrossFadeTime());
    bool attached = false;
    {
        // What is left of the gap and the delay the next source is given, in one hold of the
        // mixer: no frame is mixed between the two.
        kw::bass::ChannelLock lock(mixer->mainHandle());
        const int64_t left = mixer->gapFramesLeft(counter);
        if (left > 0 && attachSourceToMixer(next, true, left)) {
            BASS_Mixer_ChannelFlags(next->sourceHandle(), 0, BASS_MIXER_CHAN_PAUSE);
            attached = true;
        }
    }
    if (!attached) {
        mixer->removeSource(next);
        return false;
    }
    joinMixer_ = mixer;
    std::lock_guard lock(slotsMutex_);
    joinWaiting_ = true;
    joinKind_ = JoinKind::Gap;
    gapRunning_ = true;
    return true;
}

void KWBass::settleJoin() {
    std::shared_ptr<KWBassSource> replaced;
    {
        std::lock_guard lock(slotsMutex_);
        replaced = std::move(joinedFrom_);
    }
    if (!replaced) return;
    // The join's sync fired (or is no longer of use) and the mixer it waited in is the current one.
    joinSync_.reset();
    joinMixer_.reset();
}

void KWBass::joinAtFadingPoint(HSYNC, DWORD channel, DWORD, void* user) {
    if (auto engine = kw::bass::callbackTarget<KWBass>(user))
        engine->joinWaitingSource(channel, JoinKind::CrossFade, BASS_Mixer_ChannelGetMixer(channel));
}
