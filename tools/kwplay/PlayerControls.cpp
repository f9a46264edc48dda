// The person's side of kwplay: the keys they press, the line printed as each track starts, and
// the status line.
#include "tools/kwplay/Player.h"

#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassSourceURL.h"

#include <algorithm>
#include <cmath>

namespace kw::play {

namespace {

constexpr double kShortSeek = 5;
constexpr double kLongSeek = 60;
constexpr float kVolumeStep = 5;
// A track's line waits this long for its information from the metadata service.
constexpr auto kAnnounceWait = std::chrono::seconds(1);

std::string rate(double hz) {
    char text[32];
    const double khz = hz / 1000;
    std::snprintf(text, sizeof text, khz == std::floor(khz) ? "%.0f kHz" : "%.1f kHz", khz);
    return text;
}

}  // namespace

void Player::handleKey(Key key) {
    if (!engine_ || done_) return;
    // The track being played, or the one asked for when a request has not yet started.
    const int current = requestPending_ || lastStarted_ < 0 ? requested_ : lastStarted_;
    switch (key) {
    case Key::PlayPause:
        if (engine_->isPlaying())
            engine_->pause();
        else
            engine_->resume();
        break;
    case Key::Quit: quit_ = true; break;
    case Key::SeekBack: seekBy(-kShortSeek); break;
    case Key::SeekForward: seekBy(kShortSeek); break;
    case Key::SeekBackLong: seekBy(-kLongSeek); break;
    case Key::SeekForwardLong: seekBy(kLongSeek); break;
    case Key::NextTrack: playTrack(current + 1); break;
    case Key::PreviousTrack: {
        int previous = current - 1;
        while (previous >= 0 && !playable(previous)) --previous;
        if (previous >= 0)
            playTrack(previous);
        else
            engine_->setCurrentPosition(0);  // the first track: from its start again
        break;
    }
    case Key::VolumeUp: engine_->setVolume(std::min(kMaxVolume, engine_->volume() + kVolumeStep)); break;
    case Key::VolumeDown: engine_->setVolume(std::max(0.0f, engine_->volume() - kVolumeStep)); break;
    case Key::Mute: engine_->setMute(!engine_->mute()); break;
    case Key::Equaliser:
        if (engine_->isEqEnabled())
            engine_->disableEQ();
        else
            engine_->enableEQWithPreamp(settings_.eqPreamp.value_or(0),
                                        settings_.eqPreamp ? settings_.eqGains : std::vector<double>(10, 0.0));
        break;
    case Key::None: break;
    }
}

// A seek within the track; past its end the next track plays, as if this one had ended. A radio
// stream cannot seek, and says so.
void Player::seekBy(double seconds) {
    const auto source = engine_->currentSource();
    if (!source) return;
    seekNoteUntil_ = Clock::now() + std::chrono::milliseconds(1500);
    if (source->isEndlessStream()) {
        seekNote_ = "cannot seek a stream";
        return;
    }
    const double length = engine_->totalLength();
    const double target = std::max(0.0, engine_->currentPosition() + seconds);
    if (length > 0 && target >= length) {
        seekNoteUntil_ = {};
        handleKey(Key::NextTrack);
        return;
    }
    engine_->setCurrentPosition(target);
    seekNote_ = std::string(seconds < 0 ? "<< " : ">> ") + Terminal::clock(target);
}

// "Artist – Title · Album" from the metadata service; a stream's station; else the file's name.
std::string Player::trackTitle(int index) {
    if (index < 0) return {};
    const Track& track = settings_.tracks[size_t(index)];
    if (trackInfo_) {
        const auto info = trackInfo_->info(size_t(index));
        if (auto name = displayName(info)) return *name + (info->album.empty() ? "" : " \u00b7 " + info->album);
    }
    {
        std::lock_guard lock(streamMutex_);
        if (auto station = stations_.find(index); station != stations_.end()) return station->second;
    }
    return track.url->isFileURL() ? track.url->lastPathComponent() : track.argument;
}

// "▶ 2/5  Artist – Title · Album  (FLAC 44.1 kHz, 3:41)" as a track starts, on a terminal. It waits a
// little for the track's information; `index` -1 prints one still waiting.
void Player::announce(int index) {
    if (reports_) return;
    const bool local = index >= 0 && settings_.tracks[size_t(index)].url->isFileURL();
    if (index >= 0 && local && trackInfo_ && !trackInfo_->answered(size_t(index))) {
        if (announcing_ >= 0 && announcing_ != index) announce(-1);
        announcing_ = index;
        announceBy_ = Clock::now() + kAnnounceWait;
        return;
    }
    if (index < 0) {
        index = announcing_;
        if (index < 0) return;
    }
    if (announcing_ == index) announcing_ = -1;
    const Track& track = settings_.tracks[size_t(index)];
    std::string details;
    if (track.url->isFileURL()) {
        const auto source = engine_ ? engine_->currentSource() : nullptr;
        const bool heard = source && indexOf(source->userInfo()) == index;
        details =
            formatSummary(trackInfo_ ? trackInfo_->info(size_t(index)) : std::nullopt, heard ? engine_->totalLength()
                                                                                       : track.span ? track.length
                                                                                                    : 0);
    } else {
        std::lock_guard lock(streamMutex_);
        const auto bitrate = bitrates_.find(index);
        details = bitrate != bitrates_.end() && bitrate->second ? std::to_string(bitrate->second) + " kbit/s" : "";
        const auto source = std::dynamic_pointer_cast<KWBassSourceURL>(engine_ ? engine_->currentSource() : nullptr);
        details = std::string(source && source->isEndlessStream() ? "stream" : "network file") +
                  (details.empty() ? "" : ", " + details);
    }
    terminal_.line("\u25b6 " + std::to_string(index + 1) + "/" + std::to_string(tokens_.size()) + "  " +
                   printable(trackTitle(index)) + (details.empty() ? "" : "  (" + details + ")"));
}

std::chrono::milliseconds Player::nextLook() {
    using std::chrono::milliseconds;
    if (announcing_ >= 0) return milliseconds(100);
    if (!terminal_.showsStatus() || !engine_) return milliseconds(1000);
    // A little past the turn of the second, so that the line shows the new one.
    const double position = std::max(0.0, engine_->currentPosition());
    return milliseconds(20 + int(1000 * (1 - (position - std::floor(position)))));
}

void Player::announceWhenKnown() {
    if (announcing_ < 0) return;
    if (Clock::now() >= announceBy_ || (trackInfo_ && trackInfo_->answered(size_t(announcing_)))) announce(-1);
}

// "playing 1:23 / 4:56  vol 100%  2/5  Artist – Title": time and state first, so that they
// always show; the title last, where a narrow terminal cuts it.
std::string Player::statusLine() {
    const int index = requestPending_ || lastStarted_ < 0 ? requested_ : lastStarted_;
    std::string state;
    if (requestPending_ && engine_->isLoading())
        state = "loading";
    else if (stalled_)
        state = "buffering";
    else if (betweenTracks_ && settings_.crossfade && *settings_.crossfade < 0)
        state = "gap";
    else if (engine_->bassState() == KWBassStatePaused)
        state = "paused";
    else if (engine_->bassState() == KWBassStatePlaying)
        state = "playing";
    else
        state = "stopped";
    // While another track is asked for, the time of the one left behind would mislead.
    const auto source = engine_->currentSource();
    const bool shown = !requestPending_ || (source && indexOf(source->userInfo()) == index);
    std::string line = state + " " + Terminal::clock(shown ? engine_->currentPosition() : 0);
    if (const double length = engine_->totalLength(); shown && length > 0) line += " / " + Terminal::clock(length);
    if (Clock::now() < seekNoteUntil_) line += "  " + seekNote_;
    line += "  vol " + std::to_string(int(engine_->volume() + 0.5f)) + "%";
    if (engine_->mute()) line += " mute";
    if (engine_->isEqEnabled()) line += " eq";
    if (settings_.followRate && engine_->currentAudioDevice() && engine_->currentAudioDevice()->sampleRate() > 0)
        line += "  device " + rate(double(engine_->currentAudioDevice()->sampleRate()));
    std::string title = trackTitle(index);
    {
        std::lock_guard lock(streamMutex_);
        if (auto bitrate = bitrates_.find(index); bitrate != bitrates_.end() && bitrate->second)
            line += "  " + std::to_string(bitrate->second) + " kbit/s";
        if (!lastTitle_.empty() && titleSource_ && indexOf(titleSource_->userInfo()) == index)
            title += " \u2013 " + lastTitle_;
    }
    line += "  " + std::to_string(index + 1) + "/" + std::to_string(tokens_.size()) + " " + title;
    return printable(line);
}

}  // namespace kw::play
