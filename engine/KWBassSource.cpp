#include "engine/KWBassSource.h"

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
    return DWORD(std::clamp(seconds * 1000.0, 0.0, double(std::numeric_limits<DWORD>::max())));
}

constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
           uint32_t(uint8_t(code[3]));
}

// Hands a report about the source to the main queue, holding the source weakly: a source
// released before the block runs reports nothing.
template <class Report>
void reportOnMainQueue(const std::shared_ptr<KWBassSource>& source, Report report) {
    kw::bass::onMainQueue<KWBassSource>(source, [report](const std::shared_ptr<KWBassSource>& source) {
        if (auto delegate = source->delegate()) report(*delegate, source);
    });
}

}  // namespace

KWBassSource::~KWBassSource() { releaseSource(); }

void KWBassSource::releaseSource() {
    if (released_) return;
    released_ = true;
    // Each effect goes from the stream it was put on, whichever of the two exists.
    if (fxEqPreamp_ || fxEqGains_) disableEQ();
    if (dspBs2b_ || dspBs2bDp_) {
        dspBs2b_.reset();  // waits for a call running on the mixing thread
        if (dspBs2bDp_) bs2b_close(dspBs2bDp_);
        dspBs2bDp_ = nullptr;
    }
    deallocateSourceHandler();
}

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
    handle_.store(handle, std::memory_order_release);
}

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
    removeEndSyncs();
    fileEndSync_.set(sourceHandle(), BASS_SYNC_END, 0, __outputEndSyncKW, weak_from_this());
}

void KWBassSource::removeEndSyncs() { fileEndSync_.reset(); }

// ---- information --------------------------------------------------------------------------------

uint64_t KWBassSource::sampleRate() const {
    float rate = 0;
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
    const uint64_t stored = bitrate_.load();
    return stored != 0 ? stored : averageBitrate();
}

void KWBassSource::setBitrate(uint64_t kbps) {
    if (bitrate_.load() == kbps) return;
    setValue("bitrate", bitrate_, kbps);
}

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
    const double kbps = double(size) / (seconds * 125) + 0.5;
    return uint64_t(int32_t(std::min(kbps, double(std::numeric_limits<int32_t>::max()))));
}

std::optional<std::string> KWBassSource::_stringFromCTYPE(uint32_t ctype) const {
    switch (ctype) {
    case BASS_CTYPE_MUSIC_MO3: return "MO3";
    case BASS_CTYPE_STREAM_OGG: return "OGG";
    case BASS_CTYPE_STREAM_MP1: return "MP1";
    case BASS_CTYPE_STREAM_MP2: return "MP2";
    case BASS_CTYPE_STREAM_MP3: return "MP3";
    case BASS_CTYPE_STREAM_AIFF: return "AIFF";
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
    case BASS_CTYPE_STREAM_WAV_PCM:
    case BASS_CTYPE_STREAM_WAV_FLOAT: return true;
    case BASS_CTYPE_STREAM_CA: {
        const auto* codec =
            reinterpret_cast<const TAG_CA_CODEC*>(BASS_ChannelGetTags(sourceHandle(), BASS_TAG_CA_CODEC));
        return codec && codec->atype == fourCharCode("alac");
    }
    default: return false;
    }
}

bool KWBassSource::isHD() const {
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(sourceHandle(), &info)) return false;
    return info.freq >= 48000 && info.origres >= 17 && isLossless();
}

std::string KWBassSource::trackInfo() const {
    char text[96];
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
    for (; text && *text; text += std::strlen(text) + 1)
        if (auto line = kw::engine::decodeHTMLEntities(text)) lines.push_back(std::move(*line));
    if (lines.empty()) return std::nullopt;
    return lines;
}

std::optional<std::string> KWBassSource::musicName() const { return getTagInformationForTag(BASS_TAG_MUSIC_NAME); }

double KWBassSource::totalTimePlayed() const { return totalTimePlayed_ + currentPosition() - lastPositionSetter_; }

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
    BASS_ChannelSetAttribute(sourceHandle(), BASS_ATTRIB_VOL, std::min(1.0f, volume_.load() / 100));
}

void KWBassSource::setChannelsPan(float pan) { BASS_ChannelSetAttribute(mainHandler(), BASS_ATTRIB_PAN, pan / 100); }

void KWBassSource::playWithFadeIn(double seconds) {
    const uint32_t handle = mainHandler();
    if (seconds > 0) {
        BASS_ChannelSetAttribute(handle, BASS_ATTRIB_VOL, 0);
        BASS_ChannelSlideAttribute(handle, BASS_ATTRIB_VOL, std::min(1.0f, volume_.load() / 100),
                                   slideMilliseconds(seconds));
    } else {
        updateVolume();
    }
    if (!BASS_ChannelPlay(handle, TRUE)) {
        kw::logFormat("Bass channel play error: %s", KWBassUtils::bassError().c_str());
        return;
    }
    auto delegate = this->delegate();
    if (auto self = this->self<KWBassSource>(); delegate && self) delegate->sourceStartedPlaying(self);
}

void KWBassSource::stopWithNotification(bool notify, double fadeOut) {
    if (fadeOut > 0) {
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
    BASS_ChannelSlideAttribute(mainHandler(), BASS_ATTRIB_VOL, 0, 20);
    std::weak_ptr<KWBassSource> weakSource = self<KWBassSource>();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC), dispatch_get_current_queue(), [weakSource] {
        auto source = weakSource.lock();
        if (source && source->playingWhenPossitionChanges_) BASS_ChannelPause(source->mainHandler());
    });
}

void KWBassSource::_updatePositionUnpause() {
    const uint32_t handle = mainHandler();
    BASS_ChannelSlideAttribute(handle, BASS_ATTRIB_VOL, std::clamp(volume_.load() / 100, 0.0f, 1.0f), 200);
    BASS_ChannelPlay(handle, FALSE);
    playingWhenPossitionChanges_ = false;
}

double KWBassSource::crossFadeLength() const {
    const double length = std::max(endPosition() - startPosition(), 0.0);
    return std::min(length / 3, double(crossFadeTime()));
}

double KWBassSource::fadingPoint() const {
    const double from = startPosition();
    return from + std::max(std::max(endPosition() - from, 0.0) - crossFadeLength(), 0.0);
}

void KWBassSource::updateCrossFadeSync() {
    crossFadeSync_.reset();
    const uint32_t handle = sourceHandle();
    const QWORD at = BASS_ChannelSeconds2Bytes(handle, totalLength() - crossFadeTime());
    crossFadeSync_.set(handle, BASS_SYNC_POS | BASS_SYNC_ONETIME, at, __outputCrossFadeSync, weak_from_this());
}

// ---- the source's own equaliser -----------------------------------------------------------------

float KWBassSource::dBToLinear(float dB) { return std::pow(10.0f, dB / 20); }

void KWBassSource::enableEQWithPreamp(float preampDB, const std::vector<float>& gainsDB) {
    const uint32_t handle = mainHandler();
    if (!handle) return;
    if (!fxEqPreamp_ || !fxEqGains_) {
        const bool preamp = fxEqPreamp_.set(handle, BASS_FX_BFX_VOLUME, kw_fx_eq_preamp_priority);
        fxEqGains_.set(handle, BASS_FX_BFX_PEAKEQ, kw_fx_eq_gains_priority);
        if (!preamp) return;
    }
    if (!fxEqGains_) return;
    setEQPreamp(preampDB);
    for (size_t band = 0; band < gainsDB.size(); band++) setEQGain(gainsDB[band], band);
}

void KWBassSource::disableEQ() {
    // Each from the stream it was put on: the mixer stream the channel was in then, which need
    // not be the one it is in now.
    fxEqGains_.reset();
    fxEqPreamp_.reset();
}

void KWBassSource::setEQPreamp(float dB) {
    BASS_BFX_VOLUME params{};
    BASS_FXGetParameters(fxEqPreamp_.get(), &params);
    params.lChannel = 0;
    params.fVolume = dBToLinear(dB);
    BASS_FXSetParameters(fxEqPreamp_.get(), &params);
}

void KWBassSource::setEQGain(float dB, uint64_t band) {
    // Ten bands, one per centre frequency: a band beyond them has no centre to be made at.
    if (band >= std::size(kw_eq_fCenter)) return;
    BASS_BFX_PEAKEQ params{};
    params.lBand = int(band);
    if (BASS_FXGetParameters(fxEqGains_.get(), &params)) {
        params.fGain = dB;
    } else {
        params = BASS_BFX_PEAKEQ{int(band), 1.0f, 0.0f, float(kw_eq_fCenter[band]), dB, BASS_BFX_CHANALL};
    }
    BASS_FXSetParameters(fxEqGains_.get(), &params);
}

// ---- the source's own crossfeed -----------------------------------------------------------------

void KWBassSource::setBS2BPreset(uint64_t preset) {
    switch (preset) {
    case 1: dspBs2bLevel_ = BS2B_DEFAULT_CLEVEL; break;
    case 2: dspBs2bLevel_ = BS2B_CMOY_CLEVEL; break;
    case 3: dspBs2bLevel_ = BS2B_JMEIER_CLEVEL; break;
    default:
        disableBS2B();
        if (preset == 0) {
            setValue("BS2BPreset", BS2BPreset_, preset);
            return;
        }
    }
    if (dspBs2bDp_) {
        // The DSP reads the state on the mixing thread, under the channel's lock.
        kw::bass::ChannelLock lock(sourceHandle());
        bs2b_set_level(dspBs2bDp_, dspBs2bLevel_);
    } else {
        enableBS2B();
    }
    setValue("BS2BPreset", BS2BPreset_, preset);
}

void KWBassSource::enableBS2B() {
    BASS_INFO output{};
    BASS_GetInfo(&output);
    if (!mainHandler() || dspBs2bDp_ || output.speakers != 2 || numberOfChannels() != 2) return;
    t_bs2bdp state = bs2b_open();
    if (!state) {
        kw::logLine("Some error ocured during BS2B setup");
        return;
    }
    // The DSP runs on the source's channel, before the mixer resamples it: at the source's rate.
    bs2b_set_srate(state, uint32_t(sampleRate()));
    // Before any preset the level is 0, which libbs2b answers with its own default level.
    bs2b_set_level(state, dspBs2bLevel_);
    dspBs2bDp_ = state;
    if (!dspBs2b_.set(sourceHandle(), __KW_DSPBS2B, weak_from_this(), fxBs2bPriority_)) {
        dspBs2bDp_ = nullptr;
        bs2b_close(state);
    }
}

void KWBassSource::disableBS2B() {
    const uint32_t handle = sourceHandle();
    if (!handle || !dspBs2bDp_) return;
    kw::bass::ChannelLock lock(handle);
    dspBs2b_.reset();
    bs2b_close(dspBs2bDp_);
    dspBs2bDp_ = nullptr;
}

void KWBassSource::setBS2BLastPriority(bool last) {
    setValue("BS2BLastPriority", BS2BLastPriority_, last);
    fxBs2bPriority_ = last ? -10 : 0;
    const uint32_t handle = sourceHandle();
    if (!handle || !dspBs2b_) return;
    kw::bass::ChannelLock lock(handle);
    dspBs2b_.reset();
    dspBs2b_.set(handle, __KW_DSPBS2B, weak_from_this(), fxBs2bPriority_);
}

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
    if (data != BASS_ATTRIB_VOL) return;
    if (auto source = kw::bass::callbackTarget<KWBassSource>(user))
        reportOnMainQueue(source, [](KWBassSourceDelegate& delegate, const std::shared_ptr<KWBassSource>& source) {
            delegate.sourceFinishedFadingOut(source);
        });
}

extern "C" void __KW_DSPBS2B(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    // Mixing thread: the channel's lock is held, so the state cannot be closed meanwhile.
    auto source = kw::bass::callbackTarget<KWBassSource>(user);
    if (!source || !source->dspBs2bDp_ || !buffer) return;
    bs2b_cross_feed_f(source->dspBs2bDp_, static_cast<float*>(buffer), int(length / 8));
}
