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
