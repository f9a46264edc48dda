// KWBass: the transport state (play, pause, resume, stop), the position pulse and the stall
// reports.
#include "engine/KWBass.h"

#include "platform/audio/audiolib.h"

void KWBass::pause()
{
    if (auto timer = reloadTimer(); timer && isPlaying()) {
        timer->invalidate();
        std::lock_guard lock(timersMutex_);
        reloadTimer_.reset();
        loading_ = false;  // written directly: a pause announces no loading change
    }
    setBassState(KWBassStatePaused);
}

void KWBass::setBassState(KWBassState state)
{
    if (state == bassState_) return;
    setValue("bassState", bassState_, state);
    BASS_Pause();
    killPositionTimer();
    if (playNextTimer_) playNextTimer_->invalidate();  // the silent gap stays suspended in its field
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::PlaybackStateChanged))
        delegate->bassPlaybackStateChanged(self<KWBass>());
}

void KWBass::killPositionTimer()
{
    if (positionTimer_) positionTimer_->invalidate();
    positionTimer_.reset();
}

bool KWBass::isStalled() const
{
    const bool mixerStalled = outputMixer_ && BASS_ChannelIsActive(outputMixer_->mainHandle()) == BASS_ACTIVE_STALLED;
    return mixerStalled || loading_;
}

void KWBass::outputMixerDidStall(uint32_t)
{
    if (!currentSource_ && !loading_) return;
    if (unstallTimer_) unstallTimer_->invalidate();
    unstallTimer_.reset();
    if (stallTimer_) return;
    stallTimer_ = GCDTimer::timerOnMainQueue(1000000, std::string("stalltimer"));
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    stallTimer_->scheduleBlock([weakEngine] {
        auto engine = weakEngine.lock();
        if (!engine) return;
        if (engine->isStalled()) engine->reportStall();
        engine->stallTimer_.reset();
    }, 0.06);
}

void KWBass::outputMixerDidUnstall(uint32_t)
{
    auto delegate = this->delegate();
    if (!delegate || !delegate->respondsTo(KWBassPlayDelegate::SourceStallStateChange)) return;
    if (stallTimer_) stallTimer_->invalidate();
    stallTimer_.reset();
    if (unstallTimer_) return;
    unstallTimer_ = GCDTimer::timerOnMainQueue(1000000, std::string("unstalltimer"));
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    unstallTimer_->scheduleBlock([weakEngine] {
        auto engine = weakEngine.lock();
        if (!engine) return;
        engine->reportUnstall();
        engine->unstallTimer_.reset();
    }, 0.1);
}

void KWBass::reportStall()
{
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::SourceStallStateChange))
        delegate->bassSourceStallStateChange(self<KWBass>(), true);
}

void KWBass::reportUnstall()
{
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::SourceStallStateChange))
        delegate->bassSourceStallStateChange(self<KWBass>(), false);
}
