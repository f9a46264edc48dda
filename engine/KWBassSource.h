// A playable track of the engine: one decoding channel of the audio library with what the engine
// and the host know of it and do with it: position and length, bit rate and codec, tags, volume,
// pan and fades, the syncs through which it reports its progress, and an equaliser and a
// crossfeed of its own that are offered to the host (effect units of effects/). The kinds (a
// local file, a span of a file, a network stream) open their channels and arm their syncs on
// top; the engine hears from a source through its KWBassSourceDelegate.
//
// Construction is in two phases: a kind's factory makes the object, then runs the steps that
// call overridden operations (C++ constructors do not dispatch to the kind). Release likewise:
// the destructor of the most derived kind runs releaseSource(), so that the kind's own way of
// closing its channel is the one used.
//
// Threads: created on a worker queue, then driven from the main queue. The audio library's
// threads call the sync and DSP procedures below; they reach the source only through weak
// references, so a source released meanwhile is simply not found.
#pragma once

#include "engine/KWMatrix.h"
#include "platform/audio/holders.h"
#include "platform/foundation/observable.h"
#include "platform/foundation/url.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KWBassSource;
class KWDSPBs2b;
class KWGraphicEqualizer;

// Posted by a network source whose connection stalled; the object is that source.
inline constexpr const char* kKWURLStreamTryToReloadNotification = "kwURLStreamTryToReload";

extern "C" {
// Sync procedures (user pointer: a token of the source). Each hands its report to the main
// queue; the start, end and fade-out reports hold the source weakly, the cross-fade report
// strongly.
void __outputEndSyncKW(HSYNC handle, DWORD channel, DWORD data, void* user);
void __outputStartSyncKW(HSYNC handle, DWORD channel, DWORD data, void* user);
void __outputCrossFadeSync(HSYNC handle, DWORD channel, DWORD data, void* user);
void _fadeOutProc(HSYNC handle, DWORD channel, DWORD data, void* user);
// The crossfeed DSP of a source (mixing thread): libbs2b in place over the stereo float frames,
// as the crossfeed unit's own procedure does (user pointer: a token of the unit's filter).
void __KW_DSPBS2B(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
}

// The engine's side of a source. Every method is required.
class KWBassSourceDelegate {
public:
    virtual ~KWBassSourceDelegate() = default;
    using Source = std::shared_ptr<KWBassSource>;

    // On the main queue (playWithFadeIn: on the caller's thread).
    virtual void sourceStartedPlaying(const Source& source) = 0;
    // On the main queue: time to ask for and preload the next track.
    virtual void sourceIsAboutToFinish(const Source& source) = 0;
    // On the main queue (a stop at once with the notice: on the caller's thread).
    virtual void sourceFinishedPlaying(const Source& source) = 0;
    virtual void sourceFinishedFadingOut(const Source& source) = 0;
    virtual void sourceReachedFadingPosition(const Source& source) = 0;
    // On the mixing thread, synchronously: the mixer reached the end of the source.
    virtual void sourceFinishedGapplessPlaying(const Source& source) = 0;
    // On a sync thread, synchronously: a span of a file ended.
    virtual void sourceReachedPartialTransition(const Source& source) = 0;
    virtual void sourceTimedOutNeedsRecreate(const Source& source, bool needsAuth) = 0;
    // On whichever thread changed the network source's loading state. The stop report of a
    // source that is being released carries no source (null): it can no longer be shared.
    virtual void sourceStartedNetworkActivity(const Source& source) = 0;
    virtual void sourceStoppedNetworkActivity(const Source& source) = 0;
    virtual bool isPlaying() const = 0;
};

class KWBassSource : public kw::Observable {
public:
    ~KWBassSource() override;

    // ---- identity ----
    // The track's URL, given by the kind's initialiser.
    const kw::URLRef& url() const { return url_; }
    // The host's token for the track; compared by identity.
    const kw::ObjectRef& userInfo() const { return userInfo_; }
    void setUserInfo(kw::ObjectRef userInfo) { setValue("userInfo", userInfo_, std::move(userInfo)); }
    std::shared_ptr<KWBassSourceDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<KWBassSourceDelegate>& delegate);

    // ---- the channel ----
    // The decoding channel; 0 while there is none.
    uint32_t sourceHandle() const { return handle_.load(std::memory_order_acquire); }
    // Where transport, pan, fades and the source's equaliser act: the decoding channel here; the
    // file kinds answer the mixer stream while their channel is in a mixer.
    virtual uint32_t mainHandler() const { return sourceHandle(); }
    // The mixer stream the channel is in: stored here; the file kinds ask the mixer.
    virtual uint32_t outputMixerStream() const { return outputMixerStream_.load(); }
    virtual void setOutputMixerStream(uint32_t stream) { outputMixerStream_ = stream; }
    // (Re)creates the channel: the kinds open their file or stream; the base has none to open.
    virtual void generateSourceHandler();
    // Removes the syncs and frees the channel; sourceHandle() is 0 afterwards.
    virtual void deallocateSourceHandler();
    // (Re)arms the syncs that report the source's progress; always removes the old ones first.
    // Here: an END sync on the channel.
    virtual void generateEndSync();
    virtual void removeEndSyncs();
    // Applies mixerMatrix to the channel in its mixer (the file kinds; nothing here).
    virtual void setUpMatrix() {}

    // ---- information (all read the decoding channel) ----
    // Hz, from the channel's frequency attribute.
    uint64_t sampleRate() const;
    // Bits per sample of the file (0 for lossy formats).
    int64_t bitDepth() const;
    int64_t numberOfChannels() const;
    // Seconds; -1 when the library gives no length.
    virtual double totalLength() const;
    // The decoding position in seconds (ahead of what is heard while the channel is mixed).
    virtual double currentPosition() const;
    virtual void setCurrentPosition(double seconds);
    // kbit/s: the one set, else the average.
    virtual uint64_t bitrate() const;
    void setBitrate(uint64_t kbps);
    // kbit/s from the file's size and the channel's length, rounded; 0 when either is unknown.
    uint64_t averageBitrate() const;
    virtual bool isVBR() const { return false; }
    bool isLossless() const;
    // Lossless, at least 48000 Hz and more than 16 bits.
    bool isHD() const;
    // "FLAC", "MP3", "Apple Lossless"...; empty when the channel type is unknown.
    virtual std::string trackCodec() const;
    // " 44.1 kHz 256 kbps".
    std::string trackInfo() const;
    // "256 kbps", or empty for a lossless source or one without a bit rate.
    std::string trackMetaInfoString() const;
    virtual std::string advancedDescription() const { return description(); }
    std::optional<std::string> _stringFromCTYPE(uint32_t ctype) const;
    // The name of a channel decoded by the container's own codec, from its codec record.
    std::string _coreAudioCodecString() const;
    // A tag of the channel as UTF-8 text; none when the channel has no such tag.
    std::optional<std::string> getTagInformationForTag(uint32_t tag) const;
    // A tag made of lines (HTTP and ICY headers), one string per line with HTML character
    // references decoded; a line that is not UTF-8 is left out. None when no line is left.
    std::optional<std::vector<std::string>> getTagsArrayInformationForTag(uint32_t tag) const;
    std::optional<std::string> musicName() const;
    double totalTimePlayed() const;
    float totalPercentPlayed() const;
    void restartTotalTimeCalculation();
    // 0 to 1: how much of the file has been read in; here always the stored 0.
    virtual double downloadProgress() const { return 0; }
    virtual bool isEndlessStream() const { return isEndlessStream_; }
    void setIsEndlessStream(bool endless) { setValue("isEndlessStream", isEndlessStream_, endless); }
    double timeLeft() const { return timeLeft_; }
    void setTimeLeft(double seconds) { setValue("timeLeft", timeLeft_, seconds); }
    // Where the track starts in its file: 0; a span starts inside it.
    virtual double startPosition() const { return startPosition_; }
    virtual void setStartPosition(double seconds) { setValue("startPosition", startPosition_, seconds); }
    // Where the track ends in its file, in seconds of the file: its length (-1 when the library
    // gives none); a span ends inside it. The points of its advance lie between the two.
    virtual double endPosition() const { return KWBassSource::totalLength(); }

    // ---- routing, volume, pan, transport (host-facing: the engine drives the mixer itself) ----
    const KWMatrixRef& mixerMatrix() const { return mixerMatrix_; }
    virtual void setMixerMatrix(KWMatrixRef matrix) { setValue("mixerMatrix", mixerMatrix_, std::move(matrix)); }
    // The engine's way: the routing of the attach to a mixer that follows, which arms the syncs
    // then. Where setMixerMatrix re-arms them at once (the file kinds), this does not.
    virtual void setMixerMatrixForAttach(KWMatrixRef matrix) { KWBassSource::setMixerMatrix(std::move(matrix)); }
    // Percent; 100 is unity. Starts at 0: the mixer sets 100 when it takes the source.
    float volume() const { return volume_; }
    void setVolume(float volume);
    // The channel's volume attribute to min(1, volume / 100).
    void updateVolume();
    // -100 (left) to 100 (right), on mainHandler(); not stored.
    void setChannelsPan(float pan);
    void play() { playWithFadeIn(0); }
    void playWithFadeIn(double seconds);
    void stop() { stopWithNotification(true, 0); }
    void stopWithFadeOut(double seconds) { stopWithNotification(true, seconds); }
    void stopWithNotification(bool notify) { stopWithNotification(notify, 0); }
    // With a fade the channel slides to silence and plays on (the notice, when asked for, comes
    // when the slide ends); without, it stops at once (and the notice comes before this returns).
    void stopWithNotification(bool notify, double fadeOut);
    bool isFading() const;
    void _updatePositionPause();
    void _updatePositionUnpause();

    // ---- cross-fade ----
    // Seconds; negative means a silent gap. The setter only stores: the engine re-arms the syncs.
    float crossFadeTime() const { return crossFadeTime_; }
    void setCrossFadeTime(float seconds) { setValue("crossFadeTime", crossFadeTime_, seconds); }
    // How long the source fades into the next track: its cross-fade time, at most a third of its
    // part of the file (from startPosition to endPosition); 0 or below: no cross-fade.
    double crossFadeLength() const;
    // Where that fade starts, in seconds of the file: the fading point. The source's cross-fade
    // sync and the engine's join of the next track both wait there.
    double fadingPoint() const;
    // A one-shot sync on the channel at totalLength - crossFadeTime (not used by the engine).
    void updateCrossFadeSync();

    // ---- the source's own equaliser (a graphic equaliser unit on mainHandler(), in the source's
    // shape: one-octave bands, each gain as given; offered to the host) ----
    void enableEQWithPreamp(float preampDB, const std::vector<float>& gainsDB);
    void disableEQ();
    void setEQPreamp(float dB);
    // Bands 0 to 9 (the ten centres of kw_eq_fCenter); other bands are ignored.
    void setEQGain(float dB, uint64_t band);
    static float dBToLinear(float dB);

    // ---- the source's own crossfeed (a crossfeed unit on the channel; offered to the host) ----
    // 0 off; 1, 2, 3 the three standard levels; above 3 rebuilds with the level last set.
    uint64_t BS2BPreset() const { return BS2BPreset_; }
    void setBS2BPreset(uint64_t preset);
    // Only for a stereo source on a stereo output; runs at the source's own rate.
    void enableBS2B();
    void disableBS2B();
    bool BS2BLastPriority() const { return BS2BLastPriority_; }
    void setBS2BLastPriority(bool last);
    // The crossfeed level in libbs2b's packed form (0 until a preset is chosen).
    uint32_t BS2BLevel() const { return dspBs2bLevel_; }
    bool isBS2BEnabled() const;

    std::string className() const override { return "KWBassSource"; }
    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override;

protected:
    explicit KWBassSource(kw::URLRef url) : url_(std::move(url)) {}
    // Takes ownership of a channel (freeing the one held).
    void setSourceHandle(uint32_t handle);
    kw::bass::Channel& sourceChannel() { return sourceHandle_; }
    // The release steps, in order: the equaliser, the crossfeed, the channel (through the kind's
    // deallocateSourceHandler). Runs once; every kind's destructor calls it, so the most derived
    // one does the work.
    void releaseSource();

    // For _updatePositionPause; nothing in the engine sets it.
    std::atomic<bool> playingWhenPossitionChanges_{false};

private:
    const kw::URLRef url_;
    kw::ObjectRef userInfo_;
    mutable std::mutex delegateMutex_;  // the delegate is read on the library's threads
    std::weak_ptr<KWBassSourceDelegate> delegate_;
    kw::bass::Channel sourceHandle_;
    std::atomic<uint32_t> handle_{0};  // sourceHandle_'s handle, for readers on other threads
    kw::bass::Sync fileEndSync_;       // the END sync on the channel
    std::atomic<uint64_t> bitrate_{0};
    std::shared_ptr<KWGraphicEqualizer> equalizer_;  // from the first enableEQWithPreamp
    std::shared_ptr<KWDSPBs2b> crossfeed_;           // while its procedure is on the channel
    uint32_t dspBs2bLevel_ = 0;
    double totalTimePlayed_ = 0;
    double lastPositionSetter_ = 0;
    kw::bass::Sync crossFadeSync_;
    kw::bass::Sync fadeOutSync_;
    bool isEndlessStream_ = false;
    bool BS2BLastPriority_ = false;
    std::atomic<uint32_t> outputMixerStream_{0};
    std::atomic<float> crossFadeTime_{0};
    std::atomic<float> volume_{0};
    KWMatrixRef mixerMatrix_;
    double timeLeft_ = 0;
    std::atomic<double> startPosition_{0};
    uint64_t BS2BPreset_ = 0;
    bool released_ = false;
};
