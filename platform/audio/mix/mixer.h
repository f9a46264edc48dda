// Mixer streams: a channel kind whose frames are the sum of its sources, decoding channels
// that are resampled to the mixer's rate and mapped onto its channels (through a channel
// matrix, or folded down/up by the standard layouts).
//
// The mixer renders its sources while it is itself rendered (by an update thread filling its
// playback buffer, or by a caller reading a decoding mixer), under its own lock and then each
// source's: a source's data is pulled exactly when the mixer needs it, and a source added from
// inside a mix-time sync joins the mix at the very frame that sync stands for, in the same pass.
//
// Positions: each source keeps marks that map mixer frames to its own positions, so what is
// heard of a source follows from what is heard of the mixer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/mix/channel.h"
#include "platform/audio/mix/resampler.h"

namespace kw::audio {

struct MixSource;

class MixerStream final : public Channel {
public:
    MixerStream(DWORD rate, DWORD channels, DWORD flags);
    ~MixerStream() override;

    int64_t lengthFrames() const override { return -1; }
    size_t readSource(float* out, size_t frames) override;
    bool seekSource(int64_t) override { return true; }
    bool sourceStalled() const override { return stalled_.load(std::memory_order_relaxed); }
    // Setting the mixer's position flushes it: the ended state goes, what was mixed stays (a
    // flush from inside its own END sync loses nothing of a gapless join).
    bool setPosition(int64_t frame) override;
    bool rewindsOnStop() const override { return false; }

    // The calls below run under the mixer's lock.
    // Adds a decoding channel; `delay` mixer frames of silence first, at most `limit` frames
    // (-1: all).
    bool add(const std::shared_ptr<Channel>& source, DWORD flags, int64_t delay, int64_t limit);
    // Takes a source out; answers its mixer-side syncs, cancelled, to wait for.
    std::vector<std::shared_ptr<Sync>> remove(DWORD source);
    bool contains(DWORD source) const { return find(source) != nullptr; }
    bool setMatrix(DWORD source, const float* matrix);
    // Changes a source's PAUSE flag; answers its flags, or -1 when it is not in this mixer.
    DWORD setFlags(DWORD source, DWORD flags, DWORD mask);
    // A source's position: heard now, or decoded.
    int64_t sourcePosition(DWORD source, bool decoded);
    bool setSourcePosition(DWORD source, int64_t frame);

protected:
    void releaseKind() override;

private:
    MixSource* find(DWORD source) const;
    size_t mixSource(MixSource& s, float* out, size_t frames);
    // One source's part of a pass; notes whether it is still playing and stalled, and where an
    // ended or removed one stopped.
    void passSource(size_t index, float* out, size_t frames, bool& live, bool& stalled, size_t& end);
    size_t produce(MixSource& s, size_t want);
    void prepareResampler(MixSource& s);
    void rebase(MixSource& s);
    void mixInto(MixSource& s, float* out, size_t n, size_t span, float g0, float g1, float p0, float p1);
    void lendDeferral(MixSource& s, size_t offset);
    size_t joinOffset() const;
    double outRate() const;
    int64_t heardMixerFrame();
    void defaultMatrix(MixSource& s) const;

    const bool endWhenEmpty_;
    std::vector<std::shared_ptr<MixSource>> sources_;
    std::vector<int8_t> side_;  // per output channel: -1 left, 1 right, 0 centre (for pan)
    std::atomic<bool> stalled_{false};
    // The pass in progress: which source renders now, from which output frame.
    bool inPass_ = false;
    uint64_t pass_ = 0;
    size_t passFrames_ = 0;
    MixSource* current_ = nullptr;
    size_t currentOffset_ = 0;
    int64_t currentOut_ = 0;
};

}  // namespace kw::audio
