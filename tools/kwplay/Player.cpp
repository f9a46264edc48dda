#include "tools/kwplay/Player.h"

#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassSourceURL.h"
#include "engine/KWBassUtils.h"
#include "engine/KWDeviceManager.h"
#include "platform/audio/audiolib.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"
#include "tools/kwplay/words.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

namespace kw::play {

namespace {

std::atomic<int> gStopSignal{0};
int gSignalPipe[2] = {-1, -1};
extern "C" void onStopSignal(int signal) {
    gStopSignal = signal;
    if (gSignalPipe[1] >= 0) {
        const char byte = 's';
        [[maybe_unused]] ssize_t ignored = write(gSignalPipe[1], &byte, 1);
    }
}

// The main loop waits on the main queue for up to a second: a stop signal queues an empty block
// there, from a thread of its own (a handler may not), so that kwplay stops at once.
class SignalWake final {
public:
    SignalWake() {
        if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
        thread_ = std::thread([] {
            pthread_setname_np(pthread_self(), "kwplay-signals");
            char byte = 0;
            while (read(gSignalPipe[0], &byte, 1) == 1 && byte == 's') dispatch_async(dispatch_get_main_queue(), [] {});
        });
    }
    ~SignalWake() {
        if (!thread_.joinable()) return;
        const char byte = 'q';
        [[maybe_unused]] ssize_t ignored = write(gSignalPipe[1], &byte, 1);
        thread_.join();
        const int in = gSignalPipe[0], out = gSignalPipe[1];
        gSignalPipe[1] = gSignalPipe[0] = -1;
        close(in);
        close(out);
    }

private:
    std::thread thread_;
};

// A value as it goes into a report line: as it is, or quoted when it holds blanks, quotes or
// nothing at all.
std::string value(const std::string& text) {
    bool plain = !text.empty();
    for (unsigned char c : text)
        if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) plain = false;
    if (plain) return text;
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += char(c);
        } else if (c < ' ' || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += char(c);
        }
    }
    return quoted + "\"";
}

std::string yesNo(bool flag) { return flag ? "YES" : "NO"; }

std::string stateName(KWBassState state) {
    switch (state) {
    case KWBassStateStopped: return "stopped";
    case KWBassStatePlaying: return "playing";
    case KWBassStatePaused: return "paused";
    default: return std::to_string(state);
    }
}

std::string urlText(const kw::URLRef& url) { return url ? url->absoluteString() : "-"; }
std::string urlText(const std::shared_ptr<KWBassSource>& source) { return source ? urlText(source->url()) : "-"; }

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

}  // namespace

Player::Player(const Settings& settings)
    : settings_(settings), reports_(settings.reports || !isatty(STDOUT_FILENO)), checked_(settings.tracks.size(), 0) {
    for (size_t i = 0; i < settings_.tracks.size(); ++i) tokens_.push_back(std::make_shared<TrackToken>(int(i)));
}

// ---- reports ----------------------------------------------------------------------------------

void Player::bassRequiresNextURLForUserInfo(const Bass&, const UserInfo& userInfo) {
    report("requiresNextURL", {{"track", trackName(userInfo)}});
    // The track after the one the engine names; the next of the last one heard when it
    // names none. After the last track nothing is queued.
    int after = indexOf(userInfo);
    if (after < 0) after = lastStarted_;
    queueTrack(after + 1);
}

void Player::bassSourcePlayingStarted(const Bass&, const Source& source, const UserInfo& userInfo) {
    report("sourcePlayingStarted", {{"track", trackName(userInfo)}, {"url", urlText(source)}});
    const int index = indexOf(userInfo);
    if (index >= 0) {
        lastStarted_ = index;
        requestPending_ = false;
        betweenTracks_ = false;
        if (index != announcedAtStart_) announce(index);
        announcedAtStart_ = -1;
    }
    showStreamTitle();
}

void Player::bassSourcePlayingFinished(const Bass&, const Source& source, const UserInfo& userInfo) {
    report("sourcePlayingFinished", {{"track", trackName(userInfo)}, {"url", urlText(source)}});
    // The end of a track left by a request for another changes nothing.
    const int index = indexOf(userInfo);
    if (index < 0 || (requestPending_ && index != requested_)) return;
    betweenTracks_ = true;
    if (firstPlayable(index + 1) < 0) done_ = true;
}

void Player::bassPlaybackStateChanged(const Bass& bass) {
    // Also from a sync thread (the pause at the end of a span).
    report("playbackStateChanged", {{"state", bass ? stateName(bass->bassState()) : "-"}});
}

void Player::bassSourceStallStateChange(const Bass&, bool stalled) {
    report("sourceStallStateChange", {{"stalled", yesNo(stalled)}});
    stalled_ = stalled;
}

void Player::bassUrl(const Bass&, const URL& url, bool valid, uint32_t error, const UserInfo& userInfo) {
    report("urlWasValidated", {{"track", trackName(userInfo)},
                               {"url", urlText(url)},
                               {"valid", yesNo(valid)},
                               {"error", std::to_string(error)}});
    const int index = indexOf(userInfo);
    if (!started_ && index >= 0) startPlaying(index);
}

void Player::bassUrl(const Bass&, const URL& url, uint64_t bitrate, const UserInfo& userInfo) {
    report("urlIsReportingBitrate",
           {{"track", trackName(userInfo)}, {"url", urlText(url)}, {"bitrate", std::to_string(bitrate)}});
    std::lock_guard lock(streamMutex_);
    bitrates_[indexOf(userInfo)] = bitrate;
}

void Player::bassUrl(const Bass&, const URL& url, double length, const UserInfo& userInfo) {
    report("urlIsReportingLength",
           {{"track", trackName(userInfo)}, {"url", urlText(url)}, {"length", seconds(length)}});
}

void Player::bassIsEndlessStreamURL(const Bass&, const URL& url, const UserInfo& userInfo) {
    report("isEndlessStreamURL", {{"track", trackName(userInfo)}, {"url", urlText(url)}});
}

void Player::bassIsNetworkFileURL(const Bass&, const URL& url, const UserInfo& userInfo) {
    report("isNetworkFileURL", {{"track", trackName(userInfo)}, {"url", urlText(url)}});
}

void Player::bassStationNameFound(const Bass&, const std::string& name, const UserInfo& userInfo) {
    // On the source-creation queue.
    report("stationNameFound", {{"track", trackName(userInfo)}, {"name", name}});
    std::lock_guard lock(streamMutex_);
    stations_[indexOf(userInfo)] = name;
}

bool Player::bassFailedTryToReloadURL(const Bass&, const URL& url, uint32_t error, const UserInfo& userInfo) {
    report("failedTryToReloadURL",
           {{"track", trackName(userInfo)}, {"url", urlText(url)}, {"error", std::to_string(error)}});
    return !quitting();  // the engine tries a few times more
}

void Player::bassGaveUpTryingToReloadURL(const Bass&, const URL& url, uint32_t error, const UserInfo& userInfo) {
    report("gaveUpTryingToReloadURL",
           {{"track", trackName(userInfo)}, {"url", urlText(url)}, {"error", std::to_string(error)}});
    const int index = indexOf(userInfo);
    const std::string what = index >= 0 ? settings_.tracks[size_t(index)].argument : urlText(url);
    terminal_.message("kwplay: could not play " + printable(what) + ": " + errorWords(error) + " (" + errorName(error) +
                      ")");
    failed_ = true;
    if (index >= 0) checked_[size_t(index)] = -1;
    // A track left behind already (a stream that failed to come back while the list went
    // on) changes nothing; otherwise the rest of the list still plays.
    if (index >= 0 && index < lastStarted_) return;
    if (index >= 0) requestPending_ = false;
    if (index >= 0 && index + 1 < int(tokens_.size()))
        playTrack(index + 1);
    else
        done_ = true;
}

void Player::bassReportsHeadphoneJackDisconnection(const Bass&) { report("headphoneJackDisconnection", {}); }
void Player::bassReportsDeviceLayoutChange(const Bass&) { report("deviceLayoutChange", {}); }

// ---- the list through the engine --------------------------------------------------------------

void Player::report(const std::string& name, const Fields& fields) {
    if (!reports_) return;
    std::string line = "report " + name;
    for (const auto& [key, text] : fields) line += " " + key + "=" + value(text);
    terminal_.line(line);
}

int Player::indexOf(const UserInfo& userInfo) const {
    auto token = std::dynamic_pointer_cast<TrackToken>(userInfo);
    return token && size_t(token->index) < tokens_.size() && tokens_[size_t(token->index)] == token ? token->index : -1;
}

std::string Player::trackName(const UserInfo& userInfo) const {
    const int index = indexOf(userInfo);
    return index >= 0 ? std::to_string(index + 1) : "-";
}

bool Player::quitting() const { return gStopSignal != 0 || quit_; }

// Names the device on the engine's device manager, as a host does, and waits until the engine
// has set it up. False when it could not.
bool Player::useDevice() {
    const std::string name = settings_.device.value_or("System default");
    engine_->deviceManager()->setAudioDeviceOutputName(name);
    const bool ready = kw_dispatch_main_drain(std::chrono::seconds(10), [&] {
        const auto& device = engine_->currentAudioDevice();
        return device && (!settings_.device || device->deviceName() == name);
    });
    if (!ready) terminal_.message("kwplay: could not play on the output device \"" + name + "\"");
    return ready;
}

void Player::applySettings() {
    engine_->setVolume(settings_.volume);
    if (settings_.mute) engine_->setMute(true);
    if (settings_.pan) engine_->setChannelsPan(*settings_.pan);
    if (settings_.channels)
        engine_->setAudioChannelsMode(*settings_.channels);
    else if (settings_.crossfeed)
        engine_->setAudioChannelsMode(kChannelsCrossfeed);  // the crossfeed runs in that mode only
    if (settings_.crossfeed) engine_->setBS2BPreset(settings_.crossfeed);
    if (settings_.eqPreamp) engine_->enableEQWithPreamp(*settings_.eqPreamp, settings_.eqGains);
    if (settings_.crossfade) {
        engine_->setGapOverlapEnabled(true);
        engine_->setCrossFadingTime(*settings_.crossfade);
    }
    if (settings_.autopause) engine_->setShouldAutopauseOnAdvance(true);
    if (settings_.followRate) engine_->setAudioSynchronizeSampleRate(true);
}

// The engine plays a span only with a length: one that runs to the end of the file is given the
// file's length from its start on (a host knows its tracks' lengths; here the file is asked).
float Player::spanLength(const Track& track) {
    if (track.length > 0) return track.length;
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, track.url->path().c_str(), 0, 0, BASS_STREAM_DECODE);
    if (!stream) return 0;  // the engine reports the file it cannot open
    const double seconds = BASS_ChannelBytes2Seconds(stream, BASS_ChannelGetLength(stream, BASS_POS_BYTE));
    BASS_StreamFree(stream);
    // From the end of the file on there is nothing: the span keeps a length all the same, so that
    // the engine is asked for a span there and refuses it (a length of 0 asks for the whole file).
    return seconds > track.start ? float(seconds - track.start) : 1;
}

// Whether the engine can open the track, told once per track. A local file the audio library
// cannot open is said so in plain words and left out: handed to the engine, it would be tried
// again a second later before the list goes on, in silence, though its fault can only repeat.
bool Player::playable(int index) {
    int& known = checked_[size_t(index)];
    if (known != 0) return known > 0;
    const Track& track = settings_.tracks[size_t(index)];
    known = 1;
    if (!track.url->isFileURL()) return true;
    const std::string path = track.url->path();
    std::optional<std::string> fault = unreadable(path);
    if (!fault) {
        // Opened as the engine opens it: a stream, else module music.
        if (const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE)) {
            BASS_StreamFree(stream);
        } else if (const HMUSIC music = BASS_MusicLoad(FALSE, path.c_str(), 0, 0, BASS_MUSIC_DECODE, 0)) {
            BASS_MusicFree(music);
        } else {
            fault = errorWords(uint32_t(BASS_ErrorGetCode()));
        }
    }
    if (!fault) return true;
    terminal_.message("kwplay: " + printable(track.argument) + ": " + *fault);
    known = -1;
    failed_ = true;
    return false;
}

int Player::firstPlayable(int from) {
    for (int index = std::max(from, 0); index < int(tokens_.size()); ++index)
        if (playable(index)) return index;
    return -1;
}

void Player::playTrack(int index) {
    index = firstPlayable(index);
    if (index < 0) {
        done_ = true;
        return;
    }
    requested_ = index;
    requestPending_ = true;
    const Track& track = settings_.tracks[size_t(index)];
    if (track.span)
        engine_->playURL(track.url, track.start, spanLength(track), tokens_[size_t(index)]);
    else
        engine_->playURL(track.url, tokens_[size_t(index)]);
}

void Player::queueTrack(int index) {
    index = firstPlayable(index);
    if (index < 0) return;
    const Track& track = settings_.tracks[size_t(index)];
    if (track.span)
        engine_->setNextURL(track.url, track.start, spanLength(track), tokens_[size_t(index)]);
    else
        engine_->setNextURL(track.url, tokens_[size_t(index)]);
}

// With a start position, the first track that could be made is applied while the engine is
// paused: once it is attached, it is sought to that position (the first track only) and played.
// A position past its end plays nothing: the list ends with a message.
void Player::startPlaying(int index) {
    started_ = true;
    const double start = index == 0 ? settings_.start : 0;
    std::weak_ptr<Player> weakSelf = shared_from_this();
    dispatch_async(dispatch_get_main_queue(), [weakSelf, start] {
        auto self = weakSelf.lock();
        if (!self || !self->engine_) return;
        if (start > 0) {
            const double length = self->engine_->totalLength();
            if (length > 0 && start >= length) {
                self->terminal_.message("kwplay: --start " + Terminal::clock(start) + " lies past the end of " +
                                        printable(self->settings_.tracks[0].argument) + " (" + Terminal::clock(length) +
                                        ")");
                self->failed_ = true;
                self->done_ = true;
                return;
            }
            self->engine_->setCurrentPosition(start);
            // A track sought before it is heard may not tell its start: its line comes now.
            self->announcedAtStart_ = 0;
            self->requestPending_ = false;
            self->announce(0);
        }
        self->engine_->play();
    });
}

void Player::observeCurrentSource() {
    std::weak_ptr<Player> weakSelf = shared_from_this();
    sourceObservation_ = engine_->addObserver("currentSource", [weakSelf](const kw::KeyValueChange&) {
        if (auto self = weakSelf.lock()) self->showStreamTitle();
    });
}

// Called on the main queue and on the threads that change a stream's tags.
void Player::showStreamTitle() {
    auto stream = std::dynamic_pointer_cast<KWBassSourceURL>(engine_ ? engine_->currentSource() : nullptr);
    std::string title;
    kw::KeyValueObservationRef replaced;  // ended once the lock is left
    {
        std::lock_guard lock(streamMutex_);
        if (stream != titleSource_) {
            titleSource_ = stream;
            replaced = std::move(titleObservation_);
            if (stream) {
                std::weak_ptr<Player> weakSelf = shared_from_this();
                titleObservation_ = stream->addObserver("metaInfo", [weakSelf](const kw::KeyValueChange&) {
                    if (auto self = weakSelf.lock()) self->showStreamTitle();
                });
            }
        }
        if (!stream) return;
        title = stream->streamTitle().value_or("");
        if (title.empty() || title == lastTitle_) return;
        lastTitle_ = title;
    }
    report("streamTitle", {{"track", trackName(stream->userInfo())}, {"title", title}});
    if (!reports_) terminal_.line("  \u266a " + printable(title));
}

int Player::run() {
    terminal_.start(true, !settings_.quiet, [weakSelf = weak_from_this()](Key key) {
        if (auto self = weakSelf.lock()) self->handleKey(key);
    });
    // The engine's log lines are printed where they do not break into the status line.
    if (terminal_.showsStatus()) kw::setLogHandler([this](const std::string& line) { terminal_.message(line); });
    KWBassUtils::setAlertPresenter([this](const std::string& title, const std::string& message) {
        terminal_.message("kwplay: " + title + ": " + message);
    });
    SignalWake signalWake;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);

    // Track information is asked for at once, on its own thread; the lines wait for it a little.
    if (!reports_ || terminal_.showsStatus()) {
        std::vector<std::string> paths;
        for (const Track& track : settings_.tracks)
            paths.push_back(track.url->isFileURL() && !unreadable(track.url->path()) ? track.url->path() : "");
        trackInfo_ = std::make_unique<TrackInfoService>(std::move(paths));
    }
    const int status = [&] {
        // Files that are not there, or cannot be read, are said at once; with none left to
        // play the engine is not even started.
        bool any = false;
        for (size_t i = 0; i < settings_.tracks.size(); ++i) {
            const Track& track = settings_.tracks[i];
            const auto fault = track.url->isFileURL() ? unreadable(track.url->path()) : std::nullopt;
            if (fault) {
                terminal_.message("kwplay: " + printable(track.argument) + ": " + *fault);
                checked_[i] = -1;
                failed_ = true;
            }
            any = any || !fault;
        }
        if (!any) return 1;
        engine_ = KWBass::initWithDelegate(shared_from_this());
        if (!engine_) {
            terminal_.message("kwplay: the engine did not start");
            return 1;
        }
        if (!useDevice()) return 1;
        applySettings();
        observeCurrentSource();

        // The first track is looked at before anything plays, so that its play request follows
        // the start of playing at once.
        firstPlayable(0);
        // Played at once; with a start position the first track is applied paused instead, sought
        // there and then played (startPlaying), so that nothing before that position is heard.
        if (settings_.start <= 0) {
            started_ = true;
            engine_->play();
        }
        playTrack(0);
        while (!done_ && !quitting()) {
            // Back here after whatever the main queue ran (a key, a report: the line may have
            // changed), else when the time shown turns to its next second; more often only while
            // a track's line waits for its information.
            bool looked = false;
            kw_dispatch_main_drain(nextLook(), [&] { return std::exchange(looked, true) || done_ || quit_; });
            announceWhenKnown();
            if (terminal_.showsStatus() && !done_) terminal_.status(statusLine());
        }
        if (announcing_ >= 0) announce(-1);
        return failed_ ? 1 : 0;
    }();
    terminal_.stop();
    kw::setLogHandler(nullptr);
    titleObservation_.reset();
    sourceObservation_.reset();
    if (engine_) engine_->stop();
    // Releasing the engine frees the audio library: a file output's WAV is complete after this.
    engine_.reset();
    trackInfo_.reset();
    KWBassUtils::setAlertPresenter(nullptr);
    return status;
}

}  // namespace kw::play
