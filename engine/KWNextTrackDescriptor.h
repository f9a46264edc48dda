// The track queued to play after the current one: where it is, which span of it (none for the
// whole file), and the host's token for it. A plain record; the engine checks nothing in it.
#pragma once

#include "platform/foundation/object.h"
#include "platform/foundation/url.h"

#include <memory>

class KWNextTrackDescriptor final : public kw::Object {
public:
    static std::shared_ptr<KWNextTrackDescriptor> initWithURL(const kw::URLRef& url, float startPosition,
                                                              float partialLength, const kw::ObjectRef& userObject);

    const kw::URLRef& url() const { return url_; }
    void setUrl(kw::URLRef url) { url_ = std::move(url); }
    // Seconds into the file where the span starts; 0 for a whole file.
    float startPosition() const { return startPosition_; }
    void setStartPosition(float seconds) { startPosition_ = seconds; }
    // Seconds the span lasts; 0 means the whole file.
    float partialLength() const { return partialLength_; }
    void setPartialLength(float seconds) { partialLength_ = seconds; }
    // The host's token: it becomes the source's userInfo and is compared by identity.
    const kw::ObjectRef& userObject() const { return userObject_; }
    void setUserObject(kw::ObjectRef object) { userObject_ = std::move(object); }

    std::string className() const override { return "KWNextTrackDescriptor"; }

private:
    KWNextTrackDescriptor() = default;

    kw::URLRef url_;
    float startPosition_ = 0;
    float partialLength_ = 0;
    kw::ObjectRef userObject_;
};
