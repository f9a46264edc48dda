/*
 * Wraps one BASS channel as a playable source: it reads the channel's format, length, tags and
 * bitrate, drives its volume, fades and transport, and carries an equaliser and a crossfeed of its
 * own. Calls go either to sourceHandle(), the source's own channel, or to mainHandler(), the
 * stream it is heard through, and the two are not interchangeable. BASS syncs hold the source
 * weakly; their procedures at the end turn the user pointer back into a source and pass the event
 * to the delegate on the main queue. A subclass makes the channel and stores it with
 * setSourceHandle, and releaseSource takes the effects off before the channel goes.
 */
#include "engine/KWBassSource.h"

#include "effects/KWDSPBs2b.h"
#include "effects/KWGraphicEqualizer.h"
#include "engine/HTMLEntityDecoder.h"
#include "engine/KWBassUtils.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A slide time: seconds to whole milliseconds, truncated.
DWORD slideMilliseconds(double seconds) {
    // 1.5 s gives 1500. A negative time becomes 0, and the upper bound keeps the conversion to
    // DWORD defined for very long times.
    return DWORD(std::clamp(seconds * 1000.0, 0.0, double(std::numeric_limits<DWORD>::max())));
}

// Packs four characters with the first in the highest byte: "alac" gives 0x616C6163. The parameter
// type admits only four characters plus the terminator.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    // Through uint8_t first, so that a character above 127 is not sign-extended over the other
    // bytes.
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
           uint32_t(uint8_t(code[3]));
}

// Hands a report about the source to the main queue, holding the source weakly: a source
// released before the block runs reports nothing.
template <class Report>
void reportOnMainQueue(const std::shared_ptr<KWBassSource>& source, Report report) {
    kw::bass::onMainQueue<KWBassSource>(source, [report](const std::shared_ptr<KWBassSource>& source) {
        // The delegate is looked up when the block runs, not when it is queued: one replaced or
        // gone in between gets no report.
        if (auto delegate = source->delegate()) report(*delegate, source);
    });
}

}  // namespace

// The derived part is already destroyed here, so deallocateSourceHandler can only be this class's
// version. After an earlier releaseSource this call does nothing.
KWBassSource::~KWBassSource() { releaseSource(); }

void KWBassSource::releaseSource() {
    if (released_) return;
    // Set before the work, so that a second call, the destructor's included, finds nothing to do.
    released_ = true;
    // Each unit takes its effects from the stream it put them on.
    equalizer_.reset();
    crossfeed_.reset();
    // Last, because the units above still need their stream to take their effects from.
    deallocateSourceHandler();
}

// Returns a strong reference, so the delegate stays alive while the caller uses it. It is null
// when none was set or the delegate is gone, and callers must test for that.
std::shared_ptr<KWBassSourceDelegate> KWBassSource::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void KWBassSource::setDelegate(const std::shared_ptr<KWBassSourceDelegate>& delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = delegate;
}

void KWBassSource::setSourceHandle(uint32_t handle) {
    sourceHandle_.reset(handle);
    // Stored after sourceHandle_ and with release order: a thread that loads the new value with
    // acquire order also sees the writes made before it.
    handle_.store(handle, std::memory_order_release);
}

// Follows how the getters compute: bitrate() falls back on averageBitrate(), and
// trackMetaInfoString() is built from bitrate(), so a change of the one must be announced for the
// other.
std::set<std::string> KWBassSource::keyPathsForValuesAffectingValueForKey(const std::string& key) const {
    auto keys = Observable::keyPathsForValuesAffectingValueForKey(key);
    if (key == "bitrate") keys.insert("averageBitrate");
    if (key == "trackMetaInfoString") keys.insert("bitrate");
    return keys;
}

// ---- the channel's life -------------------------------------------------------------------------

void KWBassSource::generateSourceHandler() { kw::logLine("Should be redefined by subclass"); }

void KWBassSource::deallocateSourceHandler() {
    kw::logLine("deallocateSourceHandler need to be redefined in subclass");
    removeEndSyncs();
    setSourceHandle(0);
}

void KWBassSource::generateEndSync() {
    // An earlier sync goes first; with two on the channel the end would be reported twice.
    removeEndSyncs();
    fileEndSync_.set(sourceHandle(), BASS_SYNC_END, 0, __outputEndSyncKW, weak_from_this());
}

void KWBassSource::removeEndSyncs() { fileEndSync_.reset(); }

// ---- information --------------------------------------------------------------------------------

uint64_t KWBassSource::sampleRate() const {
    float rate = 0;
    // The negated comparison also turns away NaN, so the cast below only sees a positive rate. 0
    // means unknown.
    if (!BASS_ChannelGetAttribute(sourceHandle(), BASS_ATTRIB_FREQ, &rate) || !(rate > 0)) return 0;
    return uint64_t(rate);
}

int64_t KWBassSource::bitDepth() const {
    BASS_CHANNELINFO info{};
    return BASS_ChannelGetInfo(sourceHandle(), &info) ? int64_t(info.origres) : 0;
}

int64_t KWBassSource::numberOfChannels() const {
    BASS_CHANNELINFO info{};
    return BASS_ChannelGetInfo(sourceHandle(), &info) ? int64_t(info.chans) : 0;
}

double KWBassSource::totalLength() const {
    const uint32_t handle = sourceHandle();
    const QWORD bytes = BASS_ChannelGetLength(handle, BASS_POS_BYTE);
    // -1 stands for an unknown length, so callers test for a value above 0 before dividing by it.
    if (bytes == 0 || bytes == QWORD(-1)) return -1;
    return BASS_ChannelBytes2Seconds(handle, bytes);
}

double KWBassSource::currentPosition() const {
    const uint32_t handle = sourceHandle();
    const QWORD bytes = BASS_ChannelGetPosition(handle, BASS_POS_BYTE);
    if (bytes == QWORD(-1)) return 0;
    return BASS_ChannelBytes2Seconds(handle, bytes);
}

void KWBassSource::setCurrentPosition(double seconds) {
    const uint32_t handle = sourceHandle();
    BASS_ChannelSetPosition(handle, BASS_ChannelSeconds2Bytes(handle, seconds), BASS_POS_BYTE);
}

uint64_t KWBassSource::bitrate() const {
    // A stored 0 means that no bitrate was set, and the average over the file is given instead.
    const uint64_t stored = bitrate_.load();
    return stored != 0 ? stored : averageBitrate();
}

void KWBassSource::setBitrate(uint64_t kbps) {
    // An unchanged value returns early, so observers hear only of real changes.
    if (bitrate_.load() == kbps) return;
    setValue("bitrate", bitrate_, kbps);
}

// File size over playing time, or 0 when either is unknown. totalLength() is only an early test
// here; the division uses the channel's own length, read below.
uint64_t KWBassSource::averageBitrate() const {
    if (!(totalLength() > 0)) return 0;
    const uint32_t handle = sourceHandle();
    // A size the library cannot give (a module, a stream) is no size, not 2^64 - 1 bytes.
    const QWORD size = BASS_StreamGetFilePosition(handle, BASS_FILEPOS_END);
    if (size == 0 || size == QWORD(-1)) return 0;
    const QWORD bytes = BASS_ChannelGetLength(handle, BASS_POS_BYTE);
    if (bytes == 0 || bytes == QWORD(-1)) return 0;
    const double seconds = BASS_ChannelBytes2Seconds(handle, bytes);
    if (!(seconds > 0)) return 0;
    // One kbps is 125 bytes a second: 4,800,000 bytes in 200 s give 4,800,000 / 25,000 = 192. The
    // added 0.5 makes the truncating cast below round to the nearest.
    const double kbps = double(size) / (seconds * 125) + 0.5;
    // Capped first, because converting a double beyond the int32_t range is undefined.
    return uint64_t(int32_t(std::min(kbps, double(std::numeric_limits<int32_t>::max()))));
}

// An unlisted type gives nullopt, which trackCodec() turns into an empty string.
std::optional<std::string> KWBassSource::_stringFromCTYPE(uint32_t ctype) const {
    switch (ctype) {
    case BASS_CTYPE_MUSIC_MO3: return "MO3";
    case BASS_CTYPE_STREAM_OGG: return "OGG";
    case BASS_CTYPE_STREAM_MP1: return "MP1";
    case BASS_CTYPE_STREAM_MP2: return "MP2";
    case BASS_CTYPE_STREAM_MP3: return "MP3";
    case BASS_CTYPE_STREAM_AIFF: return "AIFF";
    // One channel type covers whatever Core Audio decodes, so the codec's name has to come from
    // the channel's tag.
    case BASS_CTYPE_STREAM_CA: return _coreAudioCodecString();
    case 0x10008: return "MF";
    case BASS_CTYPE_STREAM_WV: return "WV";
    case BASS_CTYPE_STREAM_APE: return "APE";
    case BASS_CTYPE_STREAM_FLAC:
    case BASS_CTYPE_STREAM_FLAC_OGG: return "FLAC";
    case BASS_CTYPE_STREAM_MPC: return "MPC";
    case BASS_CTYPE_STREAM_AAC:
    case BASS_CTYPE_STREAM_MP4: return "AAC";
    case BASS_CTYPE_STREAM_SPX: return "SPX";
    case BASS_CTYPE_STREAM_ALAC: return "Apple Lossless";
    case BASS_CTYPE_STREAM_TTA: return "TTA";
    case BASS_CTYPE_STREAM_AC3: return "AC3";
    case BASS_CTYPE_STREAM_OPUS: return "OPUS";
    case BASS_CTYPE_MUSIC_MOD: return "MOD";
    case BASS_CTYPE_MUSIC_MTM: return "MTM";
    case BASS_CTYPE_MUSIC_S3M: return "S3M";
    case BASS_CTYPE_MUSIC_XM: return "XM";
    case BASS_CTYPE_MUSIC_IT: return "IT";
    case BASS_CTYPE_STREAM_WAV:
    case BASS_CTYPE_STREAM_WAV_PCM:
    case BASS_CTYPE_STREAM_WAV_FLOAT: return "WAV";
    default: return std::nullopt;
    }
}

std::string KWBassSource::_coreAudioCodecString() const {
    const auto* codec = reinterpret_cast<const TAG_CA_CODEC*>(BASS_ChannelGetTags(sourceHandle(), BASS_TAG_CA_CODEC));
    if (!codec || !codec->name) return "CA";
    std::string name = codec->name;
    // Upper case makes the searches below independent of the name's spelling. The unsigned char
    // parameter matters: std::toupper is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (name.find("AAC") != std::string::npos) return "AAC";
    if (name.find("ALAC") != std::string::npos || name.find("APPLE LOSSLESS") != std::string::npos)
        return "Apple Lossless";
    if (name.find("AIFC") != std::string::npos) return "AIFF";
    return "CA";
}

std::string KWBassSource::trackCodec() const {
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(sourceHandle(), &info)) return {};
    return _stringFromCTYPE(info.ctype).value_or(std::string());
}

bool KWBassSource::isLossless() const {
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(sourceHandle(), &info)) return false;
    switch (info.ctype) {
    case BASS_CTYPE_STREAM_AIFF:
    case BASS_CTYPE_STREAM_WV:
    case BASS_CTYPE_STREAM_APE:
    case BASS_CTYPE_STREAM_FLAC:
    case BASS_CTYPE_STREAM_FLAC_OGG:
    case BASS_CTYPE_STREAM_ALAC:
    case BASS_CTYPE_STREAM_TTA:
    // Only PCM and float WAV count; the plain WAV type, which _stringFromCTYPE also calls "WAV",
    // falls to the default.
    case BASS_CTYPE_STREAM_WAV_PCM:
    case BASS_CTYPE_STREAM_WAV_FLOAT: return true;
    case BASS_CTYPE_STREAM_CA: {
        const auto* codec =
            reinterpret_cast<const TAG_CA_CODEC*>(BASS_ChannelGetTags(sourceHandle(), BASS_TAG_CA_CODEC));
        // Of what Core Audio decodes, only ALAC is taken as lossless; a missing tag counts as
        // lossy.
        return codec && codec->atype == fourCharCode("alac");
    }
    default: return false;
    }
}

bool KWBassSource::isHD() const {
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(sourceHandle(), &info)) return false;
    // All three must hold: 24 bits at 48 kHz in FLAC qualifies, 16 bits at 96 kHz does not, nor
    // does a lossy source at any rate.
    return info.freq >= 48000 && info.origres >= 17 && isLossless();
}

std::string KWBassSource::trackInfo() const {
    char text[96];
    // 44100 Hz at 320 kbps reads " 44.1 kHz 320 kbps", with the leading space. snprintf cuts at
    // the buffer's size and still terminates the text.
    std::snprintf(text, sizeof text, " %.1f kHz %li kbps", double(sampleRate()) / 1000, long(bitrate()));
    return text;
}

std::string KWBassSource::trackMetaInfoString() const {
    const uint64_t kbps = bitrate();
    if (isLossless() || kbps == 0) return {};
    return std::to_string(long(kbps)) + " kbps";
}

std::optional<std::string> KWBassSource::getTagInformationForTag(uint32_t tag) const {
    const char* text = BASS_ChannelGetTags(sourceHandle(), tag);
    if (!text) return std::nullopt;
    return std::string(text);
}

std::optional<std::vector<std::string>> KWBassSource::getTagsArrayInformationForTag(uint32_t tag) const {
    const char* text = BASS_ChannelGetTags(sourceHandle(), tag);
    std::vector<std::string> lines;
    // The tag is a run of terminated strings closed by an empty one: from "A\0B\0\0" the step of
    // length plus one reaches A, then B, then the end. A null pointer skips the loop, and a line
    // that does not decode is left out.
    for (; text && *text; text += std::strlen(text) + 1)
        if (auto line = kw::engine::decodeHTMLEntities(text)) lines.push_back(std::move(*line));
    if (lines.empty()) return std::nullopt;
    return lines;
}

std::optional<std::string> KWBassSource::musicName() const { return getTagInformationForTag(BASS_TAG_MUSIC_NAME); }

// The stored total plus what has played since the last noted position: with 60 s stored, a noted
// position of 100 s and a current one of 130 s, the result is 90 s.
double KWBassSource::totalTimePlayed() const { return totalTimePlayed_ + currentPosition() - lastPositionSetter_; }

// A fraction, not a percentage: 30 s played of 120 s gives 0.25.
float KWBassSource::totalPercentPlayed() const { return float(totalTimePlayed() / totalLength()); }

void KWBassSource::restartTotalTimeCalculation() {
    totalTimePlayed_ = 0;
    lastPositionSetter_ = 0;
}

// ---- volume, pan, transport ---------------------------------------------------------------------

void KWBassSource::setVolume(float volume) {
    setValue("volume", volume_, volume);
    updateVolume();
}

void KWBassSource::updateVolume() {
    // The stored volume runs to 100 and BASS's to 1: 50 gives 0.5, and 150 is held at 1 so that
    // the source is not amplified.
    BASS_ChannelSetAttribute(sourceHandle(), BASS_ATTRIB_VOL, std::min(1.0f, volume_.load() / 100));
}

void KWBassSource::setChannelsPan(float pan) { BASS_ChannelSetAttribute(mainHandler(), BASS_ATTRIB_PAN, pan / 100); }

void KWBassSource::playWithFadeIn(double seconds) {
    const uint32_t handle = mainHandler();
    if (seconds > 0) {
        // A slide starts from the current level, so the channel is silenced first; otherwise there
        // would be nothing to fade in.
        BASS_ChannelSetAttribute(handle, BASS_ATTRIB_VOL, 0);
        BASS_ChannelSlideAttribute(handle, BASS_ATTRIB_VOL, std::min(1.0f, volume_.load() / 100),
                                   slideMilliseconds(seconds));
    } else {
        updateVolume();
    }
    // TRUE restarts the channel from its beginning. The start is reported only if this succeeds,
    // and directly on the calling thread.
    if (!BASS_ChannelPlay(handle, TRUE)) {
        kw::logFormat("Bass channel play error: %s", KWBassUtils::bassError().c_str());
        return;
    }
    auto delegate = this->delegate();
    if (auto self = this->self<KWBassSource>(); delegate && self) delegate->sourceStartedPlaying(self);
}

// The two ways out report differently: a fade returns at once and its end arrives later as
// sourceFinishedFadingOut, while an immediate stop reports sourceFinishedPlaying before returning.
void KWBassSource::stopWithNotification(bool notify, double fadeOut) {
    if (fadeOut > 0) {
        // Only the level goes down here; the channel is not stopped, so the receiver of the fade's
        // end has to do that if it wants it.
        BASS_ChannelSlideAttribute(sourceHandle(), BASS_ATTRIB_VOL, 0, slideMilliseconds(fadeOut));
        if (notify)
            fadeOutSync_.set(sourceHandle(), BASS_SYNC_SLIDE | BASS_SYNC_ONETIME, 0, _fadeOutProc, weak_from_this());
        return;
    }
    BASS_ChannelStop(mainHandler());
    if (!notify) return;
    auto delegate = this->delegate();
    if (auto self = this->self<KWBassSource>(); delegate && self) delegate->sourceFinishedPlaying(self);
}

bool KWBassSource::isFading() const { return BASS_ChannelIsSliding(mainHandler(), BASS_ATTRIB_VOL); }

void KWBassSource::_updatePositionPause() {
    if (!playingWhenPossitionChanges_) return;
    // A 20 ms slide to silence avoids the click of a cut at full level; the pause below waits for
    // the same 20 ms.
    BASS_ChannelSlideAttribute(mainHandler(), BASS_ATTRIB_VOL, 0, 20);
    std::weak_ptr<KWBassSource> weakSource = self<KWBassSource>();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC), dispatch_get_current_queue(), [weakSource] {
        auto source = weakSource.lock();
        // The flag is tested again because _updatePositionUnpause may have run during the wait;
        // pausing then would silence a source that has just resumed.
        if (source && source->playingWhenPossitionChanges_) BASS_ChannelPause(source->mainHandler());
    });
}

void KWBassSource::_updatePositionUnpause() {
    const uint32_t handle = mainHandler();
    BASS_ChannelSlideAttribute(handle, BASS_ATTRIB_VOL, std::clamp(volume_.load() / 100, 0.0f, 1.0f), 200);
    // FALSE resumes where the channel stands instead of restarting it.
    BASS_ChannelPlay(handle, FALSE);
    playingWhenPossitionChanges_ = false;
}

// The fade takes at most a third of the span: with a cross-fade time of 5 s, a 60 s span fades for
// 5 s and a 9 s span for 3 s. An end before the start counts as an empty span.
double KWBassSource::crossFadeLength() const {
    const double length = std::max(endPosition() - startPosition(), 0.0);
    return std::min(length / 3, double(crossFadeTime()));
}

// Counted from the channel's start, not the span's: a span from 10 s to 70 s with a 5 s fade gives
// 10 + (60 - 5) = 65 s. It never falls before startPosition().
double KWBassSource::fadingPoint() const {
    const double from = startPosition();
    return from + std::max(std::max(endPosition() - from, 0.0) - crossFadeLength(), 0.0);
}

void KWBassSource::updateCrossFadeSync() {
    // The old sync goes first, so that a changed cross-fade time leaves no second one at the
    // former point.
    crossFadeSync_.reset();
    const uint32_t handle = sourceHandle();
    // 200 s in length and a cross-fade time of 5 s put the sync at 195 s.
    const QWORD at = BASS_ChannelSeconds2Bytes(handle, totalLength() - crossFadeTime());
    crossFadeSync_.set(handle, BASS_SYNC_POS | BASS_SYNC_ONETIME, at, __outputCrossFadeSync, weak_from_this());
}

// ---- the source's own equaliser -----------------------------------------------------------------

float KWBassSource::dBToLinear(float dB) { return KWEqualizerBase::dBToLinear(dB); }

void KWBassSource::enableEQWithPreamp(float preampDB, const std::vector<float>& gainsDB) {
    const uint32_t handle = mainHandler();
    if (!handle) return;
    // Ten bands, one per centre frequency: a gain past them has no band to go to.
    const std::vector<double> gains(gainsDB.begin(),
                                    gainsDB.begin() + std::min(gainsDB.size(), std::size(kw_eq_fCenter)));
    if (equalizer_ && equalizer_->fx_eq_preamp() && equalizer_->fx_equalizer()) {
        // A complete unit only takes new values and is not rebuilt; the handle read above plays no
        // part then.
        equalizer_->setPreamp(preampDB, gains);
        return;
    }
    // Made anew, on the stream the source is heard through now, whenever one of its effects is
    // missing.
    equalizer_.reset();
    // Made only after the old unit is gone, so that the effects of both are never on a stream
    // together.
    equalizer_ = KWGraphicEqualizer::initWithChannel(handle, preampDB, gains, KWGraphicEqualizer::kSourceBands);
}

void KWBassSource::disableEQ() {
    // From the stream it was put on: the mixer stream the channel was in then, which need not be
    // the one it is in now.
    equalizer_.reset();
}

void KWBassSource::setEQPreamp(float dB) {
    // Without a unit the value is dropped, not kept for later; enableEQWithPreamp brings its own.
    if (equalizer_) equalizer_->setEQPreamp(dB);
}

void KWBassSource::setEQGain(float dB, uint64_t band) {
    if (equalizer_ && band < std::size(kw_eq_fCenter)) equalizer_->setEQGain(dB, band);
}

// ---- the source's own crossfeed -----------------------------------------------------------------

void KWBassSource::setBS2BPreset(uint64_t preset) {
    // A preset with a level updates a running crossfeed in place. One without a level first
    // removes the crossfeed; 0 then ends there, while another number makes it anew at the level
    // last held.
    if (const std::optional<uint32_t> level = KWDSPBs2b::presetLevel(preset)) {
        dspBs2bLevel_ = *level;
    } else {
        disableBS2B();
        if (preset == 0) {
            setValue("BS2BPreset", BS2BPreset_, preset);
            return;
        }
    }
    if (crossfeed_)
        crossfeed_->setBS2BLevel(dspBs2bLevel_);
    else
        enableBS2B();
    setValue("BS2BPreset", BS2BPreset_, preset);
}

void KWBassSource::enableBS2B() {
    BASS_INFO output{};
    BASS_GetInfo(&output);
    // Crossfeed mixes left with right, so both the output and the source must be stereo. If
    // BASS_GetInfo fails, the zeroed struct has 0 speakers and nothing is made.
    if (!mainHandler() || crossfeed_ || output.speakers != 2 || numberOfChannels() != 2) return;
    // On the source's channel, before the mixer resamples it: at the source's rate. Before any
    // preset the level is 0, which libbs2b answers with its own default level.
    auto crossfeed = KWDSPBs2b::initWithChannel(sourceHandle(), __KW_DSPBS2B);
    if (!crossfeed) return;
    // Priority and level are set before enabling, so that the effect starts with both in place.
    crossfeed->setBS2BLastPriority(BS2BLastPriority_);
    crossfeed->setBS2BLevel(dspBs2bLevel_);
    crossfeed->enableBS2B();
    // Kept only when the DSP is really on the channel; otherwise the unit is destroyed on return
    // and a later call can try again.
    if (crossfeed->dsp_bs2b()) crossfeed_ = std::move(crossfeed);
}

void KWBassSource::disableBS2B() { crossfeed_.reset(); }

void KWBassSource::setBS2BLastPriority(bool last) {
    setValue("BS2BLastPriority", BS2BLastPriority_, last);
    if (crossfeed_) crossfeed_->setBS2BLastPriority(last);
}

// Asks the unit and not the stored preset, which setBS2BPreset records even when enableBS2B
// declined to make one.
bool KWBassSource::isBS2BEnabled() const { return crossfeed_ && crossfeed_->dsp_bs2b(); }

// ---- procedures ---------------------------------------------------------------------------------

extern "C" void __outputEndSyncKW(HSYNC, DWORD, DWORD, void* user) {
    if (auto source = kw::bass::callbackTarget<KWBassSource>(user))
        reportOnMainQueue(source, [](KWBassSourceDelegate& delegate, const std::shared_ptr<KWBassSource>& source) {
            delegate.sourceFinishedPlaying(source);
        });
}

extern "C" void __outputStartSyncKW(HSYNC, DWORD, DWORD, void* user) {
    auto source = kw::bass::callbackTarget<KWBassSource>(user);
    if (!source) return;
    kw::bass::onMainQueue<KWBassSource>(source, [](const std::shared_ptr<KWBassSource>& source) {
        if (auto delegate = source->delegate()) delegate->sourceStartedPlaying(source);
        // The empty change pair tells observers to read downloadProgress again, with or without a
        // delegate.
        source->willChangeValueForKey("downloadProgress");
        source->didChangeValueForKey("downloadProgress");
    });
}

extern "C" void __outputCrossFadeSync(HSYNC, DWORD, DWORD, void* user) {
    auto source = kw::bass::callbackTarget<KWBassSource>(user);
    if (!source) return;
    // Held until the report has run: the engine starts the next track from it.
    dispatch_async(dispatch_get_main_queue(), [source] {
        if (auto delegate = source->delegate()) delegate->sourceReachedFadingPosition(source);
    });
}

extern "C" void _fadeOutProc(HSYNC, DWORD, DWORD data, void* user) {
    // The sync fires for a slide of any attribute; only the end of a volume slide is a finished
    // fade.
    if (data != BASS_ATTRIB_VOL) return;
    if (auto source = kw::bass::callbackTarget<KWBassSource>(user))
        reportOnMainQueue(source, [](KWBassSourceDelegate& delegate, const std::shared_ptr<KWBassSource>& source) {
            delegate.sourceFinishedFadingOut(source);
        });
}

extern "C" void __KW_DSPBS2B(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user) {
    __KW_DSPBS2B_callback(handle, channel, buffer, length, user);
}
