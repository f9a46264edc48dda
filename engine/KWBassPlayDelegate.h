// The host's side of the engine: the reports KWBass sends. Only the next-track request is
// required; every other report is sent only when the host says it implements it, because the
// engine's behaviour branches on that (a retry goes on when nobody answers the reload failure).
#pragma once

#include "platform/foundation/object.h"
#include "platform/foundation/url.h"

#include <cstdint>
#include <memory>
#include <string>

class KWBass;
class KWBassSource;

class KWBassPlayDelegate {
public:
    // The optional reports, as flags of implementedReports().
    enum Report : uint32_t {
        SourcePlayingStarted = 1u << 0,                // bass:sourcePlayingStarted:userInfo:
        SourcePlayingFinished = 1u << 1,               // bass:sourcePlayingFinished:userInfo:
        PlaybackStateChanged = 1u << 2,                // bassPlaybackStateChanged:
        SourceStallStateChange = 1u << 3,              // bass:sourceStallStateChange:
        UrlWasValidated = 1u << 4,                     // bass:url:wasValidated:bassError:userInfo:
        UrlIsReportingBitrate = 1u << 5,               // bass:url:isReportingBitrate:userInfo:
        UrlIsReportingLength = 1u << 6,                // bass:url:isReportingLength:userInfo:
        IsEndlessStreamURL = 1u << 7,                  // bass:isEndlessStreamURL:userInfo:
        IsNetworkFileURL = 1u << 8,                    // bass:isNetworkFileURL:userInfo:
        StationNameFound = 1u << 9,                    // bass:stationNameFound:userInfo:
        FailedTryToReloadURL = 1u << 10,               // bass:failedTryToReloadURL:bassError:userInfo:
        GaveUpTryingToReloadURL = 1u << 11,            // bass:gaveUpTryingToReloadURL:bassError:userInfo:
        ReportsHeadphoneJackDisconnection = 1u << 12,  // bassReportsHeadphoneJackDisconnection:
        ReportsDeviceLayoutChange = 1u << 13,          // bassReportsDeviceLayoutChange:
    };

    virtual ~KWBassPlayDelegate() = default;

    // Which optional reports this host answers (an or of Report flags).
    virtual uint32_t implementedReports() const { return 0; }
    bool respondsTo(Report report) const { return (implementedReports() & report) != 0; }

    using Bass = std::shared_ptr<KWBass>;
    using Source = std::shared_ptr<KWBassSource>;
    using UserInfo = kw::ObjectRef;
    using URL = kw::URLRef;

    // Required: the engine needs the next track; answer with setNextURL (or queue nothing).
    virtual void bassRequiresNextURLForUserInfo(const Bass& bass, const UserInfo& userInfo) = 0;

    // Optional: the bodies below are never called unless the flag is set.
    virtual void bassSourcePlayingStarted(const Bass&, const Source&, const UserInfo&) {}
    virtual void bassSourcePlayingFinished(const Bass&, const Source&, const UserInfo&) {}
    virtual void bassPlaybackStateChanged(const Bass&) {}
    virtual void bassSourceStallStateChange(const Bass&, bool stalled) {}
    virtual void bassUrl(const Bass&, const URL&, bool wasValidated, uint32_t bassError, const UserInfo&) {}
    virtual void bassUrl(const Bass&, const URL&, uint64_t isReportingBitrate, const UserInfo&) {}
    virtual void bassUrl(const Bass&, const URL&, double isReportingLength, const UserInfo&) {}
    virtual void bassIsEndlessStreamURL(const Bass&, const URL&, const UserInfo&) {}
    virtual void bassIsNetworkFileURL(const Bass&, const URL&, const UserInfo&) {}
    virtual void bassStationNameFound(const Bass&, const std::string& name, const UserInfo&) {}
    // YES keeps retrying.
    virtual bool bassFailedTryToReloadURL(const Bass&, const URL&, uint32_t bassError, const UserInfo&) {
        return false;
    }
    virtual void bassGaveUpTryingToReloadURL(const Bass&, const URL&, uint32_t bassError, const UserInfo&) {}
    virtual void bassReportsHeadphoneJackDisconnection(const Bass&) {}
    virtual void bassReportsDeviceLayoutChange(const Bass&) {}
};
