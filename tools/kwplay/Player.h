// kwplay's host of the engine: plays the list through the engine's play and next-track requests,
// hears every report, and tells the person what happens (Player.cpp); takes their keys and keeps
// the status line and the line of each track (PlayerControls.cpp).
#pragma once

#include "engine/KWBass.h"
#include "tools/kwplay/Terminal.h"
#include "tools/kwplay/TrackInfoService.h"
#include "tools/kwplay/play.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KWBassSourceURL;

namespace kw::play {

// The user info of one track: its place in the list (the engine compares it by identity).
class TrackToken final : public kw::Object {
public:
    explicit TrackToken(int index) : index(index) {}
    std::string description() const override { return "track " + std::to_string(index + 1); }
    std::string className() const override { return "TrackToken"; }
    const int index;
};

class Player final : public KWBassPlayDelegate, public std::enable_shared_from_this<Player> {
public:
    explicit Player(const Settings& settings);

    int run();

    // ---- reports ----
    uint32_t implementedReports() const override { return ~0u; }
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo& userInfo) override;
    void bassSourcePlayingStarted(const Bass&, const Source& source, const UserInfo& userInfo) override;
    void bassSourcePlayingFinished(const Bass&, const Source& source, const UserInfo& userInfo) override;
    void bassPlaybackStateChanged(const Bass& bass) override;
    void bassSourceStallStateChange(const Bass&, bool stalled) override;
    void bassUrl(const Bass&, const URL& url, bool valid, uint32_t error, const UserInfo& userInfo) override;
    void bassUrl(const Bass&, const URL& url, uint64_t bitrate, const UserInfo& userInfo) override;
    void bassUrl(const Bass&, const URL& url, double length, const UserInfo& userInfo) override;
    void bassIsEndlessStreamURL(const Bass&, const URL& url, const UserInfo& userInfo) override;
    void bassIsNetworkFileURL(const Bass&, const URL& url, const UserInfo& userInfo) override;
    void bassStationNameFound(const Bass&, const std::string& name, const UserInfo& userInfo) override;
    bool bassFailedTryToReloadURL(const Bass&, const URL& url, uint32_t error, const UserInfo& userInfo) override;
    void bassGaveUpTryingToReloadURL(const Bass&, const URL& url, uint32_t error, const UserInfo& userInfo) override;
    void bassReportsHeadphoneJackDisconnection(const Bass&) override;
    void bassReportsDeviceLayoutChange(const Bass&) override;

private:
    using Clock = std::chrono::steady_clock;
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // ---- Player.cpp: the list through the engine ----
    void report(const std::string& name, const Fields& fields);
    int indexOf(const UserInfo& userInfo) const;
    std::string trackName(const UserInfo& userInfo) const;
    bool quitting() const;
    bool useDevice();
    void applySettings();
    float spanLength(const Track& track);
    bool playable(int index);
    int firstPlayable(int from);
    void playTrack(int index);
    void queueTrack(int index);
    void startPlaying(int index);
    void observeCurrentSource();
    void showStreamTitle();

    // ---- PlayerControls.cpp: keys, lines and the status line ----
    void handleKey(Key key);
    void seekBy(double seconds);
    void announce(int index);
    void announceWhenKnown();
    // How long the loop may wait for the main queue before it looks at the status line again.
    std::chrono::milliseconds nextLook();
    std::string trackTitle(int index);
    std::string statusLine();

    const Settings settings_;
    const bool reports_;  // report lines (a pipe, or --reports); otherwise a line per track
    std::vector<std::shared_ptr<TrackToken>> tokens_;
    std::vector<int> checked_;  // per track: 0 not yet, 1 playable, -1 not
    std::shared_ptr<KWBass> engine_;
    Terminal terminal_;
    std::unique_ptr<TrackInfoService> trackInfo_;
    int lastStarted_ = -1;
    int requested_ = 0;            // the track of the last play request
    bool requestPending_ = false;  // a play request not yet heard to start
    bool betweenTracks_ = false;   // the heard track finished, the next not yet started
    bool started_ = false;
    bool done_ = false;
    bool quit_ = false;
    bool failed_ = false;
    std::atomic<bool> stalled_{false};
    int announcing_ = -1;        // a track started whose line waits for its information
    int announcedAtStart_ = -1;  // the first track, told when sought to --start
    Clock::time_point announceBy_;
    kw::KeyValueObservationRef sourceObservation_;
    kw::KeyValueObservationRef titleObservation_;
    std::shared_ptr<KWBassSourceURL> titleSource_;
    std::string lastTitle_;
    std::mutex streamMutex_;  // the creation queue reports stations and bit rates
    std::map<int, std::string> stations_;
    std::map<int, uint64_t> bitrates_;
    std::string seekNote_;
    Clock::time_point seekNoteUntil_;
};

}  // namespace kw::play
