/*
 * Mixes sources into one BASS mixer stream and runs its transport, fades, volume and timed silent
 * gaps. attachSource puts a source's channel on the stream and records it in inputSources_ under
 * its handle; removal drops the record at once or when a volume slide ends. Library callbacks find
 * their mixer through a weak reference, then act on the spot or move to the main queue.
 * stateMutex_ guards the delegate, the completion block and the stream's fade sync; sourcesMutex_
 * guards the source map and the per-source fade syncs. Syncs are moved out under a mutex and
 * released after it.
 */
#include "engine/KWOutputMixer.h"

#include "engine/KWBassUtils.h"
#include "platform/audio/audiolib.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr DWORD kMixerFlags = DWORD(BASS_SAMPLE_FLOAT) | DWORD(BASS_MIXER_END);
constexpr DWORD kAddFlags = BASS_MIXER_CHAN_NORAMPIN | BASS_MIXER_CHAN_DOWNMIX;
// Decode only, since the main stream pulls these; float with the same channel count, so one
// frameBytes value serves both.
constexpr DWORD kCounterFlags = DWORD(BASS_SAMPLE_FLOAT) | DWORD(BASS_STREAM_DECODE);
constexpr DWORD kFadeOutSyncType = BASS_SYNC_SLIDE | BASS_SYNC_ONETIME;
constexpr int kVolumeBoostPriority = 1;

// Slide times in whole milliseconds, truncated.
DWORD milliseconds(double seconds) { return DWORD(seconds * 1000); }

std::string pathOf(const std::shared_ptr<KWBassSource>& source) {
    return source && source->url() ? source->url()->path() : "(null)";
}

}  // namespace

// ---- creation ------------------------------------------------------------------------------

std::shared_ptr<KWOutputMixer> KWOutputMixer::initWithSamplingRate(uint64_t rate, uint64_t channelsCount) {
    // Two steps, because weak_from_this in create works only once a shared_ptr owns the mixer.
    std::shared_ptr<KWOutputMixer> mixer(new KWOutputMixer());
    if (!mixer->create(rate, channelsCount)) return nullptr;
    return mixer;
}

std::shared_ptr<KWOutputMixer> KWOutputMixer::initWithCurrentParameters() {
    BASS_INFO info{};
    BASS_GetInfo(&info);
    return initWithSamplingRate(info.freq, std::min<uint64_t>(info.speakers, 8));
}

std::shared_ptr<KWOutputMixer> KWOutputMixer::initWithSamplingRate(uint64_t rate) {
    BASS_INFO info{};
    BASS_GetInfo(&info);
    return initWithSamplingRate(rate, info.speakers);
}

bool KWOutputMixer::create(uint64_t rate, uint64_t channels) {
    const HSTREAM stream = BASS_Mixer_StreamCreate(DWORD(rate), DWORD(channels), kMixerFlags);
    if (!stream) {
        // Asked before any rate was chosen (the engine following the tracks' rates has none until
        // the first track names one): expected, and not for the person at the terminal.
        kw::logLine(rate == 0 ? kw::LogLevel::Debug : kw::LogLevel::Error,
                    "Mixer Create Error: " + KWBassUtils::bassError());
        return false;
    }
    stream_.reset(stream);
    stallSync_.set(stream, BASS_SYNC_STALL, 0, __stallCallback, weak_from_this());
    // Without them a gap is timed as before, from the end as heard.
    for (auto& counter : gapCounters_)
        counter.stream.reset(BASS_Mixer_StreamCreate(DWORD(rate), DWORD(channels), kCounterFlags));
    return true;
}

// Syncs go before the stream they are set on. By now weak_from_this has expired, so a callback
// still under way finds no mixer.
KWOutputMixer::~KWOutputMixer() {
    removeFadeOutSync();
    removeAllSources();
    std::map<uint32_t, kw::bass::Sync> fades;
    {
        std::lock_guard lock(sourcesMutex_);
        fades.swap(sourceFadeSyncs_);
    }
    fades.clear();
    stallSync_.reset();
    fxVolume_.reset();
    for (auto& counter : gapCounters_) counter.stream.reset();
    stream_.reset();  // frees every other effect and DSP on it too
}

std::shared_ptr<KWOutputMixerDelegate> KWOutputMixer::delegate() const {
    std::lock_guard lock(stateMutex_);
    return delegate_.lock();
}

void KWOutputMixer::setDelegate(const std::shared_ptr<KWOutputMixerDelegate>& delegate) {
    std::lock_guard lock(stateMutex_);
    delegate_ = delegate;
}

std::function<void()> KWOutputMixer::completionBlock() const {
    std::lock_guard lock(stateMutex_);
    return completionBlock_;
}

void KWOutputMixer::setCompletionBlock(std::function<void()> block) {
    std::lock_guard lock(stateMutex_);
    completionBlock_ = std::move(block);
}

// ---- transport -----------------------------------------------------------------------------

void KWOutputMixer::removeFadeOutSync() {
    kw::bass::Sync pending;
    {
        std::lock_guard lock(stateMutex_);
        pending = std::move(fadeOutSync_);
    }
    // Outside the lock: the removal waits for a call of the handler running on the sync thread,
    // which takes the lock itself.
    pending.reset();
}

// The block is dropped, not run: play and restart abandon a fade's completion, while pause and
// stop leave it stored.
void KWOutputMixer::cancelFadeOut() {
    removeFadeOutSync();
    setCompletionBlock(nullptr);
}

void KWOutputMixer::play() {
    cancelFadeOut();
    // The start may wait for the stream's lock: the caller does not.
    auto mixer = self<KWOutputMixer>();
    dispatch_async(dispatch_queue_create("playstartqueue", DISPATCH_QUEUE_CONCURRENT),
                   [mixer] { BASS_ChannelPlay(mixer->mainHandle(), FALSE); });
}

void KWOutputMixer::pause() {
    removeFadeOutSync();
    BASS_ChannelPause(mainHandle());
}

void KWOutputMixer::stop() {
    removeFadeOutSync();
    BASS_ChannelStop(mainHandle());
}

void KWOutputMixer::restart() {
    cancelFadeOut();
    BASS_ChannelPlay(mainHandle(), TRUE);
}

void KWOutputMixer::playWithFadeIn(double seconds) {
    play();
    if (!(seconds > 0)) return;
    BASS_ChannelSetAttribute(mainHandle(), BASS_ATTRIB_VOL, 0);
    // The same target as in updateVolume: volume 50 gives 0.5, and 150 gives 1, the rest being the
    // boost effect's work.
    BASS_ChannelSlideAttribute(mainHandle(), BASS_ATTRIB_VOL, std::min(1.0f, volume_ / 100), milliseconds(seconds));
}

// A fade of 0.0005 seconds truncates to 0 ms and takes the immediate path; a longer one returns
// while the slide runs and leaves the stop and the completion block to fadeOutEnded.
void KWOutputMixer::stopWithFadeOut(double seconds) {
    // Not above 0 (NaN too), or too short to take a frame: at once.
    if (!(seconds > 0) || milliseconds(seconds) == 0) {
        stop();
        std::function<void()> completion;
        {
            std::lock_guard lock(stateMutex_);
            completion = std::exchange(completionBlock_, nullptr);
        }
        // Run with stateMutex_ free, because the block may call setCompletionBlock; taken out
        // first, so that no later fade runs it again.
        if (completion) completion();
        return;
    }
    // Under the stream's lock, so that no slide ends between the start of this one and its sync.
    kw::bass::Sync sync;
    {
        kw::bass::ChannelLock lock(mainHandle());
        BASS_ChannelSlideAttribute(mainHandle(), BASS_ATTRIB_VOL, 0, milliseconds(seconds));
        sync.set(mainHandle(), kFadeOutSyncType, 0, _fadeOutEndProc, weak_from_this());
    }
    kw::bass::Sync previous;
    {
        std::lock_guard lock(stateMutex_);
        previous = std::exchange(fadeOutSync_, std::move(sync));
    }
    // A one-shot sync of an earlier fade: it ended or is overtaken by this one.
    previous.reset();
}

void KWOutputMixer::fadeOutEnded(uint32_t data) {
    if (data != BASS_ATTRIB_VOL) return;
    if (isPlaying()) stop();
    std::function<void()> completion;
    {
        std::lock_guard lock(stateMutex_);
        completion = std::exchange(completionBlock_, nullptr);
    }
    if (completion) completion();
}

// Paused and stalled streams count as playing, so fadeOutEnded stops those too.
bool KWOutputMixer::isPlaying() const { return BASS_ChannelIsActive(mainHandle()) != BASS_ACTIVE_STOPPED; }

bool KWOutputMixer::isFading() const { return BASS_ChannelIsSliding(mainHandle(), BASS_ATTRIB_VOL); }

void KWOutputMixer::stallChanged(uint32_t data) {
    // The sync's data is 0 for a stall and 1 for the resume.
    const bool stalled = (data & 0xFF) == 0;
    // A stopped stream reports nothing new; but the end of a stall that was reported always
    // follows it, so that the host is not left stalled.
    const bool stopped = BASS_ChannelIsActive(mainHandle()) == BASS_ACTIVE_STOPPED;
    // On a running stream a resume is passed on even without a reported stall; on a stopped one
    // only if a stall was reported. The exchange comes first in the condition, so the flag is
    // cleared either way.
    if (stalled) {
        if (stopped) return;
        stallReported_ = true;
    } else if (!stallReported_.exchange(false) && stopped) {
        return;
    }
    const uint32_t stream = mainHandle();
    // The engine's stall handling lives on the main queue.
    kw::bass::onMainQueue<KWOutputMixer>(weak_from_this(),
                                         [stream, stalled](const std::shared_ptr<KWOutputMixer>& mixer) {
                                             auto delegate = mixer->delegate();
                                             if (!delegate) return;
                                             if (stalled)
                                                 delegate->outputMixerDidStall(stream);
                                             else
                                                 delegate->outputMixerDidUnstall(stream);
                                         });
}

// ---- sources -------------------------------------------------------------------------------

bool KWOutputMixer::attachSource(const Source& source, bool waiting, int64_t delay) {
    if (!source) return false;
    source->setVolume(100);
    const DWORD channel = source->sourceHandle();
    KWMatrixRef matrix = source->mixerMatrix();
    // setUpMatrix needs the channel added with the matrix flag; a waiting source is added paused
    // and contributes nothing until resumed.
    const DWORD flags =
        kAddFlags | (matrix ? DWORD(BASS_MIXER_CHAN_MATRIX) : 0u) | (waiting ? DWORD(BASS_MIXER_CHAN_PAUSE) : 0u);
    // A channel belongs to one mixer at a time, so it first leaves the one it is on, even this
    // one.
    if (BASS_Mixer_ChannelGetMixer(channel)) BASS_Mixer_ChannelRemove(channel);

    // The channel is added, routed and given its syncs in one hold of the stream's lock, so that
    // nothing of it is mixed before its syncs are armed. A refusal is logged after the lock.
    bool added;
    int error = 0;
    {
        kw::bass::ChannelLock lock(mainHandle());
        // The delay is in frames, and a negative one counts as 0: 44100 frames of stereo float are
        // 44100 × 8 = 352800 bytes.
        added = BASS_Mixer_StreamAddChannelEx(mainHandle(), channel, flags,
                                              QWORD(std::max<int64_t>(delay, 0)) * frameBytes(), 0);
        if (added) {
            if (matrix) source->setUpMatrix();
            source->generateEndSync();
        } else {
            error = BASS_ErrorGetCode();
        }
    }
    if (!added) {
        kw::logFormat("Error: %d attaching source to mixer: %s", error, pathOf(source).c_str());
        return false;
    }
    {
        std::lock_guard lock(sourcesMutex_);
        inputSources_[channel] = source;
    }
    return BASS_Mixer_ChannelGetMixer(channel) != 0;
}

void KWOutputMixer::removeSource(const Source& source) {
    if (!source) return;
    source->removeEndSyncs();
    BASS_Mixer_ChannelRemove(source->sourceHandle());
    forget(source->sourceHandle());
}

void KWOutputMixer::removeAllSources() {
    Sources sources;
    {
        std::lock_guard lock(sourcesMutex_);
        // Other callers see an empty map at once, while the local one keeps the sources alive
        // until their channels are off the mixer.
        sources.swap(inputSources_);
    }
    for (const auto& [channel, source] : sources) {
        source->removeEndSyncs();
        BASS_Mixer_ChannelRemove(channel);
    }
    // Gap counters are channels of the stream too, but they are not in the map.
    for (auto& counter : gapCounters_) dropGapCounter(counter.stream.get());
}

// Drops records only; the channel's place on the mixer is not touched. The fade sync is declared
// outside the lock's block, so it is removed with the mutex free.
void KWOutputMixer::forget(uint32_t channel) {
    kw::bass::Sync fade;
    {
        std::lock_guard lock(sourcesMutex_);
        inputSources_.erase(channel);
        if (auto it = sourceFadeSyncs_.find(channel); it != sourceFadeSyncs_.end()) {
            fade = std::move(it->second);
            sourceFadeSyncs_.erase(it);
        }
    }
}

void KWOutputMixer::removeSource(const Source& source, double afterFadeout) {
    if (!source) return;
    const DWORD channel = source->sourceHandle();
    // Slides the source's own level, so the others go on unchanged. Until its fade ends the source
    // stays in inputSources_.
    BASS_ChannelSlideAttribute(channel, BASS_ATTRIB_VOL, 0, milliseconds(afterFadeout));
    kw::bass::Sync sync;
    sync.set(channel, kFadeOutSyncType, 0, _fadeOutSourceProc, weak_from_this());
    kw::bass::Sync previous;
    {
        std::lock_guard lock(sourcesMutex_);
        previous = std::exchange(sourceFadeSyncs_[channel], std::move(sync));
    }
}

void KWOutputMixer::removeAllSourcesAfterFadeOut(double seconds) {
    // Removal at once does not run the completion block.
    if (seconds == 0) {
        removeAllSources();
        return;
    }
    for (const auto& [channel, source] : inputSources()) removeSource(source, seconds);
}

void KWOutputMixer::sourceFadeOutEnded(uint32_t channel, uint32_t data) {
    if (data != BASS_ATTRIB_VOL) return;
    // On the main queue, forget removes the sync outside the sync's own callback.
    kw::bass::onMainQueue<KWOutputMixer>(weak_from_this(), [channel](const std::shared_ptr<KWOutputMixer>& mixer) {
        mixer->forget(channel);
        std::function<void()> completion;
        {
            std::lock_guard sources(mixer->sourcesMutex_);
            // With three sources fading, the first two ends return here and the last runs the
            // block; a source attached meanwhile holds it back too. The two mutexes are taken in
            // turn, never nested.
            if (!mixer->inputSources_.empty()) return;
        }
        {
            std::lock_guard state(mixer->stateMutex_);
            completion = std::exchange(mixer->completionBlock_, nullptr);
        }
        if (completion) completion();
    });
}

KWOutputMixer::Sources KWOutputMixer::inputSources() const {
    std::lock_guard lock(sourcesMutex_);
    return inputSources_;
}

void KWOutputMixer::resetBuffer() {
    kw::bass::ChannelLock lock(mainHandle());
    BASS_ChannelSetPosition(mainHandle(), 0, BASS_POS_BYTE);
}

// ---- the silent gap after a source --------------------------------------------------------

uint32_t KWOutputMixer::frameBytes() const {
    // Four bytes per channel: 8 for stereo, 32 for eight channels. The result is 0 when the stream
    // cannot be queried, and the methods that divide by it test for that.
    BASS_CHANNELINFO info{};
    return BASS_ChannelGetInfo(mainHandle(), &info) ? uint32_t(sizeof(float)) * info.chans : 0;
}

int64_t KWOutputMixer::framesFor(double seconds) const {
    // Half a second at 44100 Hz is 22050 frames; QWORD(-1) is BASS's error value and becomes 0.
    const QWORD bytes = BASS_ChannelSeconds2Bytes(mainHandle(), std::max(seconds, 0.0));
    const uint32_t frame = frameBytes();
    return bytes == QWORD(-1) || !frame ? 0 : int64_t(bytes / frame);
}

const KWOutputMixer::GapCounter* KWOutputMixer::gapCounter(uint32_t handle) const {
    // A counter whose stream could not be created has handle 0, so 0 must match none.
    for (const auto& counter : gapCounters_)
        if (handle && counter.stream.get() == handle) return &counter;
    return nullptr;
}

// Readies a gap of `frames` on a counter other than `keep`, so that a gap still running there is
// not disturbed. 0 means no counter could be armed.
uint32_t KWOutputMixer::armGapCounter(int64_t frames, uint32_t keep) {
    GapCounter* counter = nullptr;
    for (auto& c : gapCounters_)
        if (c.stream.get() && c.stream.get() != keep) counter = &c;
    const uint32_t frame = frameBytes();
    if (!counter || frames <= 0 || !frame) return 0;
    const DWORD handle = counter->stream.get();
    dropGapCounter(handle);
    // At the stream's rate, so that the stream takes its frames one for one.
    float rate = 0;
    BASS_ChannelGetAttribute(mainHandle(), BASS_ATTRIB_FREQ, &rate);
    BASS_ChannelSetAttribute(handle, BASS_ATTRIB_FREQ, rate);
    // The position runs on from gap to gap, so where this one starts is noted and subtracted
    // later.
    counter->base = int64_t(BASS_ChannelGetPosition(handle, BASS_POS_BYTE | BASS_POS_DECODE) / frame);
    counter->frames = frames;
    // Added paused with a length limit: it uses up no frames until its pause flag is cleared, and
    // then at most `frames`.
    if (!BASS_Mixer_StreamAddChannelEx(mainHandle(), handle, kAddFlags | BASS_MIXER_CHAN_PAUSE, 0,
                                       QWORD(frames) * frame))
        return 0;
    return handle;
}

bool KWOutputMixer::gapCounterWaits(uint32_t handle, int64_t frames) const {
    const GapCounter* counter = gapCounter(handle);
    if (!counter || counter->frames != frames || BASS_Mixer_ChannelGetMixer(handle) != mainHandle()) return false;
    // With a mask of 0 the call only reads. The error value has every bit set, the pause bit
    // included, so it is ruled out first.
    const DWORD flags = BASS_Mixer_ChannelFlags(handle, 0, 0);
    return flags != DWORD(-1) && (flags & BASS_MIXER_CHAN_PAUSE);
}

// 0 stands for a counter still waiting as well as for one that has finished; gapCounterWaits tells
// them apart.
int64_t KWOutputMixer::gapFramesLeft(uint32_t handle) const {
    const GapCounter* counter = gapCounter(handle);
    const uint32_t frame = frameBytes();
    if (!counter || !frame || BASS_Mixer_ChannelGetMixer(handle) != mainHandle()) return 0;
    const DWORD flags = BASS_Mixer_ChannelFlags(handle, 0, 0);
    if (flags == DWORD(-1) || (flags & BASS_MIXER_CHAN_PAUSE)) return 0;
    const QWORD played = BASS_ChannelGetPosition(handle, BASS_POS_BYTE | BASS_POS_DECODE);
    if (played == QWORD(-1)) return 0;
    // With base 1000 and 500 frames armed, a position of 1200 frames leaves 500 - 200 = 300.
    return std::max<int64_t>(0, counter->frames - (int64_t(played / frame) - counter->base));
}

void KWOutputMixer::dropGapCounter(uint32_t handle) {
    // A handle that is no counter is ignored, so a source cannot be taken off by mistake; the
    // stream itself is kept for the next gap.
    if (gapCounter(handle) && BASS_Mixer_ChannelGetMixer(handle)) BASS_Mixer_ChannelRemove(handle);
}

// ---- settings ------------------------------------------------------------------------------

void KWOutputMixer::setVolume(float volume) {
    setValue("volume", volume_, volume);
    updateVolume();
}

// Volume is a percentage. The channel attribute carries it up to 100 and the effect carries the
// rest: 150 sets the attribute to 1 and the effect's gain to 1.5.
void KWOutputMixer::updateVolume() {
    const float v = volume_ / 100;
    BASS_ChannelSetAttribute(mainHandle(), BASS_ATTRIB_VOL, std::min(1.0f, v));
    if (v > 1) {
        // A call into BASS_FX makes sure the add-on is loaded, without which BASS does not know
        // its effects.
        BASS_FX_GetVersion();
        if (!fxVolume_) fxVolume_.set(mainHandle(), BASS_FX_BFX_VOLUME, kVolumeBoostPriority);
        BASS_BFX_VOLUME params{};
        BASS_FXGetParameters(fxVolume_.get(), &params);
        params.lChannel = BASS_BFX_CHANALL;
        params.fVolume = v;
        BASS_FXSetParameters(fxVolume_.get(), &params);
    } else {
        fxVolume_.reset();
    }
}

void KWOutputMixer::setChannelsPan(float pan) {
    setValue("channelsPan", channelsPan_, pan);
    BASS_ChannelSetAttribute(mainHandle(), BASS_ATTRIB_PAN, pan / 100);
}

uint64_t KWOutputMixer::sampleRate() const {
    float rate = 0;
    BASS_ChannelGetAttribute(mainHandle(), BASS_ATTRIB_FREQ, &rate);
    return uint64_t(rate);
}

void KWOutputMixer::setSampleRate(uint64_t rate) {
    if (!BASS_ChannelSetAttribute(mainHandle(), BASS_ATTRIB_FREQ, float(rate)))
        kw::logFormat("Could not set mixer sample rate! Error: %d", BASS_ErrorGetCode());
}

// ---- the library's procedures --------------------------------------------------------------

extern "C" void __stallCallback(HSYNC, DWORD, DWORD data, void* user) {
    if (auto mixer = kw::bass::callbackTarget<KWOutputMixer>(user)) mixer->stallChanged(data);
}

extern "C" void _fadeOutEndProc(HSYNC, DWORD, DWORD data, void* user) {
    // Held strongly until done: the completion may let go of the engine's last reference.
    if (auto mixer = kw::bass::callbackTarget<KWOutputMixer>(user)) mixer->fadeOutEnded(data);
}

extern "C" void _fadeOutSourceProc(HSYNC, DWORD channel, DWORD data, void* user) {
    // The sync sits on the source, so channel is the source's handle, the key of both maps.
    if (auto mixer = kw::bass::callbackTarget<KWOutputMixer>(user)) mixer->sourceFadeOutEnded(channel, data);
}
