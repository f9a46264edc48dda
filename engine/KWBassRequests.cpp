// KWBass: track requests (play now, queue next), preloading and retry.
#include "engine/KWBass.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

namespace {

bool extendedLog() { return kw::UserDefaults::standardUserDefaults().boolForKey("KWPlayProcessExtendedLog"); }

}  // namespace

void KWBass::setCurrentSource(const std::shared_ptr<KWBassSource>& source)
{
    willChangeValueForKey("currentSource");
    currentSource_ = source;
    didChangeValueForKey("currentSource");
}

float KWBass::effectiveCrossFadeTime() const
{
    return gapOverlapEnabled_ && !shouldAutopauseOnAdvance_ ? float(crossFadingTime_) : 0.0f;
}

void KWBass::setCurrentSourceInternal(const std::shared_ptr<KWBassSource>& source)
{
    if (source) {
        source->setCrossFadeTime(effectiveCrossFadeTime());
        const bool attached = attachSourceToMixer(source);
        if (extendedLog()) kw::logFormat("setCurrentSourceInternal:: Should be gapless %d", int(attached));
    }
    currentSourceInternal_ = source;
}

void KWBass::playURL(const kw::URLRef& url, const kw::ObjectRef& userInfo)
{
    playURL(url, 0, 0, userInfo);
}

void KWBass::playURL(const kw::URLRef& url, float startPos, float length, const kw::ObjectRef& userInfo)
{
    lastRequestedTrackUserInfo_ = userInfo;
}
