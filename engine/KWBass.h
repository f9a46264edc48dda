// The playback engine: one object that plays the host's tracks through one output mixer on one
// output device and reports through a KWBassPlayDelegate.
//
// One class, implemented one concern per source file; the members below are grouped the same
// way, each group headed by the file that implements it:
//   KWBass.cpp                 start-up, configuration, plug-ins, properties, descriptions
//   KWBassDeviceSwitching.cpp  output device choice and switching, device manager reports
//   KWBassRouting.cpp          the output mixer and each source's channel routing
//   KWBassTransport.cpp        play, pause, resume, stop, position pulse, stall reports
//   KWBassRequests.cpp         track requests, preloading and retry
//   KWBassJoin.cpp             the source slots, and the join of the next track inside the mixer
//   KWBassAdvance.cpp          track advance and the sources' reports
//   KWBassSettings.cpp         volume, mute, pan, seeking, position, sample-rate following
//   KWBassEffects.cpp          the effect chain on the output and the waveform overview
// Helpers shared by several of these files are in KWBassPrivate.h.
//
// Threads: created, configured and released on the host's main queue, where every host call
// and report runs; the audio library's threads hand their work to the main queue. The one
// exception is the join of a preloaded track (a gapless end or a cross-fade point): it is made
// on the mixing thread itself, under a small lock of the engine's source slots.
#pragma once

#include "engine/GCDTimer.h"
#include "engine/KWBassPlayDelegate.h"
#include "engine/KWBassSource.h"
#include "engine/KWDeviceManager.h"
#include "engine/KWMatrix.h"
#include "engine/KWOutputMixer.h"
#include "platform/audiotoolbox/AUGraph.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/observable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KWBassAudioDevice;
class KWNextTrackDescriptor;
class KWBassSourceURL;
class KWBassHistogramBuilder;
class KWGraphicEqualizer;
class KWDSPBs2b;
class KWAudioUnitDSP;

using KWBassState = int32_t;
inline constexpr KWBassState KWBassStateStopped = 0;
inline constexpr KWBassState KWBassStatePlaying = 1;
inline constexpr KWBassState KWBassStatePaused = 2;

class KWBass final : public kw::Observable,
                     public KWDeviceManagerDelegate,
                     public KWOutputMixerDelegate,
                     public KWBassSourceDelegate {
public:
    // Loads the format plug-ins, sets the start-up options, creates the device manager, and
    // leaves the engine paused (the delegate hears one state report from inside this call).
    static std::shared_ptr<KWBass> initWithDelegate(const std::shared_ptr<KWBassPlayDelegate>& delegate);
    // Release: timers invalidated, observers removed, exclusive device use given up, the audio
    // library freed.
    ~KWBass() override;

    // ---- properties (KWBass.cpp) ----
    std::shared_ptr<KWBassPlayDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<KWBassPlayDelegate>& delegate) { delegate_ = delegate; }
    const std::shared_ptr<KWDeviceManager>& deviceManager() const { return deviceManager_; }
    const std::shared_ptr<KWBassAudioDevice>& currentAudioDevice() const { return currentAudioDevice_; }
    bool audioDeviceAutoHogingEnabled() const { return audioDeviceAutoHogingEnabled_; }
    const std::shared_ptr<KWOutputMixer>& dyingOutputMixer() const { return dyingOutputMixer_; }
    void setDyingOutputMixer(std::shared_ptr<KWOutputMixer> mixer) {
        setValue("dyingOutputMixer", dyingOutputMixer_, std::move(mixer));
    }
    const std::shared_ptr<KWBassSource>& currentSource() const { return currentSource_; }
    KWBassState bassState() const { return bassState_; }
    bool isPlaying() const override { return bassState_ == KWBassStatePlaying; }
    bool isLoading() const { return loading_; }
    void setLoading(bool loading) { setValue("loading", loading_, loading); }
    bool shouldAutopauseOnAdvance() const { return shouldAutopauseOnAdvance_.load(); }
    double crossFadingTime() const { return crossFadingTime_; }
    bool gapOverlapEnabled() const { return gapOverlapEnabled_; }
    bool audioFadeOnStateChangex() const { return audioFadeOnStateChangex_; }
    void setAudioFadeOnStateChangex(bool fade) { setValue("audioFadeOnStateChangex", audioFadeOnStateChangex_, fade); }
    void setTimeLeft(double timeLeft) { setValue("timeLeft", timeLeft_, timeLeft); }
    int32_t audioBufferSize() const { return audioBufferSize_; }
    // Stores the value, then asks the library for a buffer of that many milliseconds; a value it
    // rejects is logged and still kept.
    void setAudioBufferSize(int32_t milliseconds);
    int64_t audioSampleRate() const { return audioSampleRate_; }
    bool audioSynchronizeSampleRate() const { return audioSynchronizeSampleRate_; }
    int64_t audioChannelsMode() const { return audioChannelsMode_; }
    bool audioUseSurroundSoundUpmix() const { return audioUseSurroundSoundUpmix_; }
    float volume() const { return volume_; }
    bool mute() const { return mute_; }
    float channelsPan() const { return channelsPan_; }
    uint64_t BS2BPreset() const { return BS2BPreset_; }
    bool BS2BLastPriority() const { return BS2BLastPriority_; }
    std::shared_ptr<GCDTimer> loadingTimer() const;
    void setLoadingTimer(std::shared_ptr<GCDTimer> timer);
    std::shared_ptr<GCDTimer> reloadTimer() const;
    void setReloadTimer(std::shared_ptr<GCDTimer> timer);
    // The user info of the newest play request, while the host keeps it.
    kw::ObjectRef lastRequestedTrackUserInfo() const { return lastRequestedTrackUserInfo_.lock(); }

    // ---- output device (KWBassDeviceSwitching.cpp) ----
    // Switches the output device. Returns at once: the library is set up on the device on a
    // global queue (on the previous device again when that fails), and the device that was set
    // up is published on the main queue, notified under "currentAudioDevice". A request made
    // while a switch is under way waits for it; of several waiting requests only the latest is
    // carried out.
    void setCurrentAudioDevice(const std::shared_ptr<KWBassAudioDevice>& device);
    // Gives up exclusive use of the current device and frees the library on the device the
    // engine set up (whichever device the calling thread addresses).
    void shutOffDevice();
    // Initialises the library on the device at `sampleRate`, selects it for the calling thread
    // and makes the attached source's decoder anew there; the device's output stays stopped. NO
    // when the device is not usable.
    bool setUpDevice(const std::shared_ptr<KWBassAudioDevice>& device, int64_t sampleRate);
    // Exclusive use of the device while playing, never of the system's default device. Takes
    // or gives back the device at once while playing; otherwise at the next change of state.
    void setAudioDeviceAutoHogingEnabled(bool enabled);
    // The fixed output rate when set, else the current device's rate, else (while following the
    // sources' rates) the current source's, else 44100.
    int64_t currentSampleRate() const;

    // ---- device manager reports (KWBassDeviceSwitching.cpp) ----
    void deviceManagerReportsHeadphoneJackStateChange(const std::shared_ptr<KWDeviceManager>& manager,
                                                      bool state) override;
    void deviceManagerChangedCurrentAudioDevice(const std::shared_ptr<KWDeviceManager>& manager,
                                                const std::shared_ptr<KWBassAudioDevice>& device) override;
    void deviceManagerChangedDeviceLayout(const std::shared_ptr<KWDeviceManager>& manager) override;

    // ---- mixer and routing (KWBassRouting.cpp) ----
    // The current output mixer, made on the current device when there is none (with the
    // engine's volume and pan); none when it cannot be made.
    std::shared_ptr<KWOutputMixer> outputMixer();
    // Only stores: dropping the mixer has the next use make a new one.
    void setOutputMixer(std::shared_ptr<KWOutputMixer> mixer) {
        setValue("outputMixer", outputMixer_, std::move(mixer));
    }
    // The current mixer's stream, 0 when there is no mixer (never makes one).
    uint32_t outputMixerHandle() const { return outputMixer_ ? outputMixer_->mainHandle() : 0; }
    // Routes the source for the current device and attaches it to the mixer; a mixer that
    // ended while the engine plays starts again. `waiting`: attached paused, to be let in later;
    // `delay`: the mixer's frames of silence before it, from when it is let in.
    bool attachSourceToMixer(const std::shared_ptr<KWBassSource>& source, bool waiting = false, int64_t delay = 0);
    // The routing of the source's channels to the device's channels (rows: device channels,
    // columns: source channels), or none where the mixer's own mapping serves.
    KWMatrixRef mixerMatrixForSource(const std::shared_ptr<KWBassSource>& source,
                                     const std::shared_ptr<KWBassAudioDevice>& device) const;
    static std::vector<int64_t> columnsToDeleteForInputsNumber(int64_t inputs, int64_t outputs);
    // "Mix", "Downmix" or "Normal".
    static std::string nameOfMixerState(int64_t mode);
    // Routes the attached source anew (after a change of the routing settings or of the
    // device's speaker layout); only that source leaves and rejoins the mixer.
    void updateAudioUpmix();
    void setAudioUseSurroundSoundUpmix(bool upmix);

    // ---- output settings (KWBassSettings.cpp) ----
    // Every setter announces its change under its key.
    // Percent; 100 is unity, above amplifies. The mixer gets it unless muted.
    void setVolume(float volume);
    // Silences the output and keeps the volume, which un-muting gives back; a muted engine
    // stays silent through volume changes, new mixers and resumes.
    void setMute(bool mute);
    // What the output mixer is given: 0 while muted, else the volume.
    float effectiveVolume() const { return mute_ ? 0 : volume_; }
    // Stored truncated to a whole number; the mixer gets the value as given.
    void setChannelsPan(float pan);
    // 1: stereo sources play as double mono; 2: the crossfeed may run. Routes the attached
    // source anew, then the crossfeed.
    void setAudioChannelsMode(int64_t mode);
    // The library's resampling quality (1 to 4; below 1 sets 1), on the library, the mixer and
    // the current source; announced only when it changes.
    int64_t audioResampleAntiAliasing() const;
    void setAudioResampleAntiAliasing(int64_t quality);

    // ---- output sample rate (KWBassSettings.cpp) ----
    // Follows each source's rate on the device. Switched on while the current source needs
    // another rate: the engine pauses, has the device set to that rate, and once it runs there
    // plays the source on from the same position on a new mixer (playing again if it was).
    void setAudioSynchronizeSampleRate(bool follow);
    // Sets the current device's rate and stores it (0: none set); the join with a preloaded
    // next track is decided anew.
    void setAudioSampleRate(int64_t rate);
    // The device rate the source needs: 0 without a source or device, with following off, on
    // AirPlay, or when the rate set already is that one.
    int64_t needsSampleRateChangeForNextSource(const std::shared_ptr<KWBassSource>& source) const;
    // Sets the device to `rate` and drops the mixer (the next use makes one at that rate). The
    // handler runs at once when the device is there already; else 0.1 s after a device-manager
    // pass sees the device at the rate, or after 2 s without one. A newer call, or
    // cancelPendingSampleRateChange, drops a handler still waiting.
    void setBestSampleRate(int64_t rate, std::function<void()> handler);
    // Drops a waiting rate change's handler (a newer source is applied instead).
    void cancelPendingSampleRateChange();

    // ---- position (KWBassSettings.cpp) ----
    // Seconds into the current source as heard (for a span: into the span); 0 without one.
    double currentPosition();
    // Seeks: below 0 stores 0 and stays; past the end goes 0.1 s before it; an endless stream
    // is not sought; a stalled mixer only takes the stored value.
    void setCurrentPosition(double seconds);
    // Seconds left as a negative number (the stored position minus the length); for an
    // endless stream, the position.
    double timeLeft();
    // -1 during a silent gap, 0 without a source, else the current source's length.
    double totalLength() const;
    float currentSourcePercentPlayed();
    float currentSourceTotalLength() const;
    double downloadProgress() const;
    void restartTotalTimeCalculation();
    // More than 5 s into a source that is not an endless stream: back to its start, YES.
    bool resetPositionIfEndless();
    // The current source's descriptions; none without one.
    std::optional<std::string> currentSourceDescription() const;
    std::optional<std::string> currentSourceAdvancedDescription() const;

    // ---- effect chain on the output (KWBassEffects.cpp) ----
    // Every unit sits on the current output mixer's stream and is built again from the stored
    // settings whenever a new mixer is made; their places in the stream's chain are fixed by
    // priority: volume boost 1, crossfeed 0 (or -10 last), equaliser preamp -1 and bands -2,
    // processing graph -3.
    // Switches the graphic equaliser on with `preamp` and `gains` (dB, one per band: ten) and
    // puts it on the output stream, making a mixer when there is none; an equaliser already on
    // that stream takes the new values. Without gains only the settings are stored.
    void enableEQWithPreamp(float preamp, std::optional<std::vector<double>> gains);
    // Takes the equaliser off and forgets its preamp and gains.
    void disableEQ();
    bool isEqEnabled() const { return enabledEQ_; }
    // Applies the stored equaliser settings to the output stream (or takes the equaliser off).
    void updateEQ();
    float eqPreamp() const { return eqPreamp_; }
    const std::optional<std::vector<double>>& eqGains() const { return eqGains_; }
    // 0 off; 1, 2 and 3 the three crossfeed levels. Stores, then updateBS2B.
    void setBS2BPreset(uint64_t preset);
    // Only stores: the next updateBS2B puts the crossfeed last (priority -10).
    void setBS2BLastPriority(bool last) { setValue("BS2BLastPriority", BS2BLastPriority_, last); }
    // With a preset and channel mode 2, puts a new crossfeed unit on the output stream (making a
    // mixer when there is none); otherwise takes the crossfeed off.
    void updateBS2B();
    // Runs the host's processing graph on the output stream, and sets the library's update
    // period to 50 ms. The graph is kept: with no mixer yet, the next mixer gets it; a second
    // graph replaces the first.
    void enableAUWithGraph(AUGraph graph);
    // Takes the graph off the stream and forgets it; update period back to 100 ms.
    void disableAU();
    // Puts the kept graph on the current output stream anew (or runs disableAU without one).
    void updateAU();
    // Starts a waveform overview of the current source's file in about `count` levels; the
    // levels so far reach `update` on the main queue. A previous overview is stopped. NO when
    // there is no local file to read (no source, a network stream) or the file cannot be read.
    using HistogramUpdateBlock =
        std::function<void(int64_t count, const std::shared_ptr<const std::vector<float>>& levels)>;
    bool startHistogramWithBarCount(int64_t count, HistogramUpdateBlock update);
    const std::shared_ptr<KWBassHistogramBuilder>& histogramBuilder() const { return histogramBuilder_; }
    // The units on the output stream; none where there is none.
    const std::shared_ptr<KWGraphicEqualizer>& graphicEqualizer() const { return graphicEqualizer_; }
    const std::shared_ptr<KWDSPBs2b>& bs2bDsp() const { return bs2bDsp_; }
    const std::shared_ptr<KWAudioUnitDSP>& auDSP() const { return auDSP_; }

    // ---- transport (KWBassTransport.cpp) ----
    // The state machine. Playing (1) starts the output (taking the device while auto-hogging is
    // on and it is not the system default), resumes the mixer (with a short fade-in when fades
    // are on and the source has played a little), requests an endless stream anew, ends a
    // silent gap at once and starts the position pulse. Any other value is stored as given and
    // pauses: the mixer (faded out first when fades are on), the output and exclusive use.
    // The host hears bassPlaybackStateChanged: once per real change, on the main queue; a
    // repeated value only takes or gives back the device. A change to playing while another
    // process holds the device is refused: the user is told through KWBassUtils' alert
    // presenter, the state stays and nothing is reported.
    void setBassState(KWBassState state);
    void play();
    void resume();
    // Drops a pending reload of a playing engine, then goes to the paused state. Called on a
    // library thread it is pauseFromLibraryThread.
    void pause();
    // For the library's threads (the end of a span when pausing at each end): pauses the
    // output at once on the calling thread; the state change and its report follow on the main
    // queue, unless the state was changed there meanwhile.
    void pauseFromLibraryThread();
    // No source, the mixer emptied and flushed, loading over, then the stopped state.
    void stop();
    // The mixer's stream is stalled, or a source is loading.
    bool isStalled() const;
    // Announces "currentPosition" now and every 0.5 s on the main queue, while playing.
    void resetPositionTimer();
    void killPositionTimer();
    // The mixer's reports (also sent by the engine to itself), from any thread; debounced on
    // the main queue into the host's stall reports: a stall when the mixer is still stalled (or
    // a source loading) 0.06 s later, an unstall 0.1 s after the last unstall.
    void outputMixerDidStall(uint32_t mixer) override;
    void outputMixerDidUnstall(uint32_t mixer) override;
    void reportStall();
    void reportUnstall();
    // Network sources' loading, from any thread: counted, never below 0.
    void sourceStartedNetworkActivity(const std::shared_ptr<KWBassSource>& source) override;
    void sourceStoppedNetworkActivity(const std::shared_ptr<KWBassSource>& source) override;
    int64_t networkActivityCount() const { return networkActivityCount_.load(); }

    // ---- track requests (KWBassRequests.cpp) ----
    // Plays the track now (a length other than 0 asks for a span of a file). The source is made
    // on a worker queue; a result that a newer request superseded (another user info object) is
    // dropped. The outcome reaches the host through the reports: validation, bit rate and
    // length, or, when no source could be made (after retries for existing files and network
    // URLs), bassGaveUpTryingToReloadURL. The preloaded next track is played at once; another
    // span of the file the current span source plays reuses that source.
    void playURL(const kw::URLRef& url, const kw::ObjectRef& userInfo);
    void playURL(const kw::URLRef& url, float startPos, float length, const kw::ObjectRef& userInfo);
    // Queues the track to play after the current one (none: nothing queued). A source preloaded
    // for an earlier queued track is let go.
    void setNextURL(const kw::URLRef& url, const kw::ObjectRef& userInfo);
    void setNextURL(const kw::URLRef& url, float startPos, float length, const kw::ObjectRef& userInfo);
    // The queued track's URL and user info; none when nothing is queued.
    kw::URLRef nextURL() const;
    kw::ObjectRef nextURLUserInfo() const;
    // Preloads the queued track now, asking the host for one when none is queued. The source is
    // kept only while that track is still the one queued.
    void loadNext();

    // ---- the source slots (KWBassJoin.cpp) ----
    // The source heard now, announced under "currentSource".
    void setCurrentSource(const std::shared_ptr<KWBassSource>& source);
    // The source attached to the mixer, which the engine acts on.
    std::shared_ptr<KWBassSource> currentSourceInternal() const;
    // Given the cross-fade time in force and attached (none detaches nothing).
    void setCurrentSourceInternal(const std::shared_ptr<KWBassSource>& source);
    // The preloaded next source (made, not playing), announced under "nextSource".
    std::shared_ptr<KWBassSource> nextSource() const;
    void setNextSource(std::shared_ptr<KWBassSource> source);
    // The cross-fade time a source carries: the engine's own while overlaps are on and the
    // engine does not pause at each end, else 0.
    float effectiveCrossFadeTime() const;

    // ---- the steps of a request (KWBassRequests.cpp) ----
    // On the main queue unless said otherwise.
    using SourceCompletion =
        std::function<void(const std::shared_ptr<KWBassSource>& source, const kw::URLRef& url, uint32_t bassError)>;
    using SourceHandler = std::function<void(const std::shared_ptr<KWBassSource>& source)>;
    // Makes the source for the URL on the calling thread (a span source, a file source, or a
    // network source), sends a network URL's reports (endless stream or network file, station
    // name) from there, then hands the source (or none), the URL and the library's error code
    // to `completion` on the main queue.
    void loadSourceForURL(const kw::URLRef& url, bool isPartial, float startPos, float length,
                          const kw::ObjectRef& userInfo, SourceCompletion completion);
    // Tries again on the default global queue, each attempt a second after the previous one
    // answered: once more for a file, up to four times for a network URL (asking the host after
    // each failure before the last). `handler` gets the source, or none when the retry gives up;
    // it is not called at all when a newer retry or request (or a pause) ended this one.
    void tryToReloadSourceForURL(const kw::URLRef& url, bool isPartial, float startPos, float length,
                                 const kw::ObjectRef& userInfo, SourceHandler handler);
    // Makes a created source current: validation, bit rate and length reported, the queued
    // and preloaded next track forgotten, attached and played (a paused engine stays paused).
    void forceApplySource(const std::shared_ptr<KWBassSource>& source, uint32_t errorCode);
    void reportNewSource(const std::shared_ptr<KWBassSource>& source, const kw::URLRef& url, uint32_t errorCode,
                         const kw::ObjectRef& userInfo);
    // The station's name from its headers, else the stream's own URL from its metadata.
    static std::optional<std::string> stationNameFromURLSource(const std::shared_ptr<KWBassSourceURL>& source);
    // Retires the output mixer before a new track: faded out as the dying mixer while playing
    // with fades on, else emptied and flushed.
    void recycleMixer();

    // ---- track advance and the sources' reports (KWBassAdvance.cpp) ----
    // Advances now: to the preloaded source (beside the current one, which plays on to its end),
    // or through a play request for the queued track, or to nothing. Asks the host first when
    // nothing is queued; the next span of the heard span source's file reuses that source.
    void playNext();
    // Ends the silent gap before the next track, if one is set.
    void killPlayNextTimer();
    // Above 0 the overlap of a track with the next, below 0 a silent gap before it (both only
    // with overlaps on); 0 gapless.
    void setCrossFadingTime(double seconds);
    void setGapOverlapEnabled(bool enabled);
    // Pause at the end of each track (the next one attached and reported started).
    void setShouldAutopauseOnAdvance(bool autopause);
    // The sources' reports (the network activity ones are the transport's). All on the main
    // queue, except the gapless end (the mixing thread: joins the waiting next source at once,
    // without allocating, logging or waiting) and the end of a span (a library thread: pauses
    // the output there when pausing at each end, and hands the rest to the main queue).
    void sourceStartedPlaying(const Source& source) override;
    void sourceIsAboutToFinish(const Source& source) override;
    void sourceReachedFadingPosition(const Source& source) override;
    void sourceFinishedGapplessPlaying(const Source& source) override;
    void sourceFinishedPlaying(const Source& source) override;
    void sourceFinishedFadingOut(const Source& source) override;
    void sourceReachedPartialTransition(const Source& source) override;
    void sourceTimedOutNeedsRecreate(const Source& source, bool needsAuth) override;
    // The reports to the host, handed to the main queue. The start names the heard source (none:
    // no report); the finish names the source that ended.
    void notifyDelegateAboutStart();
    void notifyDelegateAboutFinish(const std::shared_ptr<KWBassSource>& source);
    void askDelegateForNextURL();
    // Advances at the end of a track: after the silent gap when one is set.
    void playNextWithGap();

    // ---- configuration and plug-ins (KWBass.cpp) ----
    void basicConfiguration();
    void loadAllPlugins();
    bool loadPlugin(const std::string& path);
    // "plugin version 0x%x " and one "ctype=%x name=%s exts=%s " per format; none for handle 0
    // or a handle the library does not know.
    std::optional<std::string> infoAboutPlugin(uint32_t plugin) const;
    // The first format name of the plug-in that decodes the source, or "libbass".
    std::string channelPluginString(const std::shared_ptr<KWBassSource>& source) const;
    bool setConfigForOption(uint32_t option, uint32_t value);
    // The plug-ins that loaded at start-up, in load order.
    const std::vector<uint32_t>& loadedPlugins() const { return loadedPlugins_; }
    // The folder the plug-ins are loaded from: the engine library's own, links resolved.
    static std::string pluginFolder();

    // ---- descriptions and queues (KWBass.cpp) ----
    std::string description() const override;
    std::string advancedDescription() const;
    std::string className() const override { return "KWBass"; }
    dispatch_queue_t dispatchWorkerQueueSerial();
    dispatch_queue_t dispatchWorkerQueueConcurrent();

    // ---- key-value observing (KWBass.cpp) ----
    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const override;
    std::shared_ptr<kw::Observable> observableValueForKey(const std::string& key) const override;

private:
    KWBass() = default;

    // ---- start-up (KWBass.cpp) ----
    bool start(const std::shared_ptr<KWBassPlayDelegate>& delegate);
    void observeReloadRequests();

    // ---- output device (KWBassDeviceSwitching.cpp) ----
    // What a switch carries from the main queue to the worker and back.
    struct DeviceSwitch;
    // What the worker set up: the device (none for the library's silent device), and whether
    // the library was initialised on it.
    struct DeviceSetUp;
    // The worker's part of a switch, then its end on the main queue.
    void runDeviceSwitch(DeviceSwitch change);
    void finishDeviceSwitch(DeviceSwitch change, const DeviceSetUp& setUp);
    // The switch's last step: a source that became current while it was under way is made
    // anew on the device; then the engine plays again when it played, the switch ends and a
    // request that waited for it is carried out.
    void adoptSourcesMadeDuringSwitch(DeviceSwitch change);
    // Re-routes on the device's layout notification; none stops observing.
    void observeLayoutOf(const std::shared_ptr<KWBassAudioDevice>& device);

    // ---- output sample rate and position (KWBassSettings.cpp) ----
    // Ends the waiting rate change `request` (if still the current one): the handler runs after
    // `delay` seconds on the main queue, or at once for 0.
    void finishSampleRateChange(uint64_t request, double delay);
    // Sets the current device's rate and stores it, leaving the join as it is.
    void storeAudioSampleRate(int64_t rate);
    // setCurrentPosition's work, between its change notices.
    void seekTo(double seconds);

    // ---- transport (KWBassTransport.cpp) ----
    // setBassState with or without the fades on a change away from playing.
    void setBassState(KWBassState state, bool fade);
    void pause(bool fade);
    // The paths of the state machine: the same state again, the change to playing (NO when
    // refused), the change away from it.
    void keepExclusiveUse(KWBassState state);
    bool startPlaying();
    void stopPlaying(KWBassState state, bool fade);
    void pulsePosition();
    // The host's thread: the one that created the engine, or a block of the main queue.
    bool isMainThread() const;

    // ---- joins (KWBassJoin.cpp) ----
    // How the waiting next source joins the current one: at the exact end of its data, beside
    // it from its fading point, or a silent gap after the end of its data (the mixer plays the
    // gap out as silence before the next source's first frame).
    enum class JoinKind { Gapless, CrossFade, Gap };
    // The join the current and next sources call for now, if any (what the advance would do at
    // the gapless end or the fading point).
    std::optional<JoinKind> joinKindFor(const std::shared_ptr<KWBassSource>& current,
                                        const std::shared_ptr<KWBassSource>& next) const;
    // Puts the next source into the mixer, waiting, so that the mixing thread can let it in at
    // the exact point; takes it out again when the sources or the settings no longer call for
    // the join. `again`: the current source's syncs were re-armed (the waiting one's must come
    // after them).
    void updateJoin(bool again = false);
    void withdrawJoin();
    // The mixing thread's part of the advance: when the next source waits to join the source
    // whose data reached `endingChannel`'s end or fading point, let it in and make it current.
    // An end that lets no source in starts the silent gap's counter, where one waits.
    void joinWaitingSource(uint32_t endingChannel, JoinKind kind, uint32_t mixer);
    bool letInWaitingSource(uint32_t endingChannel, JoinKind kind, uint32_t mixer);
    void startGapCounter(uint32_t endingChannel, uint32_t mixer);
    // Keeps a counter of the silent gap waiting in the mixer while a gap is set, and takes out
    // the one of a gap that no longer follows the current source (main queue).
    void updateGapCounters();
    // The next source loaded while the mixer plays the silent gap after the current one out: it
    // joins in the mixer where the gap ends. False when no such gap plays (the advance at the
    // gap's end then starts it).
    bool joinBehindGap();
    // The sync at the current source's fading point that lets the waiting source in (mixing thread).
    static void joinAtFadingPoint(HSYNC handle, DWORD channel, DWORD data, void* user);
    // After a join, on the main queue: lets go of the source it replaced.
    void settleJoin();
    // Whether the mixer is playing out a silent gap before the waiting source.
    bool gapRunningInMixer() const;
    // The end of a silent gap the mixer played out (main queue): the waiting source, already
    // playing in the mixer, becomes the current one. False when no such gap runs.
    bool letInAfterGap();

    // ---- track requests (KWBassRequests.cpp) ----
    // A request's way from the worker that opens its source to the source's use on the main
    // queue, shared by the two kinds: a play request and the preload of the queued track.
    class TrackRequest;
    class PlayRequest;
    class PreloadRequest;
    // Opens the request's source on the high-priority global queue; its answer comes to
    // requestAnswered on the main queue.
    void startRequest(const std::shared_ptr<const TrackRequest>& request);
    // Applies the source, or retries, or gives up, as the request's kind does each.
    void requestAnswered(const std::shared_ptr<const TrackRequest>& request,
                         const std::shared_ptr<KWBassSource>& source, uint32_t error);
    // bassGaveUpTryingToReloadURL, when the host takes it.
    void reportGaveUp(const kw::URLRef& url, uint32_t error, const kw::ObjectRef& userInfo);
    // The user info the engine names when it asks the host for the next track.
    kw::ObjectRef trackAskedAbout() const;
    // The queued track, swapped under the slots' lock; the one it replaces is let go after
    // (KWBassJoin.cpp).
    std::shared_ptr<KWNextTrackDescriptor> nextTrackDescriptor() const;
    void setNextTrackDescriptor(std::shared_ptr<KWNextTrackDescriptor> descriptor);
    // The loading indicator: a new timer that publishes the loading flag after `delay`.
    std::shared_ptr<GCDTimer> startLoadingTimer(double delay, const char* selector);
    void cancelLoadingTimer();
    void cancelReload();
    // After a switch of the output device: the preloaded next track is loaded again on the new
    // device (the library freed its decoder with the old one).
    void preloadNextAgain();
    // Whether the attached span's data ends at its span's end, now that `next` is what follows
    // it: anything but the next span of its file starts after the span's last frame.
    void settleSpanEnd(const std::shared_ptr<KWNextTrackDescriptor>& next);
    // Whether the preload made for the queued track of generation `generation` is still wanted.
    bool preloadStillWanted(uint64_t generation, const std::shared_ptr<KWNextTrackDescriptor>& loaded) const;
    struct Reload;
    void scheduleReloadAttempt(const std::shared_ptr<Reload>& reload);
    void reloadAnswered(const std::shared_ptr<Reload>& reload, const std::shared_ptr<KWBassSource>& source,
                        uint32_t bassError);

    // ---- state ----

    std::weak_ptr<KWBassPlayDelegate> delegate_;
    std::shared_ptr<KWDeviceManager> deviceManager_;
    std::shared_ptr<KWBassAudioDevice> currentAudioDevice_;
    bool audioDeviceAutoHogingEnabled_ = false;
    std::shared_ptr<KWOutputMixer> outputMixer_;
    std::shared_ptr<KWOutputMixer> dyingOutputMixer_;
    std::shared_ptr<KWBassSource> currentSource_;
    // currentSourceInternal_, nextSource_, nextTrackDescriptor_ and the join below: see
    // slotsMutex_.
    std::shared_ptr<KWBassSource> currentSourceInternal_;
    std::shared_ptr<KWBassSource> nextSource_;
    KWBassState bassState_ = KWBassStateStopped;
    bool loading_ = false;
    std::atomic<bool> shouldAutopauseOnAdvance_{false};  // read at the end of a span, on a library thread
    double crossFadingTime_ = 0;
    bool gapOverlapEnabled_ = false;
    bool audioFadeOnStateChangex_ = false;
    double currentPosition_ = 0;
    double timeLeft_ = 0;
    int32_t audioBufferSize_ = 0;
    int64_t audioSampleRate_ = 0;
    bool audioSynchronizeSampleRate_ = false;
    int64_t audioChannelsMode_ = 0;
    bool audioUseSurroundSoundUpmix_ = false;
    float volume_ = 0;
    bool mute_ = false;
    float channelsPan_ = 0;
    uint64_t BS2BPreset_ = 0;
    bool BS2BLastPriority_ = false;
    mutable std::mutex timersMutex_;  // the two timers with atomic accessors
    std::shared_ptr<GCDTimer> loadingTimer_;
    std::shared_ptr<GCDTimer> reloadTimer_;

    std::shared_ptr<KWNextTrackDescriptor> nextTrackDescriptor_;
    std::weak_ptr<kw::Object> lastRequestedTrackUserInfo_;
    std::shared_ptr<GCDTimer> playNextTimer_;
    std::atomic<int64_t> networkActivityCount_{0};
    // Real changes of state so far: a pause handed over from a library thread is dropped when
    // the state changed after it was asked for.
    std::atomic<uint64_t> stateChanges_{0};
    // The library's device the output was last started on, for pauses on library threads.
    std::atomic<int> outputDevice_{-1};
    const std::thread::id mainThread_ = std::this_thread::get_id();

    // The source slots are changed on the main queue and, by a join, on the mixing thread. They
    // are read and written under this lock, which is held only around the slots themselves:
    // never while calling into the library (a join takes it inside the mixer's lock) and never
    // while an object is let go.
    mutable std::mutex slotsMutex_;
    // nextSource_ waits in joinMixer_ (paused) to join currentSourceInternal_ (slotsMutex_).
    bool joinWaiting_ = false;
    JoinKind joinKind_ = JoinKind::Gapless;
    // A Gap join: the current source's data ended and the waiting one was let into the mixer
    // behind the gap; the slots change on the main queue (slotsMutex_).
    bool gapRunning_ = false;
    // The source a join replaced, let go on the main queue (slotsMutex_).
    std::shared_ptr<KWBassSource> joinedFrom_;
    // The output mixer's gap counters (slotsMutex_): the one waiting for the end of a source's
    // data, and the one let in at such an end, with the channel whose end that was.
    uint32_t gapCounterArmed_ = 0, gapCounterRunning_ = 0, gapCounterRanFor_ = 0;
    // Main queue only: the mixer the next source waits in, and the sync that lets it in at the
    // fading point.
    std::weak_ptr<KWOutputMixer> joinMixer_;
    kw::bass::Sync joinSync_;
    // setNextURL calls so far, and the one whose queued track nextSource_ was preloaded for.
    uint64_t queueGeneration_ = 0;
    uint64_t nextSourceGeneration_ = 0;
    // The next source reported started at an automatic pause: its own start sync, when it is
    // then heard, reports nothing more.
    std::weak_ptr<KWBassSource> startReportedAtPause_;
    // A source let in behind a silent gap that reached its preload point before the gap's end
    // made it current (a short track): the next track is asked for then.
    std::weak_ptr<KWBassSource> preloadBehindGap_;
    std::shared_ptr<GCDTimer> positionTimer_;
    std::shared_ptr<GCDTimer> stallTimer_;
    std::shared_ptr<GCDTimer> unstallTimer_;
    bool isSeeking_ = false;
    // The waiting rate change: its number, its handler, and its timer (the timeout, then the
    // settling delay); none while nothing waits.
    uint64_t sampleRateRequest_ = 0;
    std::function<void()> sampleRateHandler_;
    std::shared_ptr<GCDTimer> sampleRateTimer_;
    bool enabledEQ_ = false;
    float eqPreamp_ = 0;
    std::optional<std::vector<double>> eqGains_;
    std::shared_ptr<KWGraphicEqualizer> graphicEqualizer_;
    std::shared_ptr<KWDSPBs2b> bs2bDsp_;
    std::shared_ptr<KWAudioUnitDSP> auDSP_;
    AUGraph auGraph_ = nullptr;  // the host's, run on every new output stream
    std::shared_ptr<KWBassHistogramBuilder> histogramBuilder_;
    dispatch_queue_t worker_queue_serial_;
    dispatch_queue_t worker_queue_concurrent_;

    // A switch of the output device is under way (from the request to its end on the main
    // queue); the latest request made meanwhile waits here.
    bool deviceSwitchInFlight_ = false;
    std::optional<std::shared_ptr<KWBassAudioDevice>> pendingAudioDevice_;
    // The library's number of the device the engine set up and plays on, while it is set up.
    std::optional<uint32_t> libraryDevice_;

    kw::NotificationObserverRef reloadObserver_;
    kw::NotificationObserverRef layoutObserver_;
    std::vector<uint32_t> loadedPlugins_;
};
