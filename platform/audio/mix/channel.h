// A channel: anything that produces sound under a handle (a decoding or playing stream, module
// music; mixer streams and user-procedure and network streams are further kinds). The base
// holds what every kind shares: the format, the decode position, attributes with slides,
// syncs, the DSP/effect chain and the channel lock. A kind supplies only its source of frames.
//
// Threads: every read of data, and every change to syncs, the chain or attributes, happens
// under the channel lock, a recursive mutex, so a callback may call back into its own channel
// (and even free it). The mixing of a playing channel takes the same lock, which is how
// BASS_ChannelLock holds mixing off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audiolib.h"
#include "platform/audio/core/handles.h"
#include "platform/audio/mix/resampler.h"
#include "platform/audio/output/playback_ring.h"

namespace kw::audio {

class Channel;
struct DecoderInfo;

// A sync, DSP or effect: an object of a channel with a handle of its own.
class ChannelItem : public HandleObject {
public:
    std::weak_ptr<Channel> owner;
    bool removed = false;
};

class Sync final : public ChannelItem {
public:
    // Set when the sync is removed by a call or with its channel (not when a one-time sync
    // fires): a call of it that waits to be heard is then dropped.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> running{false};
    // Its procedure was called: a one-time sync is then used up, and a removal answers FALSE.
    std::atomic<bool> called{false};
    // A one-time sync that fired and waits to be heard: it does not fire again meanwhile, and
    // it is removed when its call has returned. Channel lock.
    bool pendingCall = false;
    DWORD type = 0;  // BASS_SYNC_xxx with the MIXTIME/ONETIME flags
    // Set on the mixer side of a channel in a mixer: fires when the mixer's output is heard
    // (the channel's own syncs fire when it is decoded).
    bool mixerSide = false;
    int64_t frame = 0;  // POS: the position in frames
    SYNCPROC* proc = nullptr;
    void* user = nullptr;
    DWORD kind() const { return type & 0x00FFFFFF; }
    bool mixtime() const { return type & BASS_SYNC_MIXTIME; }
    bool onetime() const { return type & BASS_SYNC_ONETIME; }
};

// One step of the chain: a DSP procedure or an effect, run in place on float frames.
class ChainItem : public ChannelItem {
public:
    int priority = 0;
    uint64_t order = 0;  // insertion order, for ties
    virtual void process(Channel& channel, float* frames, size_t count) = 0;
};

class Channel : public HandleObject, public std::enable_shared_from_this<Channel> {
public:
    ~Channel() override;

    // An attribute with its slide: the value moves towards `to` as frames are played.
    struct Slide {
        bool active = false;
        float from = 0, to = 0;
        int64_t total = 0, done = 0;
    };
    struct Attribute {
        float value = 0;
        Slide slide;
        // The value once `frames` more are played.
        float after(int64_t frames) const;
    };
    struct SlidingAttributes {
        Attribute freq, vol, pan;
    };

    // Playback of a channel that is not decoding. The update threads decode it ahead into its
    // own buffer (a ring of the buffer option's length, in the channel's format, after the
    // chain); the device's mixing thread pulls from there, so that only a small device buffer
    // lies between the mix and the ear. Indices count frames ever written to the ring.
    struct Playback {
        std::atomic<DWORD> state{BASS_ACTIVE_STOPPED};
        PlaybackRing ring;
        // A flush: the mixing thread skips what lies before `skipTo` once it sees the new
        // generation. Set under the channel lock.
        std::atomic<int64_t> skipTo{0};
        std::atomic<uint64_t> generation{0};
        // The source ended (nothing more until a flush), or ran dry for now.
        std::atomic<bool> ended{false}, dry{false};
        std::atomic<bool> filling{false};  // claimed by an update thread
        // While the update thread renders into the ring (channel lock): the ring index where
        // `renderPosition` goes, so that a sync knows where it will be heard.
        bool collecting = false;
        int64_t renderIndex = 0, renderPosition = 0;
        // While the mixing thread advances slides: the ring index heard with them; else -1.
        int64_t slideIndex = -1;
        // A source rendered by a playing mixer: its syncs that wait to be heard go to the
        // mixer's buffer, at the mixer's ring index `deferralIndex` for the source's position
        // `deferralPosition`, with `deferralRatio` source frames per mixer frame. Source's lock.
        Playback* deferral = nullptr;
        int64_t deferralIndex = 0, deferralPosition = 0;
        double deferralRatio = 1;
        // Ring index -> channel position, from each mark on (a new mark at every jump). Channel lock.
        struct PositionMark {
            int64_t index = -1, position = 0;
        };
        static constexpr size_t kPositionMarks = 32;
        PositionMark positionMarks[kPositionMarks];
        size_t positionNext = 0;
        // Device frame -> ring index, one per mixed block; written by the mixing thread only.
        struct DeviceMark {
            std::atomic<uint32_t> seq{0};
            std::atomic<int64_t> deviceFrame{-1}, index{0};
            std::atomic<double> ratio{1};
        };
        static constexpr size_t kDeviceMarks = 64;
        DeviceMark deviceMarks[kDeviceMarks];
        size_t deviceNext = 0;
        std::atomic<int64_t> endDeviceFrame{-1};  // the device frame where its data ran out
        int64_t pausedPosition = -1;              // channel lock
        // Syncs waiting to be heard, with the ring index where they are; handed to the device's
        // sync queue by the mixing thread as it mixes that index. A fixed ring: no allocation.
        struct Pending {
            std::shared_ptr<Sync> sync;
            DWORD channel = 0, data = 0;
            int64_t index = 0;
            uint64_t generation = 0;
        };
        static constexpr size_t kPending = 256;
        std::mutex pendingMutex;
        Pending pending[kPending];
        size_t pendingHead = 0, pendingCount = 0;
        // Resampling to the device rate. The mixing thread owns `resampler`; a new one (for a
        // new rate or quality) is made off that thread and handed over through `nextResampler`;
        // the one it replaces goes back through `retiredResampler` to be deleted off it too.
        std::unique_ptr<Resampler> resampler;
        std::atomic<Resampler*> nextResampler{nullptr}, retiredResampler{nullptr};
        std::atomic<double> deviceRate{0}, activeIn{0}, activeOut{0};
        std::atomic<int> activeQuality{-1};
        bool resamplerDrained = false;  // mixing thread
        ~Playback() {
            delete nextResampler.load();
            delete retiredResampler.load();
        }
        // Mixing-thread state: resampling, and the attributes as last read.
        uint64_t seenGeneration = 0;
        double phase = 0;
        float last[2 * 8] = {};
        int carried = 0;
        float gain = 1, pan = 0;
        double freq = 0;
        bool attributesRead = false;
        // Frames the mixing thread has played, ever; those of them that slides have been moved
        // on by (channel lock). A slide follows the audio it is applied to: frames played
        // before a slide was set do not count towards it.
        std::atomic<int64_t> played{0};
        int64_t slidesPlayed = 0;
        // The rate, volume and pan with their slides as last read, at `seenPlayed` played
        // frames: while another thread holds the channel's lock (a long fill) the slides go on
        // from these by what is played since. Mixing thread.
        SlidingAttributes seen;
        int64_t seenPlayed = 0;
        // Starts of play (from stopped or paused), so that the mixing thread reads the attributes
        // afresh after each: what was heard before a pause says nothing of the level now.
        std::atomic<uint64_t> starts{0};
        uint64_t seenStarts = 0;  // mixing thread

        void addPositionMark(int64_t index, int64_t position);
        // The channel position of a ring index (channel lock).
        int64_t positionAt(int64_t index) const;
        // Queues a sync of `channel` heard at ring `index` (this channel's lock held).
        void addPending(const std::shared_ptr<Sync>& sync, DWORD data, int64_t index, DWORD channel);
    } playback;
    // The position a listener hears when the device has played `deviceHeard` frames.
    int64_t heardPosition(int64_t deviceHeard) const;
    // The ring index heard at that device frame.
    int64_t heardIndex(int64_t deviceHeard) const;
    // Drops what the playback buffer holds (a seek, stop or restart): the mixing thread skips
    // it, and syncs waiting for it to be heard are dropped. Caller holds the lock.
    void flushPlayback();
    // Moves slides on by the frames the mixing thread played since they last were (lock held):
    // before an attribute is read or set, so that a slide set now starts from now.
    void catchUpPlayedSlides();

    // Format.
    DWORD freq = 0, chans = 0, flags = 0, ctype = 0, origres = 0;
    HPLUGIN plugin = 0;
    std::string filename;
    int device = 0;
    // Takes the format a decoder found, and the name and device it was opened for.
    void describe(const DecoderInfo& info, std::string name, int onDevice);
    bool isDecode() const { return flags & BASS_STREAM_DECODE; }
    uint32_t bytesPerSample() const { return (flags & BASS_SAMPLE_FLOAT) ? 4 : 2; }
    uint32_t bytesPerFrame() const { return bytesPerSample() * chans; }

    std::recursive_mutex& mutex() { return mutex_; }
    // Deferred sync procedures of this channel running now (on the sync thread).
    std::atomic<int> runningSyncs{0};
    bool freed() const { return freed_.load(std::memory_order_acquire); }

    // Source of the kind.
    virtual int64_t lengthFrames() const = 0;
    virtual size_t readSource(float* out, size_t frames) = 0;
    virtual bool seekSource(int64_t frame) = 0;
    virtual int64_t filePosition(DWORD mode) const { return -1; }
    virtual const char* tags(DWORD type) const { return nullptr; }
    // A short read of a source that has not ended (a network stream that ran dry) is a stall,
    // not the end.
    virtual bool sourceStalled() const { return false; }

    // Data as the caller sees it: from the source, through the syncs and the chain. Fewer
    // frames only at the end. Caller holds the lock.
    size_t render(float* out, size_t frames);
    // Moves the decode position; syncs at the new position fire again. Caller holds the lock.
    // A mixer answers it by flushing instead.
    virtual bool setPosition(int64_t frame);
    // Whether the decode position can go back to what was heard (a stop drops the buffer and
    // does so). A mixer cannot: its sources decoded on, so its buffer is kept through a stop.
    virtual bool rewindsOnStop() const { return true; }
    int64_t position() const { return position_; }
    bool ended() const { return ended_; }
    // Where the data ends before the source's own end, or -1. Caller holds the lock.
    void setEndAt(int64_t frame) { endAt_ = frame; }

    // Attributes; values as set (slides move them as data is rendered).
    bool setAttribute(DWORD attrib, float value);
    bool getAttribute(DWORD attrib, float* value) const;
    bool slideAttribute(DWORD attrib, float value, DWORD ms);
    bool isSliding(DWORD attrib) const;
    // The gain that the volume attribute stands for, after the volume curve.
    float gain() const { return gainOf(volAttr_.value); }
    static float gainOf(float volume);
    // Rate, volume and pan with their slides (caller holds the lock).
    SlidingAttributes slidingAttributes() const { return {freqAttr_, volAttr_, panAttr_}; }

    HSYNC addSync(DWORD type, int64_t frame, SYNCPROC* proc, void* user, bool mixerSide = false);
    // A sync set through the library's calls: the kind and procedure checked, a POS position
    // taken in bytes; the error code set either way.
    HSYNC setSync(DWORD type, QWORD param, SYNCPROC* proc, void* user, bool mixerSide = false);
    bool removeSync(HSYNC handle);
    // Fires the syncs of one kind (END, SLIDE, STALL, META); for kinds raised from outside the
    // render (a mixer, a network reader).
    void fireSyncs(DWORD kind, DWORD data);

    HDSP addChainItem(std::shared_ptr<ChainItem> item);
    bool removeChainItem(DWORD handle);
    bool hasChainItems() const { return !chain_.empty(); }
    // The members that will run, in running order (also those added during a pass). Caller
    // holds the lock.
    std::vector<std::shared_ptr<ChainItem>> chainItems() const;

    // Cancels the mixer-side syncs (the channel left its mixer); answers them, to wait for.
    std::vector<std::shared_ptr<Sync>> cancelMixerSyncs();
    // Marks a sync removed by the caller; answers it, so that the caller can wait (outside the
    // lock) for a call of it that runs on another thread.
    std::shared_ptr<Sync> cancelSync(HSYNC handle);
    // Frees the syncs and chain items and marks the channel dead. Caller holds the lock; the
    // channel's handle is already out of the table.
    std::vector<std::shared_ptr<Sync>> release();
    // The last step of freeing, outside the lock: a kind whose threads call the caller's
    // procedures (file reads, downloads) ends them here, so that none is called once the
    // channel is freed, whoever still holds the object.
    virtual void stopCallbacks() {}

protected:
    Channel();
    // A kind that has data again after its end (a mixer given a new source, even from inside
    // its own END sync, where the render then goes on in the same pass).
    void clearEnded() { ended_ = false; }
    // What a kind lets go of when it is freed; runs under the lock, before the syncs go.
    virtual void releaseKind() {}

private:
    Attribute* attribute(DWORD attrib);
    const Attribute* attribute(DWORD attrib) const;
    void advanceSlides(size_t frames);
    void firePositionSyncs();
    void fire(Sync& sync, DWORD data);
    void sweep();
    void runChain(float* frames, size_t count);

    std::recursive_mutex mutex_;
    std::atomic<bool> freed_{false};
    int64_t position_ = 0;
    int64_t syncCheckedTo_ = -1;  // POS syncs up to this frame have been handled
    bool ended_ = false;
    int64_t endAt_ = -1;
    Attribute freqAttr_, volAttr_, panAttr_, srcAttr_;
    std::vector<std::shared_ptr<Sync>> syncs_;
    std::vector<std::shared_ptr<ChainItem>> chain_;
    std::vector<std::shared_ptr<ChainItem>> chainAdds_;  // added while the chain runs
    int busy_ = 0;                                       // depth of sync/chain passes on this (locking) thread
    bool dirty_ = false;                                 // items were removed during a pass
    uint64_t nextOrder_ = 0;
};

// Runs a sync's procedure off the mixing thread (sync thread), unless it was cancelled.
void runDeferredSync(const std::shared_ptr<Sync>& sync, DWORD channel, DWORD data);
// Waits until no other thread runs this sync's procedure, or any of the channel's. Answers
// whether the sync was removed before it was used: false for a one-time sync whose call began.
bool waitSyncIdle(const std::shared_ptr<Sync>& sync);
void waitChannelSyncsIdle(const Channel& channel);

// Looks up a live channel; sets the handle error when there is none.
std::shared_ptr<Channel> findChannel(DWORD handle);

}  // namespace kw::audio
