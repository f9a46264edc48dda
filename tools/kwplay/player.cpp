/*
 * Plays a list of tracks through the engine and hands what happens to the terminal. Player is the
 * engine's delegate: run() sets up the device and the settings, asks for the first track, then
 * drains the main queue in short slices and polls keys and signals in between. The engine's
 * reports drive the list: a request for the next track queues the following one, and the end of
 * the last track, or giving up on it, ends the loop. Each track carries a TrackToken, by which
 * reports are matched to list positions.
 */
#include "tools/kwplay/player.h"

#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassSourceURL.h"
#include "engine/KWBassUtils.h"
#include "engine/KWDeviceManager.h"
#include "platform/audio/audiolib.h"
#include "platform/dispatch/dispatch.h"
#include "tools/kwplay/Terminal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>

namespace kw::play {

namespace {

using Clock = std::chrono::steady_clock;

// The user info of one track: its place in the list (the engine compares it by identity).
class TrackToken final : public kw::Object {
public:
    explicit TrackToken(int index) : index(index) {}
    std::string description() const override { return "track " + std::to_string(index + 1); }
    std::string className() const override { return "TrackToken"; }
    const int index;
};

// Holds 0 until a signal arrives, then its number. The handler only stores into an atomic, as
// little else may be done in a signal handler; run() polls the value through quitting().
std::atomic<int> gStopSignal{0};
extern "C" void onStopSignal(int signal) { gStopSignal = signal; }

// A value as it goes into a report line: as it is, or quoted when it holds blanks, quotes or
// nothing at all.
std::string value(const std::string& text) {
    // Starts false for empty text, so that an empty value becomes a pair of quotes and the field
    // is not left blank.
    bool plain = !text.empty();
    for (unsigned char c : text)
        if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) plain = false;
    if (plain) return text;
    std::string quoted = "\"";
    // Bytes are taken unsigned: as signed chars, UTF-8 bytes above 0x7f would be negative and
    // compare below a blank. They pass through unescaped here, while a newline becomes \x0a, so a
    // report stays on one line.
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

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Must be owned by a shared_ptr, as play() makes it: run() and the observers call
// shared_from_this(), which throws without an owner. Observers and posted blocks hold the player
// weakly, so they do not keep it alive.
class Player final : public KWBassPlayDelegate, public std::enable_shared_from_this<Player> {
public:
    explicit Player(const Settings& settings) : settings_(settings) {
        // One token per track, at the same index; neither list changes afterwards, so an index
        // valid for one is valid for the other.
        for (size_t i = 0; i < settings_.tracks.size(); ++i) tokens_.push_back(std::make_shared<TrackToken>(int(i)));
    }

    int run();

    // ---- reports ----
    uint32_t implementedReports() const override { return ~0u; }

    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo& userInfo) override {
        report("requiresNextURL", {{"track", trackName(userInfo)}});
        // The track after the one the engine names; the next of the last one heard when it
        // names none. After the last track nothing is queued.
        int after = indexOf(userInfo);
        // Naming index 1 queues index 2. With no name and nothing heard yet, lastStarted_ is -1
        // and index 0 is queued.
        if (after < 0) after = lastStarted_;
        queueTrack(after + 1);
    }
    void bassSourcePlayingStarted(const Bass&, const Source& source, const UserInfo& userInfo) override {
        report("sourcePlayingStarted", {{"track", trackName(userInfo)}, {"url", urlText(source)}});
        // An unknown user info must not overwrite the position with -1; the status line and the
        // queueing of the next track rest on it.
        if (const int index = indexOf(userInfo); index >= 0) lastStarted_ = index;
        showStreamTitle();
    }
    void bassSourcePlayingFinished(const Bass&, const Source& source, const UserInfo& userInfo) override {
        report("sourcePlayingFinished", {{"track", trackName(userInfo)}, {"url", urlText(source)}});
        // The end of an earlier track changes nothing here; the end of the last, index 4 of 5
        // tracks, stops the loop in run().
        if (indexOf(userInfo) == int(tokens_.size()) - 1) done_ = true;
    }
    void bassPlaybackStateChanged(const Bass& bass) override {
        // Also from a sync thread (the pause at the end of a span).
        report("playbackStateChanged", {{"state", bass ? stateName(bass->bassState()) : "-"}});
    }
    void bassSourceStallStateChange(const Bass&, bool stalled) override {
        report("sourceStallStateChange", {{"stalled", yesNo(stalled)}});
    }
    void bassUrl(const Bass&, const URL& url, bool valid, uint32_t error, const UserInfo& userInfo) override {
        report("urlWasValidated", {{"track", trackName(userInfo)},
                                   {"url", urlText(url)},
                                   {"valid", yesNo(valid)},
                                   {"error", std::to_string(error)}});
        const int index = indexOf(userInfo);
        // started_ is still false only when run() was given a start position and held back play()
        // until a track was reported here. startPlaying() sets the flag, so later reports do not
        // seek or play again.
        if (!started_ && index >= 0) startPlaying(index);
    }
    void bassUrl(const Bass&, const URL& url, uint64_t bitrate, const UserInfo& userInfo) override {
        report("urlIsReportingBitrate",
               {{"track", trackName(userInfo)}, {"url", urlText(url)}, {"bitrate", std::to_string(bitrate)}});
        std::lock_guard lock(streamMutex_);
        // An unknown user info lands under key -1, which statusLine() does not look up, as it asks
        // for indexes from 0 on.
        bitrates_[indexOf(userInfo)] = bitrate;
    }
    void bassUrl(const Bass&, const URL& url, double length, const UserInfo& userInfo) override {
        report("urlIsReportingLength",
               {{"track", trackName(userInfo)}, {"url", urlText(url)}, {"length", seconds(length)}});
    }
    void bassIsEndlessStreamURL(const Bass&, const URL& url, const UserInfo& userInfo) override {
        report("isEndlessStreamURL", {{"track", trackName(userInfo)}, {"url", urlText(url)}});
    }
    void bassIsNetworkFileURL(const Bass&, const URL& url, const UserInfo& userInfo) override {
        report("isNetworkFileURL", {{"track", trackName(userInfo)}, {"url", urlText(url)}});
    }
    void bassStationNameFound(const Bass&, const std::string& name, const UserInfo& userInfo) override {
        // On the source-creation queue.
        report("stationNameFound", {{"track", trackName(userInfo)}, {"name", name}});
        std::lock_guard lock(streamMutex_);
        stations_[indexOf(userInfo)] = name;
    }
    bool bassFailedTryToReloadURL(const Bass&, const URL& url, uint32_t error, const UserInfo& userInfo) override {
        report("failedTryToReloadURL",
               {{"track", trackName(userInfo)}, {"url", urlText(url)}, {"error", std::to_string(error)}});
        return !quitting();  // the engine tries a few times more
    }
    void bassGaveUpTryingToReloadURL(const Bass&, const URL& url, uint32_t error, const UserInfo& userInfo) override {
        report("gaveUpTryingToReloadURL",
               {{"track", trackName(userInfo)}, {"url", urlText(url)}, {"error", std::to_string(error)}});
        const int index = indexOf(userInfo);
        const std::string what = index >= 0 ? settings_.tracks[size_t(index)].argument : urlText(url);
        terminal_.message("kwplay: could not play " + what + ": " + NSStringHumanReadebleFromBassError(error) + " (" +
                          NSStringFromBassError(error) + ")");
        // Not cleared again: run() returns 1 even when the rest of the list plays.
        failed_ = true;
        // A track left behind already (a stream that failed to come back while the list went
        // on) changes nothing; otherwise the rest of the list still plays.
        if (index >= 0 && index < lastStarted_) return;
        // With 5 tracks, giving up on index 2 plays index 3; giving up on index 4, or on a user
        // info that is not ours, ends the run.
        if (index >= 0 && index + 1 < int(tokens_.size()))
            playTrack(index + 1);
        else
            done_ = true;
    }
    void bassReportsHeadphoneJackDisconnection(const Bass&) override { report("headphoneJackDisconnection", {}); }
    void bassReportsDeviceLayoutChange(const Bass&) override { report("deviceLayoutChange", {}); }

private:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // Builds one line such as: report stationNameFound track=2 name="My Station". Only the field
    // texts go through value(), so the report names and keys must be plain words.
    void report(const std::string& name, const Fields& fields) {
        std::string line = "report " + name;
        for (const auto& [key, text] : fields) line += " " + key + "=" + value(text);
        terminal_.report(line);
    }
    // Gives the place of one of this player's tokens, or -1 for null, another type or a token that
    // merely has the same number: the pointer itself must match. The cast to size_t turns a
    // negative index into a huge one, which the range test rejects.
    int indexOf(const UserInfo& userInfo) const {
        auto token = std::dynamic_pointer_cast<TrackToken>(userInfo);
        return token && size_t(token->index) < tokens_.size() && tokens_[size_t(token->index)] == token ? token->index
                                                                                                        : -1;
    }
    std::string trackName(const UserInfo& userInfo) const {
        const int index = indexOf(userInfo);
        return index >= 0 ? std::to_string(index + 1) : "-";
    }
    static std::string urlText(const URL& url) { return url ? url->absoluteString() : "-"; }
    static std::string urlText(const Source& source) { return source ? urlText(source->url()) : "-"; }
    bool quitting() const { return gStopSignal != 0 || quit_; }

    bool useDevice();
    void applySettings();
    static float spanLength(const Track& track);
    void playTrack(int index);
    void queueTrack(int index);
    void startPlaying(int index);
    void observeCurrentSource();
    void showStreamTitle();
    void handleKey(Key key);
    std::string statusLine();

    const Settings settings_;
    std::vector<std::shared_ptr<TrackToken>> tokens_;
    std::shared_ptr<KWBass> engine_;
    Terminal terminal_;
    int lastStarted_ = -1;
    int requested_ = 0;  // the track of the last play request
    bool started_ = false;
    bool done_ = false;
    bool quit_ = false;
    bool failed_ = false;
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

// Names the device on the engine's device manager, as a host does, and waits until the engine
// has set it up. False when it could not.
bool Player::useDevice() {
    const std::string name = settings_.device.value_or("System default");
    engine_->deviceManager()->setAudioDeviceOutputName(name);
    // Drains the main queue while waiting up to ten seconds, so blocks posted there can run. For a
    // named device the name must match, as another one may still be current; without a name,
    // whatever device is set will do.
    const bool ready = kw_dispatch_main_drain(std::chrono::seconds(10), [&] {
        const auto& device = engine_->currentAudioDevice();
        return device && (!settings_.device || device->deviceName() == name);
    });
    if (!ready) std::fprintf(stderr, "kwplay: could not play on the output device \"%s\"\n", name.c_str());
    return ready;
}

// Called once the device is ready and before the first track, so that the track starts with these
// values. Optional settings that were not given make no call, which leaves the engine's own state
// alone.
void Player::applySettings() {
    engine_->setVolume(settings_.volume);
    if (settings_.mute) engine_->setMute(true);
    if (settings_.pan) engine_->setChannelsPan(*settings_.pan);
    // A channel mode given explicitly wins; otherwise a crossfeed of 1 to 3 switches the mode
    // itself.
    if (settings_.channels)
        engine_->setAudioChannelsMode(*settings_.channels);
    else if (settings_.crossfeed)
        engine_->setAudioChannelsMode(kChannelsCrossfeed);  // the crossfeed runs in that mode only
    if (settings_.crossfeed) engine_->setBS2BPreset(settings_.crossfeed);
    if (settings_.eqPreamp) engine_->enableEQWithPreamp(*settings_.eqPreamp, settings_.eqGains);
    // Tested for presence, not value: 0 is passed on as well, and a negative number goes through
    // unchanged as a gap.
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
    // A 200 s file with start 30 gives 170; a start at or past the end gives 0.
    return seconds > track.start ? float(seconds - track.start) : 0;
}

// The index must be in range, which the callers see to. The token passed here comes back in the
// reports, where indexOf() leads it to the track again.
void Player::playTrack(int index) {
    requested_ = index;
    const Track& track = settings_.tracks[size_t(index)];
    if (track.span)
        engine_->playURL(track.url, track.start, spanLength(track), tokens_[size_t(index)]);
    else
        engine_->playURL(track.url, tokens_[size_t(index)]);
}

void Player::queueTrack(int index) {
    // Callers may pass one past the end, which is how the list stops: nothing is queued after the
    // last track.
    if (index < 0 || index >= int(tokens_.size())) return;
    const Track& track = settings_.tracks[size_t(index)];
    if (track.span)
        engine_->setNextURL(track.url, track.start, spanLength(track), tokens_[size_t(index)]);
    else
        engine_->setNextURL(track.url, tokens_[size_t(index)]);
}

// With a start position, the first track that could be made is applied while the engine is
// paused: once it is attached, it is sought to that position (the first track only) and played.
void Player::startPlaying(int index) {
    // Set at once and not in the block, so a second report arriving before the block runs does not
    // post another.
    started_ = true;
    const double start = index == 0 ? settings_.start : 0;
    std::weak_ptr<Player> weakSelf = shared_from_this();
    dispatch_async(dispatch_get_main_queue(), [weakSelf, start] {
        // The block can run after run() has released the engine or the player is gone; in both
        // cases it does nothing.
        auto self = weakSelf.lock();
        if (!self || !self->engine_) return;
        if (start > 0) self->engine_->setCurrentPosition(start);
        self->engine_->play();
    });
}

// Stream titles: the current source, when it is a network stream, announces each new one.
void Player::observeCurrentSource() {
    std::weak_ptr<Player> weakSelf = shared_from_this();
    sourceObservation_ = engine_->addObserver("currentSource", [weakSelf](const kw::KeyValueChange&) {
        if (auto self = weakSelf.lock()) self->showStreamTitle();
    });
}

void Player::showStreamTitle() {
    auto stream = std::dynamic_pointer_cast<KWBassSourceURL>(engine_ ? engine_->currentSource() : nullptr);
    if (stream != titleSource_) {
        titleSource_ = stream;
        // The old observation goes first, so that changes of the stream left behind no longer lead
        // here.
        titleObservation_.reset();
        if (stream) {
            std::weak_ptr<Player> weakSelf = shared_from_this();
            titleObservation_ = stream->addObserver("metaInfo", [weakSelf](const kw::KeyValueChange&) {
                if (auto self = weakSelf.lock()) self->showStreamTitle();
            });
        }
    }
    if (!stream) return;
    const std::string title = stream->streamTitle().value_or("");
    // This is called on source changes, track starts and metadata changes alike, so a title equal
    // to the last one reported is passed over.
    if (title.empty() || title == lastTitle_) return;
    lastTitle_ = title;
    report("streamTitle", {{"track", trackName(stream->userInfo())}, {"title", title}});
}

void Player::handleKey(Key key) {
    switch (key) {
    case Key::PlayPause:
        if (engine_->isPlaying())
            engine_->pause();
        else
            engine_->resume();
        break;
    case Key::Quit: quit_ = true; break;
    case Key::SeekBack:
    case Key::SeekForward: {
        // At 3 s a step back gives -2, held at 0; at 60 s a step forward gives 65.
        const double target = std::max(0.0, engine_->currentPosition() + (key == Key::SeekBack ? -5 : 5));
        engine_->setCurrentPosition(target);
        seekNote_ = std::string(key == Key::SeekBack ? "<< " : ">> ") + Terminal::clock(target);
        seekNoteUntil_ = Clock::now() + std::chrono::milliseconds(1500);
        break;
    }
    // Steps of 5 are held to the range 0 to 200: up from 198 gives 200, down from 3 gives 0.
    case Key::VolumeUp: engine_->setVolume(std::min(200.0f, engine_->volume() + 5)); break;
    case Key::VolumeDown: engine_->setVolume(std::max(0.0f, engine_->volume() - 5)); break;
    case Key::Mute: engine_->setMute(!engine_->mute()); break;
    case Key::Equaliser:
        // Switching on again uses the preamp and gains from the settings, or a flat curve of ten
        // zero bands when no preamp was given.
        if (engine_->isEqEnabled())
            engine_->disableEQ();
        else
            engine_->enableEQWithPreamp(settings_.eqPreamp.value_or(0),
                                        settings_.eqPreamp ? settings_.eqGains : std::vector<double>(10, 0.0));
        break;
    case Key::None: break;
    }
}

// "[2/5] name  1:23 / 4:56  playing  vol 100%  mute  eq"
std::string Player::statusLine() {
    // The track heard, or before any, the one asked for.
    const int index = lastStarted_ >= 0 ? lastStarted_ : requested_;
    std::string line =
        "[" + (index >= 0 ? std::to_string(index + 1) : std::string("-")) + "/" + std::to_string(tokens_.size()) + "] ";
    if (index >= 0) {
        std::lock_guard lock(streamMutex_);
        const Track& track = settings_.tracks[size_t(index)];
        auto station = stations_.find(index);
        line += station != stations_.end() ? station->second
                : track.url->isFileURL()   ? track.url->lastPathComponent()
                                           : track.argument;
        if (!lastTitle_.empty() && titleSource_) line += " - " + lastTitle_;
        if (auto bitrate = bitrates_.find(index); bitrate != bitrates_.end() && bitrate->second)
            line += "  " + std::to_string(bitrate->second) + " kbit/s";
    }
    const double length = engine_->totalLength();
    line += "  " + Terminal::clock(engine_->currentPosition());
    if (length > 0) line += " / " + Terminal::clock(length);
    // The first case that holds wins: a fresh seek note hides even loading, a negative length with
    // no source shows as a gap, and otherwise the engine's state is shown.
    if (Clock::now() < seekNoteUntil_)
        line += "  " + seekNote_;
    else if (engine_->isLoading())
        line += "  loading";
    else if (length < 0 && !engine_->currentSource())
        line += "  gap";
    else
        line += "  " + stateName(engine_->bassState());
    line += "  vol " + std::to_string(int(engine_->volume() + 0.5f)) + "%";
    if (engine_->mute()) line += "  mute";
    if (engine_->isEqEnabled()) line += "  eq";
    return line;
}

// The list must hold at least one track, since index 0 is asked for without a check. The engine is
// made here and not in the constructor, as shared_from_this() works only once a shared_ptr owns
// the player.
int Player::run() {
    KWBassUtils::setAlertPresenter([this](const std::string& title, const std::string& message) {
        terminal_.message("kwplay: " + title + ": " + message);
    });
    engine_ = KWBass::initWithDelegate(shared_from_this());
    if (!engine_) {
        std::fprintf(stderr, "kwplay: the engine did not start\n");
        return 1;
    }
    if (!useDevice()) {
        engine_.reset();
        return 1;
    }
    applySettings();
    observeCurrentSource();
    terminal_.start(!settings_.quiet);

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);

    // Played at once; with a start position the first track is applied paused instead, sought
    // there and then played (startPlaying), so that nothing before that position is heard.
    if (settings_.start <= 0) {
        // Set before playTrack(), so that the first validated URL does not lead to startPlaying().
        started_ = true;
        engine_->play();
    }
    playTrack(0);
    auto nextStatus = Clock::now();
    while (!done_ && !quitting()) {
        // Runs blocks posted to the main queue for a slice of 40 ms when there are keys to read,
        // else 100 ms, or until the end is known. The condition does not look at signals; the loop
        // test sees them after the slice.
        kw_dispatch_main_drain(std::chrono::milliseconds(terminal_.interactive() ? 40 : 100),
                               [&] { return done_ || quit_; });
        for (Key key = terminal_.readKey(); key != Key::None && !quitting(); key = terminal_.readKey()) handleKey(key);
        if (terminal_.interactive() && Clock::now() >= nextStatus) {
            terminal_.status(statusLine());
            nextStatus = Clock::now() + std::chrono::milliseconds(200);
        }
    }
    terminal_.stop();
    // Observers go before stop(), so that a source changing at the end does not call back into
    // showStreamTitle().
    titleObservation_.reset();
    sourceObservation_.reset();
    engine_->stop();
    // Releasing the engine frees the audio library: a file output's WAV is complete after this.
    engine_.reset();
    // The presenter's lambda captures a bare this, so it is taken away here before the player can
    // be freed.
    KWBassUtils::setAlertPresenter(nullptr);
    return failed_ ? 1 : 0;
}

}  // namespace

// Inputs are passed over, so an input of the same name does not count; the name must match
// exactly.
bool hasDevice(const std::string& name) {
    for (const auto& device : KWDeviceManager::init()->getAudioDevices())
        if (device->isOutput() && device->deviceName() == name) return true;
    return false;
}

int listDevices() {
    auto manager = KWDeviceManager::init();
    for (const auto& device : manager->getAudioDevices())
        if (device->isOutput()) std::printf("%s\n", device->deviceName().c_str());
    return 0;
}

int play(const Settings& settings) {
    auto player = std::make_shared<Player>(settings);
    return player->run();
}

}  // namespace kw::play
