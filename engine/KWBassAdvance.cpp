// KWBass: track advance (gapless, cross-fade overlap, silent gap, pause at each end, the move to
// the next span of a file), the advance settings, and what the engine does with its sources'
// reports.
#include "engine/KWBass.h"

#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassPrivate.h"
#include "engine/KWBassSourceFilePartial.h"
#include "engine/KWNextTrackDescriptor.h"
#include "platform/foundation/log.h"

#include <cmath>

using kw::engine::playProcessLog;

namespace {

constexpr uint64_t kGapTimerLeeway = 100000000;  // 0.1 s

}  // namespace

// ---- the advance -----------------------------------------------------------------------------

void KWBass::playNext() {
    settleJoin();
    if (!nextTrackDescriptor() && !nextSource() && currentSource_) {
        // The host may queue a track from within this call.
        if (auto delegate = this->delegate())
            delegate->bassRequiresNextURLForUserInfo(self<KWBass>(), trackAskedAbout());
    }
    const std::shared_ptr<KWNextTrackDescriptor> descriptor = nextTrackDescriptor();
    if (descriptor) {
        // The next span of the heard span source's file: that source moves on to it. The
        // descriptor stays queued and a preloaded source is left as it is.
        const kw::URLRef url = descriptor->url();
        auto span = std::dynamic_pointer_cast<KWBassSourceFilePartial>(currentSource_);
        if (url && descriptor->partialLength() != 0 && url->isFileURL() && span && span->url() &&
            span->url()->path() == url->path() && span->canStartAt(descriptor->startPosition())) {
            span->setUserInfo(descriptor->userObject());
            if (span->reuseWithStartPosition(descriptor->startPosition(), descriptor->partialLength()))
                setCurrentPosition(0);
            // Its start sync reports the new span when heard, unless the channel was already past
            // its start: then it is reported here.
            if (!span->reportsItsOwnStart()) notifyDelegateAboutStart();
            if (playProcessLog()) kw::logLine("playNext: Track was processed as partial");
            return;
        }
    }
    if (auto next = nextSource()) {
        // Beside the current source, which plays on to its end in the same mixer.
        setNextTrackDescriptor(nullptr);
        setCurrentSourceInternal(next);
    } else if (descriptor && descriptor->userObject()) {
        // Queued until that request's source is applied.
        kw::bass::onMainQueue<KWBass>(weak_from_this(), [descriptor](const std::shared_ptr<KWBass>& engine) {
            if (descriptor->partialLength() > 0)
                engine->playURL(descriptor->url(), descriptor->startPosition(), descriptor->partialLength(),
                                descriptor->userObject());
            else
                engine->playURL(descriptor->url(), descriptor->userObject());
        });
    } else {
        setCurrentSourceInternal(nullptr);
    }
    setNextSource(nullptr);
}

void KWBass::playNextWithGap() {
    if (crossFadingTime_ >= 0 || !gapOverlapEnabled_ || shouldAutopauseOnAdvance_) {
        playNext();
        return;
    }
    // Not killPlayNextTimer(): a gap the mixer already plays out goes on.
    if (playNextTimer_) playNextTimer_->invalidate();
    playNextTimer_ = GCDTimer::timerOnMainQueue(kGapTimerLeeway, std::string("playnexttimer"));
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    // The timer is the gap as the rest of the engine sees it. When the next source was waiting in
    // the mixer at the end of the data, or joined it while the mixer counted the gap out, the
    // gap is exact and the next track's heard start ends it; the timer only catches up with it.
    // Otherwise the timer's end starts the next track.
    playNextTimer_->scheduleBlock(
        [weakEngine] {
            auto engine = weakEngine.lock();
            if (!engine) return;
            if (!engine->letInAfterGap()) {
                engine->playNext();
                if (!engine->currentSourceInternal()) engine->stop();
            }
            engine->playNextTimer_.reset();
        },
        std::fabs(crossFadingTime_));
    // The position and length read differently during the gap (totalLength -1).
    willChangeValueForKey("currentPosition");
    didChangeValueForKey("currentPosition");
}

void KWBass::killPlayNextTimer() {
    if (playNextTimer_) playNextTimer_->invalidate();
    playNextTimer_.reset();
    // A gap the mixer plays out ends with it: the next track leaves the mixer and stays preloaded.
    if (gapRunningInMixer()) withdrawJoin();
}

// ---- settings --------------------------------------------------------------------------------

void KWBass::setCrossFadingTime(double seconds) {
    const bool rearm = gapOverlapEnabled_ && !shouldAutopauseOnAdvance_;
    if (auto source = currentSourceInternal(); source && rearm) {
        source->setCrossFadeTime(float(seconds));
        source->generateEndSync();
    }
    setValue("crossFadingTime", crossFadingTime_, seconds);
    updateJoin(rearm);
}

void KWBass::setGapOverlapEnabled(bool enabled) {
    const std::shared_ptr<KWBassSource> source = currentSourceInternal();
    if (source) {
        source->setCrossFadeTime(enabled && !shouldAutopauseOnAdvance_ ? float(crossFadingTime_) : 0.0f);
        source->generateEndSync();
    }
    setValue("gapOverlapEnabled", gapOverlapEnabled_, enabled);
    updateJoin(bool(source));
}

void KWBass::setShouldAutopauseOnAdvance(bool autopause) {
    willChangeValueForKey("shouldAutopauseOnAdvance");
    shouldAutopauseOnAdvance_ = autopause;
    didChangeValueForKey("shouldAutopauseOnAdvance");
    // A join waiting for the end of the current track gives way to the pause there.
    updateJoin();
}

// ---- the sources' reports --------------------------------------------------------------------

void KWBass::sourceStartedPlaying(const Source& source) {
    settleJoin();
    // Reported already at the automatic pause that made it current: once is enough.
    const bool announced = source && kw::sameObject(startReportedAtPause_, source);
    startReportedAtPause_.reset();
    // The first frame after a gap the mixer played out is heard: the gap ends here.
    if (source && source == nextSource() && letInAfterGap()) {
        killPlayNextTimer();
        willChangeValueForKey("currentPosition");
        didChangeValueForKey("currentPosition");
    }
    setCurrentSource(source);
    if (!announced) notifyDelegateAboutStart();
}

void KWBass::sourceIsAboutToFinish(const Source& source) {
    settleJoin();
    if (source && source == currentSourceInternal())
        loadNext();
    else if (source && source == nextSource() && gapRunningInMixer())
        preloadBehindGap_ = source;
}

void KWBass::sourceReachedFadingPosition(const Source& source) {
    settleJoin();
    std::shared_ptr<KWBassSource> next;
    {
        // The next source waiting in the mixer joins at this very point on the mixing thread,
        // which may do so while this report runs: the slots and the join are read at one moment,
        // under the lock the join changes them under. Read apart, the join made between the
        // reads left the source joined taken for the one after it, and the advance here dropped it.
        std::lock_guard lock(slotsMutex_);
        if (!source || source != currentSourceInternal_ || !nextSource_) return;
        if (joinWaiting_ && joinKind_ == JoinKind::CrossFade) return;
        next = nextSource_;
    }
    if (shouldAutopauseOnAdvance_) return;
    if (audioSynchronizeSampleRate_ && currentSource_ && currentSource_->sampleRate() != next->sampleRate()) return;
    playNext();
}

void KWBass::sourceFinishedGapplessPlaying(const Source& source) {
    // The mixing thread: only the join of a source already waiting in the mixer, which changes
    // the slots under their lock. Without one, the end report advances on the main queue.
    if (!source) return;
    const DWORD channel = source->sourceHandle();
    joinWaitingSource(channel, JoinKind::Gapless, channel ? BASS_Mixer_ChannelGetMixer(channel) : 0);
}

void KWBass::sourceFinishedPlaying(const Source& source) {
    settleJoin();
    if (shouldAutopauseOnAdvance_) {
        pause();
        if (outputMixer_) outputMixer_->resetBuffer();
        const std::shared_ptr<KWBassSource> next = nextSource();
        const bool queued = bool(nextTrackDescriptor());
        if (!next && !queued) askDelegateForNextURL();
        // The next track counts as started (reported once it exists).
        if (queued || next) sourceStartedPlaying(next);
        startReportedAtPause_ = next;
        willChangeValueForKey("currentPosition");
        currentPosition_ = 0;
        didChangeValueForKey("currentPosition");
    }
    if (source && source == currentSourceInternal()) {
        if (const int64_t rate = needsSampleRateChangeForNextSource(nextSource())) {
            std::weak_ptr<KWBass> weakEngine = self<KWBass>();
            setBestSampleRate(rate, [weakEngine] {
                if (auto engine = weakEngine.lock()) engine->playNextWithGap();
            });
        } else {
            playNextWithGap();
        }
    }
    // After the start of the track attached while paused here; it names the track that ended.
    notifyDelegateAboutFinish(source);
    if (!currentSourceInternal()) stop();
    if (outputMixer_) outputMixer_->removeSource(source);
}

void KWBass::sourceFinishedFadingOut(const Source& source) {
    if (playProcessLog()) kw::logLine("BASS: sourceFinishedFadingOut:");
    if (!source) return;
    if (source != currentSourceInternal()) {
        if (outputMixer_) outputMixer_->removeSource(source);
        return;
    }
    if (bassState_ == KWBassStatePlaying) return;
    currentPosition_ = source->currentPosition();
    if (currentAudioDevice_) currentAudioDevice_->unhogDevice();
    if (outputMixer_) outputMixer_->stop();
}

void KWBass::sourceReachedPartialTransition(const Source& source) {
    // A library thread: only the output is paused here; the state and everything else change on
    // the main queue.
    if (shouldAutopauseOnAdvance_) pauseFromLibraryThread();
    kw::bass::onMainQueue<KWBass>(weak_from_this(), [source](const std::shared_ptr<KWBass>& engine) {
        if (!source || source != engine->currentSourceInternal()) return;
        if (auto delegate = engine->delegate()) delegate->bassRequiresNextURLForUserInfo(engine, source->userInfo());
        // A move to the next span of the file reports its start (playNext); any other next track
        // reports its own when heard.
        engine->playNext();
        engine->loadNext();
    });
}

void KWBass::sourceTimedOutNeedsRecreate(const Source& source, bool) {
    kw::logFormat("Network source timed out: %s", source && source->url() ? source->url()->path().c_str() : "(null)");
}

// ---- reports to the host ---------------------------------------------------------------------

void KWBass::notifyDelegateAboutStart() {
    kw::bass::onMainQueue<KWBass>(weak_from_this(), [](const std::shared_ptr<KWBass>& engine) {
        const std::shared_ptr<KWBassSource> source = engine->currentSource_;
        if (!source) return;
        const kw::ObjectRef userInfo = source->userInfo();
        auto delegate = engine->delegate();
        if (delegate && delegate->respondsTo(KWBassPlayDelegate::SourcePlayingStarted))
            delegate->bassSourcePlayingStarted(engine, source, userInfo);
    });
}

void KWBass::notifyDelegateAboutFinish(const std::shared_ptr<KWBassSource>& source) {
    kw::bass::onMainQueue<KWBass>(weak_from_this(), [source](const std::shared_ptr<KWBass>& engine) {
        if (!source) return;
        auto delegate = engine->delegate();
        if (delegate && delegate->respondsTo(KWBassPlayDelegate::SourcePlayingFinished))
            delegate->bassSourcePlayingFinished(engine, source, source->userInfo());
    });
}

void KWBass::askDelegateForNextURL() {
    kw::bass::onMainQueue<KWBass>(weak_from_this(), [](const std::shared_ptr<KWBass>& engine) {
        const std::shared_ptr<KWBassSource> source = engine->currentSourceInternal();
        if (auto delegate = engine->delegate())
            delegate->bassRequiresNextURLForUserInfo(engine, source ? source->userInfo() : nullptr);
    });
}
