// KWBass: track advance and the sources' reports.
#include "engine/KWBass.h"

void KWBass::playNext() {}

void KWBass::killPlayNextTimer() {
    if (playNextTimer_) playNextTimer_->invalidate();
    playNextTimer_.reset();
}
