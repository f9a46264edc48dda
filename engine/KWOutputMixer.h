// The output mixer: the one mixer stream of the audio library through which every source of the
// engine is heard. It owns the stream's volume (with a boost effect above 100 %) and pan, fades
// of the whole output with a one-shot completion, the record of the sources it carries, and the
// report of buffer stalls to its delegate.
//
// Threads: driven from the main queue, and from the mixing thread when a gapless switch
// attaches the next source inside the mixer's end sync. The stall and fade-out handlers run on
// the library's sync thread: a stall report is handed to the main queue; the fade-out's
// completion runs on the sync thread itself (whoever installs it hands engine work on).
// Callbacks reach the mixer through weak references: a mixer that is gone hears nothing.
#pragma once

#include "engine/KWBassSource.h"
#include "platform/audio/holders.h"
#include "platform/foundation/observable.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// What the mixer tells the engine, on the main queue. Both methods are required.
class KWOutputMixerDelegate {
public:
    virtual ~KWOutputMixerDelegate() = default;
    // The stream ran out of data.
    virtual void outputMixerDidStall(uint32_t mixer) = 0;
    // The stream has data again.
    virtual void outputMixerDidUnstall(uint32_t mixer) = 0;
};

class KWOutputMixer final : public kw::Observable {
public:
    using Source = std::shared_ptr<KWBassSource>;
    using Sources = std::map<uint32_t, Source>;

    // A 32-bit float mixer stream on the calling thread's device that ends when no source is
    // left; none (with "Mixer Create Error: ...") when the library refuses it.
    static std::shared_ptr<KWOutputMixer> initWithSamplingRate(uint64_t rate, uint64_t channelsCount);
    // Rate and speakers of the current device, at most 8 speakers.
    static std::shared_ptr<KWOutputMixer> initWithCurrentParameters();
    // The given rate and every speaker of the current device.
    static std::shared_ptr<KWOutputMixer> initWithSamplingRate(uint64_t rate);
    static std::shared_ptr<KWOutputMixer> init() { return initWithCurrentParameters(); }
    // Drops a pending fade-out, takes every source out, frees the stream with its effects.
    ~KWOutputMixer() override;

    uint32_t outputMixerStream() const { return stream_.get(); }
    uint32_t mainHandle() const { return stream_.get(); }

    std::shared_ptr<KWOutputMixerDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<KWOutputMixerDelegate>& delegate);
    // Runs once after a fade-out ends (on the sync thread) or after the last faded-out source is
    // dropped (on the main queue), then is cleared.
    std::function<void()> completionBlock() const;
    void setCompletionBlock(std::function<void()> block);

    // ---- transport ----
    // Starts the stream where it stands, without waiting: the start runs on a queue of its own.
    void play();
    void pause();
    void stop();
    // Starts the stream again from its beginning (its buffer flushed).
    void restart();
    // Slides the output to silence over `seconds`, then stops and runs the completion (on the
    // sync thread). Not above 0: stops and runs the completion at once, on the calling thread.
    void stopWithFadeOut(double seconds);
    // Plays, sliding the volume up from silence over `seconds` when that is above 0.
    void playWithFadeIn(double seconds);
    // Drops the pending fade-out sync and its completion: a start after a fade-out began keeps
    // playing instead of being stopped when the fade would have ended. A completion already
    // running on the sync thread has finished when this returns.
    void cancelFadeOut();
    // Not stopped: playing, stalled or paused.
    bool isPlaying() const;
    bool isFading() const;

    // ---- sources ----
    // Adds the source's channel (taken out of another mixer first) at unity volume, with its
    // matrix and its syncs set inside the stream's lock. YES when the channel is in a mixer now.
    // `waiting`: it is not mixed until let in (BASS_Mixer_ChannelFlags, from a mix-time sync).
    // `delay`: frames of silence the mixer plays out before the source, counted from when it is
    // let in.
    bool attachSource(const Source& source, bool waiting = false, int64_t delay = 0);
    void removeSource(const Source& source);
    void removeAllSources();
    // Slides the source to silence; its record goes when the slide ends (on the main queue), and
    // the completion runs once no record is left. The channel stays in the stream, silent.
    void removeSource(const Source& source, double afterFadeout);
    // 0: removeAllSources; else each source fades out as above.
    void removeAllSourcesAfterFadeOut(double seconds);
    // The sources carried, by channel handle.
    Sources inputSources() const;
    // Flushes the stream's buffer (under the stream's lock).
    void resetBuffer();

    // ---- the silent gap after a source ----
    // Two silent sources of the stream's own format count a silent gap out in frames. One waits
    // in the stream (paused) until the end of a source's data lets it in (from the stream's end
    // sync); it then keeps the stream going, silent, for the gap's frames, and what it has played
    // tells where the gap ends, so that a track loaded during the gap joins exactly there. The
    // other one waits meanwhile for the end after it. Main queue, except the let-in.
    // The stream's frames in `seconds`, as a delay of attachSource counts them.
    int64_t framesFor(double seconds) const;
    // Puts a counter other than `keep` in the stream, waiting, for a gap of `frames`; its
    // handle, 0 when refused.
    uint32_t armGapCounter(int64_t frames, uint32_t keep);
    // Whether `counter` waits in the stream for a gap of `frames`.
    bool gapCounterWaits(uint32_t counter, int64_t frames) const;
    // The frames of its gap `counter` has still to play: 0 unless it was let in and plays in the
    // stream. The answer holds while the caller holds the stream's lock.
    int64_t gapFramesLeft(uint32_t counter) const;
    // Takes `counter` (one of this mixer's) out of the stream.
    void dropGapCounter(uint32_t counter);

    // ---- settings ----
    // Percent; 100 is unity, above 100 amplifies through a volume effect at priority 1.
    float volume() const { return volume_; }
    void setVolume(float volume);
    void updateVolume();
    // Percent, -100 (left) to 100 (right).
    float channelsPan() const { return channelsPan_; }
    void setChannelsPan(float pan);
    uint64_t sampleRate() const;
    void setSampleRate(uint64_t rate);
    // The volume-boost effect; 0 while the volume is 100 or less.
    uint32_t volumeEffect() const { return fxVolume_.get(); }

    std::string className() const override { return "KWOutputMixer"; }

    // Called by the library's procedures below.
    void stallChanged(uint32_t data);
    void fadeOutEnded(uint32_t data);
    void sourceFadeOutEnded(uint32_t channel, uint32_t data);

private:
    KWOutputMixer() = default;
    bool create(uint64_t rate, uint64_t channels);
    // Drops the pending fade-out sync; its completion stays stored.
    void removeFadeOutSync();
    void forget(uint32_t channel);
    // Bytes of one frame of the stream (32-bit float).
    uint32_t frameBytes() const;

    kw::bass::Channel stream_;
    kw::bass::Sync stallSync_;
    // A decoding mixer without sources plays silence; its decode position counts what it played
    // since `base`, up to `frames` (the limit it was added with).
    struct GapCounter {
        kw::bass::Channel stream;
        int64_t base = 0, frames = 0;
    };
    GapCounter gapCounters_[2];
    const GapCounter* gapCounter(uint32_t handle) const;
    // A stall was passed on to the delegate and its end not yet: that end is passed on even
    // when the stream has stopped by then. The sync thread's and the tests' calls.
    std::atomic<bool> stallReported_{false};
    kw::bass::Effect fxVolume_;
    float volume_ = 0;
    float channelsPan_ = 0;

    // The fade-out sync, the completion and the delegate are touched by the sync thread too.
    mutable std::mutex stateMutex_;
    kw::bass::Sync fadeOutSync_;
    std::function<void()> completionBlock_;
    std::weak_ptr<KWOutputMixerDelegate> delegate_;

    // The records, also written from the mixing thread by a gapless attach. Never held across a
    // call into the library (which takes the stream's lock, held around that attach).
    mutable std::mutex sourcesMutex_;
    Sources inputSources_;
    std::map<uint32_t, kw::bass::Sync> sourceFadeSyncs_;
};

extern "C" {
// The stream's stall sync: data 0 stalled, else data again. Reported on the main queue.
void __stallCallback(HSYNC handle, DWORD channel, DWORD data, void* user);
// The end of the stream's fade-out slide.
void _fadeOutEndProc(HSYNC handle, DWORD channel, DWORD data, void* user);
// The end of a source's fade-out slide.
void _fadeOutSourceProc(HSYNC handle, DWORD channel, DWORD data, void* user);
}
