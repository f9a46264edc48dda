// KWBass: track requests (play now, queue next), preloading and retry.
#include "engine/KWBass.h"

void KWBass::playURL(const kw::URLRef& url, const kw::ObjectRef& userInfo)
{
    playURL(url, 0, 0, userInfo);
}

void KWBass::playURL(const kw::URLRef& url, float startPos, float length, const kw::ObjectRef& userInfo)
{
    lastRequestedTrackUserInfo_ = userInfo;
}
