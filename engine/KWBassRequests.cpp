// KWBass: track requests (play now, queue next), preloading and retry. The source slots and the
// join of a preloaded track are KWBassJoin.cpp.
#include "engine/KWBass.h"

#include "engine/KWBassPrivate.h"
#include "engine/KWBassSourceFilePartial.h"
#include "engine/KWBassSourceURL.h"
#include "engine/KWNextTrackDescriptor.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

using kw::engine::playProcessLog;

namespace {

constexpr double kLoadingDelay = 0.4;
constexpr double kReloadLoadingDelay = 0.1;
constexpr double kReloadInterval = 1.0;
constexpr double kFileReloadLimit = 1.0;
constexpr double kNetworkReloadLimit = 4.0;
constexpr double kMixerFade = 0.08;

constexpr const char* kPlaySelector = "playURL:startPos:length:userInfo:";
constexpr const char* kLoadSelector = "loadSourceForURL:isPartial:startPos:length:userInfo:withCompletionHandler:";
constexpr const char* kLoadNextSelector = "loadNext";
constexpr const char* kApplySelector = "reportNewSource:forURL:withErrorCode:userInfo:";

std::string text(const kw::URLRef& url) { return url ? url->absoluteString() : "(null)"; }
std::string text(const std::shared_ptr<KWBassSource>& source) { return source ? source->description() : "(null)"; }

bool samePath(const kw::URLRef& a, const kw::URLRef& b) { return a && b && a->path() == b->path(); }

// No URL, or a file URL with no file at its path: nothing a retry could find.
bool nothingToRetry(const kw::URLRef& url) {
    return !url || (url->isFileURL() && access(url->path().c_str(), F_OK) != 0);
}

// The span source playing `url`'s file, when `source` is one that can move on to a span of it
// from `start`.
std::shared_ptr<KWBassSourceFilePartial> spanOfFile(const std::shared_ptr<KWBassSource>& source, const kw::URLRef& url,
                                                    double start) {
    auto span = std::dynamic_pointer_cast<KWBassSourceFilePartial>(source);
    return span && samePath(span->url(), url) && span->canStartAt(start) ? span : nullptr;
}

// The engine's last reference taken on a worker thread goes back to the main queue: the engine
// is released where it lives.
void releaseOnMainQueue(std::shared_ptr<KWBass> engine) {
    if (engine) dispatch_async(dispatch_get_main_queue(), [engine = std::move(engine)] {});
}

}  // namespace

// A retry in progress: what it loads, how far it is, and the timer of its current attempt,
// which is the engine's reloadTimer while this retry is the one running.
struct KWBass::Reload {
    kw::URLRef url;
    bool isPartial = false;
    float startPos = 0, length = 0;
    kw::ObjectRef userInfo;
    SourceHandler handler;
    double elapsed = kReloadInterval;
    double limit = kNetworkReloadLimit;
    std::weak_ptr<GCDTimer> timer;  // the current attempt's
};

// A track asked for, from the request to its source on the main queue: the source is opened on
// a worker, then applied, or retried while a retry could find it, or given up. What is done
// with the source, and whether the answer still counts when it comes, depend on the kind: a
// play request, or the preload of the queued next track.
class KWBass::TrackRequest {
public:
    TrackRequest(kw::URLRef url, float startPos, float length, kw::ObjectRef userInfo, const char* selector)
        : url(std::move(url)), startPos(startPos), length(length), userInfo(std::move(userInfo)), selector(selector) {}
    virtual ~TrackRequest() = default;

    const kw::URLRef url;
    const float startPos, length;  // a length above 0 asks for a span of a file
    const kw::ObjectRef userInfo;
    const char* const selector;  // names the request in the log

    // Whether the answer still counts; when not, dropped() ends what the request began.
    virtual bool stillWanted(KWBass& engine) const = 0;
    virtual void dropped(KWBass& engine) const = 0;
    // The slot the source is for (for the log).
    virtual std::shared_ptr<KWBassSource> slot(KWBass& engine) const = 0;
    // The source came (its loading indicator ended already).
    virtual void apply(KWBass& engine, const std::shared_ptr<KWBassSource>& source, uint32_t error) const = 0;
    // No source: missed() at once; then giveUp() when a retry could find nothing, else
    // willRetry() and, when the retry answers, retried().
    virtual void missed(KWBass&) const {}
    virtual void giveUp(KWBass& engine, uint32_t error) const = 0;
    virtual void willRetry(KWBass&) const {}
    virtual void retried(KWBass& engine, const std::shared_ptr<KWBassSource>& source, uint32_t error) const = 0;
};

// playURL: the newest request is the one that counts (by its user info).
class KWBass::PlayRequest final : public KWBass::TrackRequest {
public:
    PlayRequest(kw::URLRef url, float startPos, float length, kw::ObjectRef userInfo)
        : TrackRequest(std::move(url), startPos, length, std::move(userInfo), kPlaySelector) {}

    bool stillWanted(KWBass& engine) const override {
        return kw::sameObject(engine.lastRequestedTrackUserInfo_, userInfo);
    }
    void dropped(KWBass& engine) const override {
        // Superseded by a newer request.
        engine.cancelLoadingTimer();
        engine.setLoading(false);
    }
    std::shared_ptr<KWBassSource> slot(KWBass& engine) const override { return engine.currentSourceInternal(); }
    void apply(KWBass& engine, const std::shared_ptr<KWBassSource>& source, uint32_t error) const override {
        const int64_t rate = engine.needsSampleRateChangeForNextSource(source);
        if (!rate) {
            engine.forceApplySource(source, error);
            return;
        }
        std::weak_ptr<KWBass> weakEngine = engine.self<KWBass>();
        engine.setBestSampleRate(rate, [weakEngine, source, error, userInfo = userInfo] {
            kw::bass::onMainQueue<KWBass>(weakEngine, [source, error, userInfo](const std::shared_ptr<KWBass>& engine) {
                // Still the newest request when the device has its rate.
                if (kw::sameObject(engine->lastRequestedTrackUserInfo_, userInfo))
                    engine->forceApplySource(source, error);
            });
        });
    }
    void giveUp(KWBass& engine, uint32_t error) const override {
        // The request is over, and so is its loading.
        engine.cancelLoadingTimer();
        engine.setLoading(false);
        engine.reportGaveUp(url, error, userInfo);
    }
    void retried(KWBass& engine, const std::shared_ptr<KWBassSource>& source, uint32_t error) const override {
        // Only while this is still the newest request.
        if (!stillWanted(engine)) return;
        if (source && source->url() == url && source->userInfo() == userInfo)
            engine.forceApplySource(source, 0);
        else
            engine.reportGaveUp(url, error, userInfo);
    }
};

// loadNext: the preload counts while its track is still the one queued.
class KWBass::PreloadRequest final : public KWBass::TrackRequest {
public:
    PreloadRequest(const std::shared_ptr<KWNextTrackDescriptor>& descriptor, uint64_t generation,
                   std::shared_ptr<GCDTimer> loadingTimer)
        : TrackRequest(descriptor->url(), descriptor->startPosition(), descriptor->partialLength(),
                       descriptor->userObject(), kLoadNextSelector),
          descriptor_(descriptor),
          generation_(generation),
          loadingTimer_(std::move(loadingTimer)) {}

    bool stillWanted(KWBass& engine) const override { return engine.preloadStillWanted(generation_, descriptor_); }
    // Another track was queued (or this one played) meanwhile: the host's choice stands.
    void dropped(KWBass& engine) const override { endLoading(engine); }
    std::shared_ptr<KWBassSource> slot(KWBass& engine) const override { return engine.nextSource(); }
    void apply(KWBass& engine, const std::shared_ptr<KWBassSource>& source, uint32_t) const override {
        engine.setNextSource(source);
        engine.nextSourceGeneration_ = generation_;
        engine.setNextTrackDescriptor(nullptr);
        engine.reportNewSource(source, source->url(), 0, source->userInfo());
        engine.updateJoin();
    }
    void missed(KWBass& engine) const override { endLoading(engine); }
    void giveUp(KWBass&, uint32_t) const override {
        // Left queued: the advance turns it into a play request, which reports the failure.
        if (playProcessLog()) kw::logFormat("---- %s: File doesn't exist, url: %s", selector, text(url).c_str());
    }
    void willRetry(KWBass& engine) const override {
        engine.setNextSource(nullptr);
        engine.setNextTrackDescriptor(nullptr);
    }
    void retried(KWBass& engine, const std::shared_ptr<KWBassSource>& source, uint32_t) const override {
        // Kept only while no other track was queued since.
        if (generation_ != engine.queueGeneration_ || engine.nextTrackDescriptor()) return;
        engine.setNextSource(source);
        engine.nextSourceGeneration_ = generation_;
        engine.updateJoin();
    }

private:
    // Ends this preload's own loading indicator (a request made since has its own).
    void endLoading(KWBass& engine) const {
        if (engine.loadingTimer() != loadingTimer_) return;
        engine.cancelLoadingTimer();
        engine.setLoading(false);
    }

    const std::shared_ptr<KWNextTrackDescriptor> descriptor_;
    const uint64_t generation_;
    const std::shared_ptr<GCDTimer> loadingTimer_;
};

void KWBass::startRequest(const std::shared_ptr<const TrackRequest>& request) {
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0), [weakEngine, request] {
        auto engine = weakEngine.lock();
        if (!engine) return;
        engine->loadSourceForURL(
            request->url, request->length > 0, request->startPos, request->length, request->userInfo,
            [weakEngine, request](const std::shared_ptr<KWBassSource>& source, const kw::URLRef&, uint32_t error) {
                if (auto engine = weakEngine.lock()) engine->requestAnswered(request, source, error);
            });
        releaseOnMainQueue(std::move(engine));
    });
}

void KWBass::requestAnswered(const std::shared_ptr<const TrackRequest>& request,
                             const std::shared_ptr<KWBassSource>& source, uint32_t error) {
    if (!request->stillWanted(*this)) {
        request->dropped(*this);
        return;
    }
    const char* selector = request->selector;
    if (source) {
        if (playProcessLog() && source != request->slot(*this))
            kw::logFormat("---- %s: Realy change current track", selector);
        cancelLoadingTimer();
        setLoading(false);
        request->apply(*this, source, error);
        return;
    }
    if (loadingTimer()) loadingTimer()->invalidate();
    request->missed(*this);
    if (playProcessLog()) kw::logFormat("---- %s: Source wasn't created", selector);
    if (nothingToRetry(request->url)) {
        request->giveUp(*this, error);
        return;
    }
    if (playProcessLog())
        kw::logFormat("---- %s: Files exists or is network, try to reload, url: %s", selector,
                      text(request->url).c_str());
    request->willRetry(*this);
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    tryToReloadSourceForURL(request->url, request->length > 0, request->startPos, request->length, request->userInfo,
                            [weakEngine, request, error](const std::shared_ptr<KWBassSource>& retried) {
                                if (auto engine = weakEngine.lock()) request->retried(*engine, retried, error);
                            });
}

void KWBass::reportGaveUp(const kw::URLRef& url, uint32_t error, const kw::ObjectRef& userInfo) {
    auto delegate = this->delegate();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::GaveUpTryingToReloadURL))
        delegate->bassGaveUpTryingToReloadURL(self<KWBass>(), url, error, userInfo);
}

// ---- play requests ---------------------------------------------------------------------------

void KWBass::playURL(const kw::URLRef& url, const kw::ObjectRef& userInfo) { playURL(url, 0, 0, userInfo); }

void KWBass::playURL(const kw::URLRef& url, float startPos, float length, const kw::ObjectRef& userInfo) {
    settleJoin();
    // The preloaded next track: it is attached as it is. This request is the newest one all the
    // same: an older request still loading or retrying, and a silent gap, end here.
    if (auto next = nextSource(); next && next->userInfo() == userInfo && url && samePath(next->url(), url)) {
        lastRequestedTrackUserInfo_ = userInfo;
        cancelReload();
        cancelLoadingTimer();
        if (loading_) setLoading(false);
        killPlayNextTimer();
        cancelPendingSampleRateChange();
        if (playProcessLog()) kw::logFormat("%s: Play track with playback url: %s", kPlaySelector, text(url).c_str());
        recycleMixer();
        playNext();
        return;
    }

    loading_ = true;  // published only by the loading timer
    lastRequestedTrackUserInfo_ = userInfo;
    outputMixerDidStall(outputMixerHandle());
    cancelReload();
    cancelLoadingTimer();
    killPlayNextTimer();
    // A rate change still waiting for the previous track's source would apply it later.
    cancelPendingSampleRateChange();
    if (playProcessLog()) kw::logFormat("%s: Play track with playback url: %s", kPlaySelector, text(url).c_str());

    // Another span of the file the attached span source plays: that source moves on to it.
    if (length != 0 && url && url->isFileURL()) {
        if (auto span = spanOfFile(currentSourceInternal(), url, startPos)) {
            const bool sought = span->reuseWithStartPosition(startPos, length);
            span->setUserInfo(userInfo);
            if (sought && outputMixer_) outputMixer_->resetBuffer();
            // Its start sync reports it when heard, unless the channel was already past it.
            if (!span->reportsItsOwnStart() && span == currentSource_) notifyDelegateAboutStart();
            outputMixerDidUnstall(outputMixerHandle());
            if (playProcessLog()) kw::logFormat("%s: Track was processed as partial", kPlaySelector);
            setLoading(false);  // nothing is loading: the request is served
            return;
        }
    }

    recycleMixer();
    willChangeValueForKey("currentPosition");
    currentPosition_ = 0;
    didChangeValueForKey("currentPosition");
    startLoadingTimer(kLoadingDelay, kPlaySelector);
    if (bassState_ != KWBassStatePlaying) setCurrentSourceInternal(nullptr);

    startRequest(std::make_shared<PlayRequest>(url, startPos, length, userInfo));
}

void KWBass::loadSourceForURL(const kw::URLRef& url, bool isPartial, float startPos, float length,
                              const kw::ObjectRef& userInfo, SourceCompletion completion) {
    const bool inMemory = kw::UserDefaults::standardUserDefaults().boolForKey("KWShouldLoadMusicIntoMemory");
    if (playProcessLog()) kw::logFormat("-- %s: Loading track with URL: %s", kLoadSelector, text(url).c_str());
    std::shared_ptr<KWBassSource> source;
    uint32_t spanError = 0;
    if (url && url->isFileURL()) {
        if (isPartial)
            source = KWBassSourceFilePartial::initPartialWithURL(url, inMemory, startPos, length, &spanError);
        else
            source = KWBassSourceFile::initWithURL(url, inMemory, true);
    } else if (url) {
        auto stream = KWBassSourceURL::initWithURL(url, self<KWBass>());
        source = stream;
        const std::optional<std::string> name = stream ? stationNameFromURLSource(stream) : std::nullopt;
        auto delegate = this->delegate();
        auto engine = self<KWBass>();
        if (delegate && stream && stream->isEndlessStream()) {
            if (delegate->respondsTo(KWBassPlayDelegate::IsEndlessStreamURL))
                delegate->bassIsEndlessStreamURL(engine, url, userInfo);
        } else if (delegate && delegate->respondsTo(KWBassPlayDelegate::IsNetworkFileURL)) {
            delegate->bassIsNetworkFileURL(engine, url, userInfo);
        }
        if (delegate && name && delegate->respondsTo(KWBassPlayDelegate::StationNameFound))
            delegate->bassStationNameFound(engine, *name, userInfo);
    }
    if (source) source->setUserInfo(userInfo);
    if (playProcessLog()) kw::logFormat("-- %s: Track was loaded, source: %s", kLoadSelector, text(source).c_str());
    if (!completion) return;
    uint32_t error = spanError ? spanError : uint32_t(BASS_ErrorGetCode());
    // A file source refuses a missing file before the library is asked, which leaves this
    // thread's last code as an earlier call set it (0, "no error"): the host is told the file
    // could not be opened.
    if (!source && error == BASS_OK && url && url->isFileURL()) error = BASS_ERROR_FILEOPEN;
    dispatch_async(dispatch_get_main_queue(), [completion = std::move(completion), source = std::move(source), url,
                                               error] { completion(source, url, error); });
}

std::optional<std::string> KWBass::stationNameFromURLSource(const std::shared_ptr<KWBassSourceURL>& source) {
    if (!source) return std::nullopt;
    if (auto name = source->getStreamRadioName()) return name;
    return source->streamURL();
}

// ---- applying a source -----------------------------------------------------------------------

void KWBass::forceApplySource(const std::shared_ptr<KWBassSource>& source, uint32_t errorCode) {
    settleJoin();
    recycleMixer();
    reportNewSource(source, source ? source->url() : nullptr, errorCode, source ? source->userInfo() : nullptr);
    // The queued track and one preloaded for it belonged to the track this one replaces.
    setNextTrackDescriptor(nullptr);
    setNextSource(nullptr);
    setCurrentSourceInternal(source);
    setCurrentSource(source);
    if (bassState_ == KWBassStatePlaying || bassState_ == KWBassStateStopped) play();
    outputMixerDidUnstall(outputMixerHandle());
}

void KWBass::reportNewSource(const std::shared_ptr<KWBassSource>& source, const kw::URLRef& url, uint32_t errorCode,
                             const kw::ObjectRef& userInfo) {
    if (playProcessLog())
        kw::logFormat("------ %s: Apply source %s with URL %s,\n error code %d", kApplySelector, text(source).c_str(),
                      text(url).c_str(), int(errorCode));
    auto delegate = this->delegate();
    auto engine = self<KWBass>();
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::UrlWasValidated))
        delegate->bassUrl(engine, url, true, errorCode, userInfo);
    if (delegate && url && !url->isFileURL() && delegate->respondsTo(KWBassPlayDelegate::UrlIsReportingBitrate))
        delegate->bassUrl(engine, url, uint64_t(source ? source->bitrate() : 0), userInfo);
    if (delegate && delegate->respondsTo(KWBassPlayDelegate::UrlIsReportingLength))
        delegate->bassUrl(engine, url, double(source ? source->totalLength() : 0), userInfo);
    if (playProcessLog()) kw::logFormat("------ %s: Source applied", kApplySelector);
}

void KWBass::recycleMixer() {
    if (!outputMixer_) return;
    // A next source waiting in this mixer leaves it with the rest; it stays preloaded.
    withdrawJoin();
    if (bassState_ == KWBassStatePlaying && audioFadeOnStateChangex_ && currentSourceInternal()) {
        std::shared_ptr<KWOutputMixer> mixer = outputMixer_;
        std::weak_ptr<KWBass> weakEngine = self<KWBass>();
        std::weak_ptr<KWOutputMixer> weakMixer = mixer;
        // Runs on the sync thread when the fade ends (the mixer stops itself there): the dying
        // mixer is let go on the main queue, unless a later one replaced it.
        mixer->setCompletionBlock([weakEngine, weakMixer] {
            kw::bass::onMainQueue<KWBass>(weakEngine, [weakMixer](const std::shared_ptr<KWBass>& engine) {
                auto mixer = weakMixer.lock();
                if (!mixer) return;
                mixer->stop();
                if (engine->dyingOutputMixer() == mixer) engine->setDyingOutputMixer(nullptr);
            });
        });
        setDyingOutputMixer(mixer);
        mixer->stopWithFadeOut(kMixerFade);
        setOutputMixer(nullptr);
        return;
    }
    outputMixer_->removeAllSources();
    outputMixer_->resetBuffer();
}

// ---- the queued next track -------------------------------------------------------------------

void KWBass::setNextURL(const kw::URLRef& url, const kw::ObjectRef& userInfo) { setNextURL(url, 0, 0, userInfo); }

void KWBass::setNextURL(const kw::URLRef& url, float startPos, float length, const kw::ObjectRef& userInfo) {
    settleJoin();
    ++queueGeneration_;
    setNextTrackDescriptor(url ? KWNextTrackDescriptor::initWithURL(url, startPos, length, userInfo) : nullptr);
    setNextSource(nullptr);
    settleSpanEnd(nextTrackDescriptor());
}

void KWBass::settleSpanEnd(const std::shared_ptr<KWNextTrackDescriptor>& next) {
    auto span = std::dynamic_pointer_cast<KWBassSourceFilePartial>(currentSourceInternal());
    if (!span) return;
    // Only the next span of its file follows on the same channel; anything else (another file,
    // nothing) starts after the span's very last frame.
    const bool followedOnIt = next && next->partialLength() != 0 && next->url() && next->url()->isFileURL() &&
                              spanOfFile(span, next->url(), next->startPosition());
    span->setEndsAtSpanEnd(!followedOnIt);
}

kw::ObjectRef KWBass::trackAskedAbout() const {
    // The attached track is the one the next follows. The one heard lags behind it between a
    // join and the heard start of the track joined: a short track's preload point is mixed
    // before then, and naming the track heard would have the host queue the attached track
    // again, to be played twice.
    if (auto attached = currentSourceInternal()) return attached->userInfo();
    return currentSource_ ? currentSource_->userInfo() : nullptr;
}

kw::URLRef KWBass::nextURL() const {
    auto descriptor = nextTrackDescriptor();
    return descriptor ? descriptor->url() : nullptr;
}

kw::ObjectRef KWBass::nextURLUserInfo() const {
    auto descriptor = nextTrackDescriptor();
    return descriptor ? descriptor->userObject() : nullptr;
}

bool KWBass::preloadStillWanted(uint64_t generation, const std::shared_ptr<KWNextTrackDescriptor>& loaded) const {
    if (generation != queueGeneration_) return false;
    std::lock_guard lock(slotsMutex_);
    // The track loaded is still the one queued, or it was already preloaded once (a second
    // preload of it replaces the first).
    return nextTrackDescriptor_ == loaded ||
           (!nextTrackDescriptor_ && nextSource_ && nextSourceGeneration_ == generation);
}

void KWBass::loadNext() {
    settleJoin();
    if (!nextTrackDescriptor()) {
        if (auto delegate = this->delegate())
            delegate->bassRequiresNextURLForUserInfo(self<KWBass>(), trackAskedAbout());
        if (!nextTrackDescriptor()) {
            // The end of the host's list: normal, so not for standard error.
            kw::logFormatAt(kw::LogLevel::Info, "---- %s: Failed to load next track - no descriptor!",
                            kLoadNextSelector);
            setNextSource(nullptr);
            settleSpanEnd(nullptr);
            return;
        }
    }
    const std::shared_ptr<KWNextTrackDescriptor> descriptor = nextTrackDescriptor();
    settleSpanEnd(descriptor);
    const kw::URLRef url = descriptor->url();
    const float startPos = descriptor->startPosition(), length = descriptor->partialLength();
    const kw::ObjectRef userInfo = descriptor->userObject();
    if (auto loaded = std::dynamic_pointer_cast<KWBassSourceFile>(nextSource());
        loaded && loaded->url() == url && loaded->userInfo() == userInfo) {
        kw::logLine("KWBass loadNext: next already loaded");
        return;
    }
    if (playProcessLog())
        kw::logFormat("%s: Gaplessly loading track with playback url: %s", kLoadNextSelector, text(url).c_str());
    // The next span of the attached span source's file: that source moves on at its span's end.
    if (length != 0 && url && url->isFileURL() && spanOfFile(currentSourceInternal(), url, startPos)) {
        setNextSource(nullptr);
        setNextTrackDescriptor(nullptr);
        if (playProcessLog()) kw::logFormat("%s: Track was LOADED as partial", kLoadNextSelector);
        return;
    }

    const std::shared_ptr<GCDTimer> loadingTimer = startLoadingTimer(kLoadingDelay, kPlaySelector);
    startRequest(std::make_shared<PreloadRequest>(descriptor, queueGeneration_, loadingTimer));
}

void KWBass::preloadNextAgain() {
    const std::shared_ptr<KWBassSource> next = nextSource();
    if (!next) return;
    // Its decoder went with the device it was made on: the track is queued and preloaded anew.
    float start = 0, length = 0;
    if (auto span = std::dynamic_pointer_cast<KWBassSourceFilePartial>(next)) {
        start = float(span->startPosition());
        length = float(span->partialFileTotalLength());
    }
    setNextURL(next->url(), start, length, next->userInfo());
    loadNext();
}

// ---- loading indicator and retry -------------------------------------------------------------

std::shared_ptr<GCDTimer> KWBass::startLoadingTimer(double delay, const char* selector) {
    cancelLoadingTimer();
    auto timer = GCDTimer::timerOnMainQueue();
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    const bool traced = selector != nullptr;
    const std::string name = traced ? selector : "";
    timer->scheduleBlock(
        [weakEngine, traced, name] {
            auto engine = weakEngine.lock();
            if (!engine) return;
            engine->setLoading(true);
            if (traced && playProcessLog()) kw::logFormat("-- %s: Loading timer was sheduled", name.c_str());
        },
        delay);
    setLoadingTimer(timer);
    return timer;
}

void KWBass::cancelLoadingTimer() {
    if (auto timer = loadingTimer()) timer->invalidate();
    setLoadingTimer(nullptr);
}

void KWBass::cancelReload() {
    if (auto timer = reloadTimer()) timer->invalidate();
    setReloadTimer(nullptr);
}

void KWBass::tryToReloadSourceForURL(const kw::URLRef& url, bool isPartial, float startPos, float length,
                                     const kw::ObjectRef& userInfo, SourceHandler handler) {
    auto reload = std::make_shared<Reload>();
    reload->url = url;
    reload->isPartial = isPartial;
    reload->startPos = startPos;
    reload->length = length;
    reload->userInfo = userInfo;
    reload->handler = std::move(handler);
    reload->limit = url && url->isFileURL() ? kFileReloadLimit : kNetworkReloadLimit;

    startLoadingTimer(kReloadLoadingDelay, nullptr);
    if (reloadTimer()) cancelReload();
    scheduleReloadAttempt(reload);
}

void KWBass::scheduleReloadAttempt(const std::shared_ptr<Reload>& reload) {
    // One attempt a second after the previous one answered: an attempt never starts while the
    // one before is still creating its source.
    auto timer = GCDTimer::timerOnQueue(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
    reload->timer = timer;
    setReloadTimer(timer);
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    timer->scheduleBlock(
        [weakEngine, reload] {
            auto engine = weakEngine.lock();
            if (!engine) return;
            engine->loadSourceForURL(
                reload->url, reload->isPartial, reload->startPos, reload->length, reload->userInfo,
                [weakEngine, reload](const std::shared_ptr<KWBassSource>& source, const kw::URLRef&, uint32_t error) {
                    if (auto engine = weakEngine.lock()) engine->reloadAnswered(reload, source, error);
                });
            releaseOnMainQueue(std::move(engine));
        },
        kReloadInterval);
}

void KWBass::reloadAnswered(const std::shared_ptr<Reload>& reload, const std::shared_ptr<KWBassSource>& source,
                            uint32_t bassError) {
    // A newer request or retry, or a pause, ended this retry (the field holds its timer while it
    // runs): its result goes nowhere.
    const std::shared_ptr<GCDTimer> timer = reload->timer.lock();
    if (!timer || reloadTimer() != timer) return;
    bool giveUp = !source && reload->elapsed >= reload->limit;
    if (!source && !giveUp) {
        auto delegate = this->delegate();
        if (delegate && delegate->respondsTo(KWBassPlayDelegate::FailedTryToReloadURL))
            giveUp = !delegate->bassFailedTryToReloadURL(self<KWBass>(), reload->url, bassError, reload->userInfo);
        // The host may have made a new request from within the report.
        if (reloadTimer() != timer) return;
        if (!giveUp) {
            reload->elapsed += kReloadInterval;
            scheduleReloadAttempt(reload);
            return;
        }
    }
    cancelReload();
    cancelLoadingTimer();
    setLoading(false);
    SourceHandler handler = std::move(reload->handler);
    if (handler) handler(source);
}
