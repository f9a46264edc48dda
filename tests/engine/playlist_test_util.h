// Helpers of the track request and advance tests: a host that plays a list of tracks through
// the engine and records every report, an engine on a scripted device that writes what it
// plays, and a hold of the mixing thread at a track's preload point.
#pragma once

#include "engine/KWBass.h"
#include "engine/KWBassSource.h"
#include "platform/foundation/object.h"
#include "tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kw::test {

// A host's token for a track: compared by identity, named for the messages.
class Token final : public kw::Object {
public:
    explicit Token(std::string name) : name(std::move(name)) {}
    std::string description() const override { return name; }
    const std::string name;
};
inline kw::ObjectRef token(const std::string& name) { return std::make_shared<Token>(name); }
inline std::string nameOf(const kw::ObjectRef& userInfo) {
    auto t = std::dynamic_pointer_cast<Token>(userInfo);
    return t ? t->name : userInfo ? "?" : "(none)";
}

struct Track {
    kw::URLRef url;
    kw::ObjectRef userInfo;
    float start = 0, length = 0;
};
inline Track track(const std::string& path, const std::string& name) {
    return {kw::URL::fileURLWithPath(path), token(name)};
}

// Every report, as "name:track" lines, with what the engine said at that moment.
class PlaylistHost final : public KWBassPlayDelegate {
public:
    struct Report {
        std::string name;   // "started", "finished", "next", "validated", "failed", "gaveUp", ...
        std::string track;  // the user info's name
        KWBassSource* source = nullptr;
        uint32_t error = 0;
        double totalLength = 0;  // the engine's, when the report came
        std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now();
        std::thread::id thread = std::this_thread::get_id();
    };

    uint32_t implementedReports() const override { return reports; }

    // Queues the next track of the list, if any is left.
    void bassRequiresNextURLForUserInfo(const Bass& bass, const UserInfo& userInfo) override {
        record({"next", nameOf(userInfo)}, bass);
        if (onNext) onNext(bass);
        const Track* t = nullptr;
        if (!after.empty()) {
            // The track that follows the one named, however often the engine asks.
            auto it = after.find(nameOf(userInfo));
            if (it != after.end()) t = &it->second;
        } else if (next < list.size()) {
            t = &list[next++];
        }
        const bool queued = queueNext && t;
        if (queued) bass->setNextURL(t->url, t->start, t->length, t->userInfo);
        if (afterNext) afterNext(queued);
    }
    void bassSourcePlayingStarted(const Bass& bass, const Source& source, const UserInfo& userInfo) override {
        record({"started", nameOf(userInfo), source.get()}, bass);
        if (onStarted) onStarted(source);
    }
    void bassSourcePlayingFinished(const Bass& bass, const Source& source, const UserInfo& userInfo) override {
        record({"finished", nameOf(userInfo), source.get()}, bass);
        if (onFinished) onFinished(bass, nameOf(userInfo));
    }
    void bassPlaybackStateChanged(const Bass& bass) override {
        record({"state " + std::to_string(bass->bassState()), ""}, bass);
    }
    void bassSourceStallStateChange(const Bass& bass, bool stalled) override {
        record({stalled ? "stalled" : "unstalled", ""}, bass);
    }
    void bassUrl(const Bass& bass, const URL&, bool valid, uint32_t error, const UserInfo& userInfo) override {
        record({valid ? "validated" : "invalid", nameOf(userInfo), nullptr, error}, bass);
    }
    void bassUrl(const Bass& bass, const URL&, uint64_t, const UserInfo& userInfo) override {
        record({"bitrate", nameOf(userInfo)}, bass);
    }
    void bassUrl(const Bass& bass, const URL&, double, const UserInfo& userInfo) override {
        record({"length", nameOf(userInfo)}, bass);
    }
    void bassIsEndlessStreamURL(const Bass& bass, const URL&, const UserInfo& userInfo) override {
        record({"endless", nameOf(userInfo)}, bass);
    }
    void bassIsNetworkFileURL(const Bass& bass, const URL&, const UserInfo& userInfo) override {
        record({"networkFile", nameOf(userInfo)}, bass);
    }
    void bassStationNameFound(const Bass& bass, const std::string& name, const UserInfo& userInfo) override {
        record({"station " + name, nameOf(userInfo)}, bass);
    }
    bool bassFailedTryToReloadURL(const Bass& bass, const URL&, uint32_t error, const UserInfo& userInfo) override {
        record({"failed", nameOf(userInfo), nullptr, error}, bass);
        return keepTrying;
    }
    void bassGaveUpTryingToReloadURL(const Bass& bass, const URL&, uint32_t error, const UserInfo& userInfo) override {
        record({"gaveUp", nameOf(userInfo), nullptr, error}, bass);
    }

    // The reports of these names, as "name:track".
    std::vector<std::string> lines(const std::vector<std::string>& names) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : log_)
            if (std::find(names.begin(), names.end(), r.name) != names.end()) out.push_back(r.name + ":" + r.track);
        return out;
    }
    std::vector<Report> named(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<Report> out;
        for (const auto& r : log_)
            if (r.name == name) out.push_back(r);
        return out;
    }
    size_t reportCount() const {
        std::lock_guard lock(mutex_);
        return log_.size();
    }
    size_t count(const std::string& name, const std::string& track = "*") const {
        size_t n = 0;
        for (const auto& r : named(name)) n += track == "*" || r.track == track;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

    uint32_t reports = SourcePlayingStarted | SourcePlayingFinished | PlaybackStateChanged | SourceStallStateChange |
                       UrlWasValidated | UrlIsReportingBitrate | UrlIsReportingLength | IsEndlessStreamURL |
                       IsNetworkFileURL | StationNameFound | FailedTryToReloadURL | GaveUpTryingToReloadURL;
    std::vector<Track> list;  // queued one by one when the engine asks
    size_t next = 0;
    std::map<std::string, Track> after;  // else: by the name of the track the engine names
    bool queueNext = true;
    bool keepTrying = true;
    std::function<void(const Bass&)> onNext;
    std::function<void(bool queued)> afterNext;
    std::function<void(const Source&)> onStarted;
    std::function<void(const Bass&, const std::string& track)> onFinished;

private:
    void record(Report r, const Bass& bass) {
        r.totalLength = bass ? bass->totalLength() : 0;
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(r));
    }
    mutable std::mutex mutex_;
    std::vector<Report> log_;
};

// Where a file source's preload sync stands: half-way for short tracks, else the cross-fade
// time plus 5 s before the end.
inline double preloadPoint(double length, double crossFade) {
    const double fade = std::min(length / 3, crossFade);
    if (length <= 6) return length / 2;
    double point = length - fade - 5;
    if (point >= length) point = length - std::max(fade, 0.0) - 5;
    return point >= 1 ? point : length / 2;
}

// Holds the output at a track's preload point until the engine has preloaded the next track:
// on the fast clock the output runs far ahead of real time, while a host has seconds to answer.
// A mix-time sync at the preload point (set after the source's own, so the engine has been
// told) pauses the device's output there: the mix then runs on at most a buffer's length and
// waits, holding no lock. The output plays again once the host has answered and, when it queued
// a track, the engine has its source. What the device writes meanwhile is silence (see
// withoutPauses).
class PreloadHold {
public:
    // Holds at the source's preload point (the source must be in a mixer).
    bool arm(const std::shared_ptr<KWBassSource>& source) {
        const DWORD channel = source ? source->sourceHandle() : 0;
        if (!channel || !BASS_Mixer_ChannelGetMixer(channel)) return false;
        const double point = preloadPoint(source->KWBassSource::totalLength(), source->crossFadeTime());
        holds_.push_back(std::make_unique<Hold>(Hold{this, int(holds_.size()) + 1, BASS_GetDevice()}));
        const HSYNC sync =
            BASS_Mixer_ChannelSetSync(channel, BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME,
                                      BASS_ChannelSeconds2Bytes(channel, point), hold, holds_.back().get());
        if (!sync) return false;
        armed_ = int(holds_.size());
        return true;
    }
    // The host's answer to a request (main queue): whether it queued a track.
    void answered(bool queued) {
        if (answers_ >= armed_) return;  // not a preload point's request
        queued_ = queued;
        answers_++;
    }
    // Plays the held output again once the host has answered and the engine has the source of
    // the track queued, which is then held at its own preload point (main queue).
    void resume(const std::shared_ptr<KWBassSource>& next) {
        const int held = paused_;
        if (held == 0 || answers_ < held || (queued_ && !next)) return;
        paused_ = 0;
        const DWORD device = holds_[size_t(held - 1)]->device;
        if (queued_) arm(next);
        // The device held, whatever this thread addressed since (the engine's own calls here).
        BASS_SetDevice(device);
        BASS_Start();
    }
    // Holds begun so far.
    int holds() const { return begun_; }
    // Where the holds stand, for a test that gives up.
    std::string state() const {
        return "holds armed " + std::to_string(armed_) + ", answered " + std::to_string(answers_) + ", begun " +
               std::to_string(begun_) + ", held now " + std::to_string(paused_);
    }

private:
    struct Hold {
        PreloadHold* owner;
        int number;
        DWORD device;
    };
    static void hold(HSYNC, DWORD, DWORD, void* user) {
        auto* h = static_cast<Hold*>(user);
        BASS_SetDevice(h->device);
        BASS_Pause();
        h->owner->paused_ = h->number;
        h->owner->begun_++;
    }
    std::vector<std::unique_ptr<Hold>> holds_;
    std::atomic<int> armed_{0}, answers_{0}, paused_{0}, begun_{0};
    std::atomic<bool> queued_{false};
};

// Interleaved stereo without the stretches of silence that a held output wrote between sounds
// (64 frames or more of exact zeros; a recording's own zeros are single frames). The silence
// before the first sound and after the last stays.
inline std::vector<float> withoutPauses(const std::vector<float>& s) {
    const size_t frames = s.size() / 2;
    auto silent = [&](size_t f) { return s[2 * f] == 0 && s[2 * f + 1] == 0; };
    size_t first = 0, last = frames;
    while (first < frames && silent(first)) ++first;
    while (last > first && silent(last - 1)) --last;
    std::vector<float> out(s.begin(), s.begin() + std::ptrdiff_t(2 * first));
    out.reserve(s.size());
    for (size_t f = first; f < last;) {
        size_t end = f;
        while (end < last && silent(end)) ++end;
        if (end == f) {
            out.push_back(s[2 * f]);
            out.push_back(s[2 * f + 1]);
            ++f;
            continue;
        }
        if (end - f < 64) out.insert(out.end(), s.begin() + std::ptrdiff_t(2 * f), s.begin() + std::ptrdiff_t(2 * end));
        f = end;
    }
    out.insert(out.end(), s.begin() + std::ptrdiff_t(2 * last), s.end());
    return out;
}

// An engine on a scripted two-channel device that writes what it plays, volume 100.
class EngineOnDevice : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = std::make_shared<PlaylistHost>();
        hold_ = std::make_unique<PreloadHold>();
        device_ = addOutputDevice("advance", 2, labels({kAudioChannelLabel_Left, kAudioChannelLabel_Right}));
        engine_ = KWBass::initWithDelegate(host_);
        ASSERT_TRUE(useDevice(engine_, device_.name));
        engine_->setVolume(100);
    }
    void TearDown() override {
        engine_.reset();
        kw_dispatch_main_drain(std::chrono::milliseconds(20));
        KWScriptedDeviceRemove(device_.id);
    }

    // Applies the first track while paused (the engine's state after start-up), then plays; with
    // `hold`, the output is held at each track's preload point until the next is preloaded.
    void playList(const std::vector<Track>& tracks, bool hold = true) {
        ASSERT_FALSE(tracks.empty());
        host_->list.assign(tracks.begin() + 1, tracks.end());
        host_->next = 0;
        if (hold) host_->afterNext = [this](bool queued) { hold_->answered(queued); };
        engine_->playURL(tracks[0].url, tracks[0].start, tracks[0].length, tracks[0].userInfo);
        ASSERT_TRUE(drainUntil([&] { return engine_->currentSourceInternal() != nullptr; }));
        if (hold) {
            EXPECT_TRUE(hold_->arm(engine_->currentSourceInternal())) << "hold at the preload point";
        }
        engine_->play();
    }
    // The name of the track the engine has attached.
    std::string currentTrack() const {
        auto source = engine_->currentSourceInternal();
        return source ? nameOf(source->userInfo()) : "(none)";
    }
    // Runs the main queue until `done` (the held output played again once the next track is
    // preloaded). The condition is checked every few milliseconds, also while nothing runs there.
    // False once the engine made no progress (no report, no other track, no move of what is
    // heard) for `limit`: a slow machine (a sanitizer's) keeps going, a stuck engine does not.
    template <class Pred>
    bool pumpUntil(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto check = [&] {
            if (engine_) hold_->resume(engine_->nextSource());
            return bool(done());
        };
        auto progress = [&] {
            const auto source = engine_ ? engine_->currentSourceInternal() : nullptr;
            return std::make_tuple(host_->reportCount(), source.get(), engine_ ? engine_->currentPosition() : 0.0);
        };
        auto last = progress();
        auto end = std::chrono::steady_clock::now() + limit;
        while (!check()) {
            if (auto now = progress(); now != last) {
                last = now;
                end = std::chrono::steady_clock::now() + limit;
            }
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "no progress for " << limit.count() << " s: " << whereItStands();
                return false;
            }
            kw_dispatch_main_drain(std::chrono::milliseconds(5), check);
        }
        return true;
    }
    // What a stuck test reports: the holds, the engine's state and slots, the reports so far.
    std::string whereItStands() const {
        std::string out = hold_->state();
        if (engine_) {
            const auto current = engine_->currentSourceInternal(), next = engine_->nextSource();
            out += "; state " + std::to_string(engine_->bassState()) + " at " +
                   std::to_string(engine_->currentPosition()) + " s, attached " +
                   (current ? nameOf(current->userInfo()) : "none") + ", next " +
                   (next ? nameOf(next->userInfo()) : "none");
        }
        out += "; reports:";
        for (const auto& line : host_->lines({"next", "started", "finished", "failed", "gaveUp"})) out += " " + line;
        return out;
    }
    // Waits until the engine stopped after the last track.
    bool playedToTheEnd(size_t tracks) {
        return pumpUntil(
            [&] { return host_->count("finished") >= tracks && engine_->bassState() == KWBassStateStopped; });
    }
    // What the device wrote, interleaved stereo (the engine is released to close the file).
    std::vector<float> heard() {
        engine_.reset();
        kw_dispatch_main_drain(std::chrono::milliseconds(20));
        return readOutput(device_.output.c_str());
    }

    OutputDevice device_;
    std::shared_ptr<PlaylistHost> host_;
    std::shared_ptr<KWBass> engine_;
    std::unique_ptr<PreloadHold> hold_;
};

}  // namespace kw::test
