// KWBass: track requests (play now, queue next), preloading and retry, the source slots, and the
// join of a preloaded track made on the mixing thread.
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

// ---- the source slots ------------------------------------------------------------------------

void KWBass::setCurrentSource(const std::shared_ptr<KWBassSource>& source) {
    willChangeValueForKey("currentSource");
    currentSource_ = source;
    didChangeValueForKey("currentSource");
}

std::shared_ptr<KWBassSource> KWBass::currentSourceInternal() const {
    std::lock_guard lock(slotsMutex_);
    return currentSourceInternal_;
}

std::shared_ptr<KWBassSource> KWBass::nextSource() const {
    std::lock_guard lock(slotsMutex_);
    return nextSource_;
}

void KWBass::setNextSource(std::shared_ptr<KWBassSource> source) {
    // A source waiting in the mixer to join is the one being replaced.
    withdrawJoin();
    willChangeValueForKey("nextSource");
    {
        std::lock_guard lock(slotsMutex_);
        std::swap(nextSource_, source);
    }
    didChangeValueForKey("nextSource");
    // `source` is the one replaced: let go here, outside the lock.
}

std::shared_ptr<KWNextTrackDescriptor> KWBass::nextTrackDescriptor() const {
    std::lock_guard lock(slotsMutex_);
    return nextTrackDescriptor_;
}

void KWBass::setNextTrackDescriptor(std::shared_ptr<KWNextTrackDescriptor> descriptor) {
    std::lock_guard lock(slotsMutex_);
    std::swap(nextTrackDescriptor_, descriptor);
    // The lock is released before the one replaced goes (destruction runs in reverse order).
}

float KWBass::effectiveCrossFadeTime() const {
    return gapOverlapEnabled_ && !shouldAutopauseOnAdvance_ ? float(crossFadingTime_) : 0.0f;
}

void KWBass::setCurrentSourceInternal(const std::shared_ptr<KWBassSource>& source) {
    // A join waiting for the current source ends with it.
    withdrawJoin();
    if (source) {
        source->setDelegate(self<KWBass>());
        source->setCrossFadeTime(effectiveCrossFadeTime());
        const bool attached = attachSourceToMixer(source);
        if (playProcessLog()) kw::logFormat("setCurrentSourceInternal:: Should be gapless %d", int(attached));
    }
    std::shared_ptr<KWBassSource> previous = source;
    {
        std::lock_guard lock(slotsMutex_);
        std::swap(currentSourceInternal_, previous);
    }
    previous.reset();
    updateJoin();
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

    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    const bool isPartial = length > 0;
    auto handler = [weakEngine, isPartial, startPos, length, userInfo](const std::shared_ptr<KWBassSource>& source,
                                                                       const kw::URLRef& url, uint32_t error) {
        auto engine = weakEngine.lock();
        if (!engine) return;
        if (!kw::sameObject(engine->lastRequestedTrackUserInfo_, userInfo)) {
            // Superseded by a newer request: dropped.
            engine->cancelLoadingTimer();
            engine->setLoading(false);
            return;
        }
        if (source) {
            if (playProcessLog() && source != engine->currentSourceInternal())
                kw::logFormat("---- %s: Realy change current track", kPlaySelector);
            engine->cancelLoadingTimer();
            engine->setLoading(false);
            if (const int64_t rate = engine->needsSampleRateChangeForNextSource(source)) {
                engine->setBestSampleRate(rate, [weakEngine, source, error, userInfo] {
                    kw::bass::onMainQueue<KWBass>(weakEngine,
                                                  [source, error, userInfo](const std::shared_ptr<KWBass>& engine) {
                                                      // Still the newest request when the device has its rate.
                                                      if (kw::sameObject(engine->lastRequestedTrackUserInfo_, userInfo))
                                                          engine->forceApplySource(source, error);
                                                  });
                });
            } else {
                engine->forceApplySource(source, error);
            }
            return;
        }
        if (engine->loadingTimer()) engine->loadingTimer()->invalidate();
        if (playProcessLog()) kw::logFormat("---- %s: Source wasn't created", kPlaySelector);
        if (nothingToRetry(url)) {
            // Given up at once: the request is over, and so is its loading.
            engine->cancelLoadingTimer();
            engine->setLoading(false);
            auto delegate = engine->delegate();
            if (delegate && delegate->respondsTo(KWBassPlayDelegate::GaveUpTryingToReloadURL))
                delegate->bassGaveUpTryingToReloadURL(engine, url, error, userInfo);
            return;
        }
        if (playProcessLog())
            kw::logFormat("---- %s: Files exists or is network, try to reload, url: %s", kPlaySelector,
                          text(url).c_str());
        engine->tryToReloadSourceForURL(
            url, isPartial, startPos, length, userInfo,
            [weakEngine, url, userInfo, error](const std::shared_ptr<KWBassSource>& retried) {
                auto engine = weakEngine.lock();
                // Only while this is still the newest request.
                if (!engine || !kw::sameObject(engine->lastRequestedTrackUserInfo_, userInfo)) return;
                if (retried && retried->url() == url && retried->userInfo() == userInfo) {
                    engine->forceApplySource(retried, 0);
                    return;
                }
                auto delegate = engine->delegate();
                if (delegate && delegate->respondsTo(KWBassPlayDelegate::GaveUpTryingToReloadURL))
                    delegate->bassGaveUpTryingToReloadURL(engine, url, error, userInfo);
            });
    };
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0),
                   [weakEngine, url, isPartial, startPos, length, userInfo, handler] {
                       auto engine = weakEngine.lock();
                       if (!engine) return;
                       engine->loadSourceForURL(url, isPartial, startPos, length, userInfo, handler);
                       releaseOnMainQueue(std::move(engine));
                   });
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
    const uint64_t generation = queueGeneration_;
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    // Ends this preload's own loading indicator (a request made since has its own).
    auto endLoading = [loadingTimer](KWBass& engine) {
        if (engine.loadingTimer() != loadingTimer) return;
        engine.cancelLoadingTimer();
        engine.setLoading(false);
    };
    const bool isPartial = length > 0;
    auto handler = [weakEngine, descriptor, generation, endLoading, url, isPartial, startPos, length, userInfo](
                       const std::shared_ptr<KWBassSource>& source, const kw::URLRef&, uint32_t) {
        auto engine = weakEngine.lock();
        if (!engine) return;
        if (!engine->preloadStillWanted(generation, descriptor)) {
            // Another track was queued (or this one played) meanwhile: the host's choice stands.
            endLoading(*engine);
            return;
        }
        if (source) {
            if (playProcessLog() && source != engine->nextSource())
                kw::logFormat("---- %s: Realy change current track", kLoadNextSelector);
            engine->cancelLoadingTimer();
            engine->setLoading(false);
            engine->setNextSource(source);
            engine->nextSourceGeneration_ = generation;
            engine->setNextTrackDescriptor(nullptr);
            engine->reportNewSource(source, source->url(), 0, source->userInfo());
            engine->updateJoin();
            return;
        }
        if (engine->loadingTimer()) engine->loadingTimer()->invalidate();
        endLoading(*engine);
        if (playProcessLog()) kw::logFormat("---- %s: Source wasn't created", kLoadNextSelector);
        if (nothingToRetry(url)) {
            // Left queued: the advance turns it into a play request, which reports the failure.
            if (playProcessLog())
                kw::logFormat("---- %s: File doesn't exist, url: %s", kLoadNextSelector, text(url).c_str());
            return;
        }
        if (playProcessLog())
            kw::logFormat("---- %s: Files exists or is network, try to reload, url: %s", kLoadNextSelector,
                          text(url).c_str());
        engine->setNextSource(nullptr);
        engine->setNextTrackDescriptor(nullptr);
        engine->tryToReloadSourceForURL(
            url, isPartial, startPos, length, userInfo,
            [weakEngine, generation](const std::shared_ptr<KWBassSource>& retried) {
                auto engine = weakEngine.lock();
                // Kept only while no other track was queued since.
                if (!engine || generation != engine->queueGeneration_ || engine->nextTrackDescriptor()) return;
                engine->setNextSource(retried);
                engine->nextSourceGeneration_ = generation;
                engine->updateJoin();
            });
    };
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0),
                   [weakEngine, url, isPartial, startPos, length, userInfo, handler] {
                       auto engine = weakEngine.lock();
                       if (!engine) return;
                       engine->loadSourceForURL(url, isPartial, startPos, length, userInfo, handler);
                       releaseOnMainQueue(std::move(engine));
                   });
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

// ---- joins -----------------------------------------------------------------------------------

std::optional<KWBass::JoinKind> KWBass::joinKindFor(const std::shared_ptr<KWBassSource>& current,
                                                    const std::shared_ptr<KWBassSource>& next) const {
    if (!current || !next || current == next || !outputMixer_ || shouldAutopauseOnAdvance_) return std::nullopt;
    if (nextTrackDescriptor()) return std::nullopt;
    const DWORD channel = current->sourceHandle();
    if (!channel || !next->sourceHandle() || BASS_Mixer_ChannelGetMixer(channel) != outputMixer_->mainHandle())
        return std::nullopt;
    // The part of the file the source plays, as its own syncs take it (a span's part of it).
    const double from = current->startPosition();
    const double length = std::max(current->endPosition() - from, 0.0);
    const double fade = std::min(length / 3, double(current->crossFadeTime()));
    if (fade > 0) {
        if (audioSynchronizeSampleRate_ && current->sampleRate() != next->sampleRate()) return std::nullopt;
        // Past the fading point already: the advance there happens on the main queue.
        const QWORD decoded = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
        if (decoded == QWORD(-1) || BASS_ChannelBytes2Seconds(channel, decoded) >= from + length - fade)
            return std::nullopt;
        return JoinKind::CrossFade;
    }
    if (needsSampleRateChangeForNextSource(next) != 0) return std::nullopt;
    if (gapOverlapEnabled_ && crossFadingTime_ < 0) return JoinKind::Gap;
    if (gapOverlapEnabled_ && crossFadingTime_ != 0) return std::nullopt;
    return JoinKind::Gapless;
}

void KWBass::updateJoin(bool again) {
    settleJoin();
    const std::shared_ptr<KWBassSource> current = currentSourceInternal(), next = nextSource();
    const std::optional<JoinKind> kind = joinKindFor(current, next);
    bool waiting;
    {
        std::lock_guard lock(slotsMutex_);
        waiting = joinWaiting_ && kind == joinKind_;
    }
    if (!again && waiting && outputMixer_ && joinMixer_.lock() == outputMixer_) return;
    withdrawJoin();
    if (!kind) return;
    next->setDelegate(self<KWBass>());
    next->setCrossFadeTime(effectiveCrossFadeTime());
    // A gap's silence is counted out by the mixer itself, in frames, from the end of the current
    // source's data.
    const double delay = *kind == JoinKind::Gap ? std::fabs(crossFadingTime_) : 0;
    if (!attachSourceToMixer(next, true, delay)) {
        if (outputMixer_) outputMixer_->removeSource(next);
        return;
    }
    if (*kind == JoinKind::CrossFade) {
        const DWORD channel = current->sourceHandle();
        const double from = current->startPosition();
        const double length = std::max(current->endPosition() - from, 0.0);
        const double fade = std::min(length / 3, double(current->crossFadeTime()));
        const DWORD type = BASS_SYNC_POS | BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME;
        if (!joinSync_.set(channel, type, BASS_ChannelSeconds2Bytes(channel, from + length - fade), joinAtFadingPoint,
                           weak_from_this(), kw::bass::Sync::Side::Mixer)) {
            outputMixer_->removeSource(next);
            return;
        }
    }
    joinMixer_ = outputMixer_;
    std::lock_guard lock(slotsMutex_);
    joinWaiting_ = true;
    joinKind_ = *kind;
}

void KWBass::withdrawJoin() {
    std::shared_ptr<KWBassSource> waiting;
    {
        std::lock_guard lock(slotsMutex_);
        if (joinWaiting_) waiting = nextSource_;
        joinWaiting_ = false;
        gapRunning_ = false;
    }
    joinSync_.reset();
    // It leaves the mixer it waited in (gone already when that mixer was dropped); it stays
    // preloaded.
    if (auto mixer = joinMixer_.lock(); mixer && waiting) mixer->removeSource(waiting);
    joinMixer_.reset();
}

void KWBass::joinWaitingSource(uint32_t endingChannel, JoinKind kind, uint32_t mixer) {
    // The mixing thread, inside the mixer's lock: nothing here allocates, logs or waits for long.
    DWORD next = 0;
    {
        std::lock_guard lock(slotsMutex_);
        // The end of the data also starts a silent gap.
        if (kind == JoinKind::Gapless && joinKind_ == JoinKind::Gap) kind = JoinKind::Gap;
        if (!joinWaiting_ || joinKind_ != kind || joinedFrom_ || gapRunning_ || !nextSource_ ||
            !currentSourceInternal_ || currentSourceInternal_->sourceHandle() != endingChannel)
            return;
        next = nextSource_->sourceHandle();
    }
    // Still waiting in this very mixer (a device switch empties the mixer it waited in).
    if (!next || !mixer || BASS_Mixer_ChannelGetMixer(next) != mixer) return;
    {
        std::lock_guard lock(slotsMutex_);
        // The main queue may have withdrawn it meanwhile (it takes it out of the mixer only after
        // this pass, whose lock is held here).
        if (!joinWaiting_ || joinKind_ != kind || !nextSource_ || nextSource_->sourceHandle() != next) return;
        if (kind == JoinKind::Gap) {
            // It plays behind the gap, which keeps the mixer going meanwhile; the heard end of the
            // current source and the gap's end change the slots on the main queue.
            gapRunning_ = true;
        } else {
            // The advance: the queued track is forgotten (there is none while a source waits),
            // the next source becomes the attached one, and the one it replaces is let go on the
            // main queue.
            joinedFrom_ = std::move(currentSourceInternal_);
            currentSourceInternal_ = std::move(nextSource_);
            joinWaiting_ = false;
        }
    }
    BASS_Mixer_ChannelFlags(next, 0, BASS_MIXER_CHAN_PAUSE);
    // The mixer's buffer: its ended state goes, what was mixed before the join stays.
    if (kind != JoinKind::CrossFade) BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE);
}

bool KWBass::gapRunningInMixer() const {
    std::lock_guard lock(slotsMutex_);
    return joinWaiting_ && joinKind_ == JoinKind::Gap && gapRunning_;
}

bool KWBass::letInAfterGap() {
    settleJoin();
    if (!gapRunningInMixer()) return false;
    std::shared_ptr<KWBassSource> replaced;
    willChangeValueForKey("nextSource");
    {
        std::lock_guard lock(slotsMutex_);
        if (joinWaiting_ && joinKind_ == JoinKind::Gap && gapRunning_ && nextSource_) {
            replaced = std::move(currentSourceInternal_);
            currentSourceInternal_ = std::move(nextSource_);
            joinWaiting_ = false;
            gapRunning_ = false;
        }
    }
    didChangeValueForKey("nextSource");
    if (!replaced) return false;
    joinSync_.reset();
    joinMixer_.reset();
    // The one it replaced left the mixer at its heard end; it goes here, outside the lock.
    if (outputMixer_) outputMixer_->removeSource(replaced);
    replaced.reset();
    updateJoin();
    return true;
}

void KWBass::settleJoin() {
    std::shared_ptr<KWBassSource> replaced;
    {
        std::lock_guard lock(slotsMutex_);
        replaced = std::move(joinedFrom_);
    }
    if (!replaced) return;
    // The join's sync fired (or is no longer of use) and the mixer it waited in is the current one.
    joinSync_.reset();
    joinMixer_.reset();
}

void KWBass::joinAtFadingPoint(HSYNC, DWORD channel, DWORD, void* user) {
    if (auto engine = kw::bass::callbackTarget<KWBass>(user))
        engine->joinWaitingSource(channel, JoinKind::CrossFade, BASS_Mixer_ChannelGetMixer(channel));
}
