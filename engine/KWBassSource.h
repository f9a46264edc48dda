// A playable track of the engine: what every kind of source (file, span, network stream) has in
// common. The kinds add their channels and reports on top.
#pragma once

#include "platform/foundation/observable.h"
#include "platform/foundation/url.h"

#include <cstdint>

class KWBassSource : public kw::Observable {
public:
    // The track's URL, given by the kind's initialiser.
    const kw::URLRef& url() const { return url_; }
    // The host's token for the track; compared by identity.
    const kw::ObjectRef& userInfo() const { return userInfo_; }
    void setUserInfo(kw::ObjectRef userInfo) { setValue("userInfo", userInfo_, std::move(userInfo)); }
    // The audio library channel that decodes the track; 0 while there is none.
    uint32_t sourceHandle() const { return sourceHandle_; }

protected:
    explicit KWBassSource(kw::URLRef url) : url_(std::move(url)) {}
    void setSourceHandle(uint32_t handle) { sourceHandle_ = handle; }

private:
    const kw::URLRef url_;
    kw::ObjectRef userInfo_;
    uint32_t sourceHandle_ = 0;
};
