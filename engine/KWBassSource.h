// A playable track of the engine: one decoding channel of the audio library with what the engine
// and the host know of it and do with it. The kinds (file, span of a file, network stream) open
// their channels and arm their syncs on top; the engine hears from a source through its
// KWBassSourceDelegate.
//
// Construction is in two phases: a kind's factory makes the object, then runs the steps that
// call overridden operations (C++ constructors do not dispatch to the kind).
#pragma once

#include "engine/BassHandle.h"
#include "engine/KWMatrix.h"
#include "platform/foundation/observable.h"
#include "platform/foundation/url.h"

#include <cstdint>
#include <memory>

class KWBassSource;

// The engine's side of a source. Every method is required.
class KWBassSourceDelegate {
public:
    virtual ~KWBassSourceDelegate() = default;
    using Source = std::shared_ptr<KWBassSource>;

    virtual void sourceStartedPlaying(const Source& source) = 0;
    virtual void sourceIsAboutToFinish(const Source& source) = 0;
    virtual void sourceFinishedPlaying(const Source& source) = 0;
    virtual void sourceFinishedFadingOut(const Source& source) = 0;
    virtual void sourceReachedFadingPosition(const Source& source) = 0;
    // On the mixing thread, synchronously: the mixer reached the end of the source.
    virtual void sourceFinishedGapplessPlaying(const Source& source) = 0;
    // On a sync thread, synchronously: a span of a file ended.
    virtual void sourceReachedPartialTransition(const Source& source) = 0;
    virtual void sourceTimedOutNeedsRecreate(const Source& source, bool needsAuth) = 0;
    virtual void sourceStartedNetworkActivity(const Source& source) = 0;
    virtual void sourceStoppedNetworkActivity(const Source& source) = 0;
    virtual bool isPlaying() const = 0;
};

class KWBassSource : public kw::Observable {
public:
    ~KWBassSource() override;

    // ---- identity ----
    // The track's URL, given by the kind's initialiser.
    const kw::URLRef& url() const { return url_; }
    // The host's token for the track; compared by identity.
    const kw::ObjectRef& userInfo() const { return userInfo_; }
    void setUserInfo(kw::ObjectRef userInfo) { setValue("userInfo", userInfo_, std::move(userInfo)); }
    std::shared_ptr<KWBassSourceDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<KWBassSourceDelegate>& delegate) { delegate_ = delegate; }

    // ---- the channel ----
    // The decoding channel; 0 while there is none.
    uint32_t sourceHandle() const { return sourceHandle_.get(); }
    // Where transport, pan, fades and the source's equaliser act: the decoding channel here; the
    // file kinds answer the mixer stream while their channel is in a mixer.
    virtual uint32_t mainHandler() const { return sourceHandle(); }
    // (Re)arms the syncs that report the source's progress; always removes the old ones first.
    virtual void generateEndSync();
    virtual void removeEndSyncs();
    // Applies mixerMatrix to the channel in its mixer (the file kinds; nothing here).
    virtual void setUpMatrix() {}

    // ---- routing, volume, cross-fade ----
    const KWMatrixRef& mixerMatrix() const { return mixerMatrix_; }
    virtual void setMixerMatrix(KWMatrixRef matrix) { setValue("mixerMatrix", mixerMatrix_, std::move(matrix)); }
    // Percent; 100 is unity. Starts at 0: the mixer sets 100 when it takes the source.
    float volume() const { return volume_; }
    void setVolume(float volume);
    // The channel's volume attribute to min(1, volume / 100).
    void updateVolume();
    // Seconds; negative means a silent gap. The setter only stores.
    float crossFadeTime() const { return crossFadeTime_; }
    void setCrossFadeTime(float seconds) { setValue("crossFadeTime", crossFadeTime_, seconds); }

    std::string className() const override { return "KWBassSource"; }

protected:
    explicit KWBassSource(kw::URLRef url) : url_(std::move(url)) {}
    // Takes ownership of a channel (freeing the one held).
    void setSourceHandle(uint32_t handle) { sourceHandle_.reset(handle); }
    kw::bass::Channel& sourceChannel() { return sourceHandle_; }

private:
    const kw::URLRef url_;
    kw::ObjectRef userInfo_;
    std::weak_ptr<KWBassSourceDelegate> delegate_;
    kw::bass::Channel sourceHandle_;
    kw::bass::Sync fileEndSync_;  // the END sync on the channel
    KWMatrixRef mixerMatrix_;
    float volume_ = 0;
    float crossFadeTime_ = 0;
};

extern "C" {
// Sync procedure of a source's END sync: hands sourceFinishedPlaying: to the main queue.
void __outputEndSyncKW(HSYNC handle, DWORD channel, DWORD data, void* user);
}
