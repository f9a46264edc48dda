// Decoding ahead on a thread of its own, so that a channel's reader (the mixing thread, or the
// caller of BASS_ChannelGetData) only copies ready frames: no file reads, no decoder work and
// no allocation on the reader's side.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/decode/decoder.h"

namespace kw::audio {

class Prefetcher final {
public:
    Prefetcher(std::unique_ptr<Decoder> decoder, size_t aheadFrames);
    ~Prefetcher();

    const DecoderInfo& info() const { return decoder_->info(); }
    int64_t length() const { return length_; }
    // Waits for frames that are still being decoded; fewer only at the end of the source.
    size_t read(float* out, size_t frames);
    // The same, but the wait ends as soon as `giveUp(context)` answers true (asked every few
    // milliseconds while waiting, without the prefetcher's lock): for sources whose decoding
    // may itself wait for a slow reader.
    using GiveUp = bool (*)(const void* context);
    size_t read(float* out, size_t frames, GiveUp giveUp, const void* context);
    // Copies only frames that are ready, for sources that may run dry (network streams).
    size_t readReady(float* out, size_t frames);
    // Frames ready now, and whether the source has ended (nothing more will come).
    int64_t readyFrames() const;
    bool atEnd() const;
    // Whether the decoder has reached the end of the source (what it gave may still be ready).
    bool decodedAll() const;
    int64_t capacity() const { return capacity_; }
    bool seek(int64_t frame);
    // Asks the decoding thread to move to `frame` and returns at once: until it has, nothing
    // is ready (a waiting read waits for it). A seek that fails there ends the source.
    void seekAsync(int64_t frame);
    int64_t filePosition(DWORD mode) const;

private:
    void run();
    size_t take(float* out, size_t frames, bool wait, GiveUp giveUp = nullptr, const void* context = nullptr);

    std::unique_ptr<Decoder> decoder_;  // used by the prefetch thread only, after construction
    const uint32_t chans_;
    const int64_t length_;
    const int64_t fileStart_, fileEnd_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> ring_;
    int64_t capacity_;
    int64_t refill_ = 1;           // room that wakes the decoding again
    int64_t head_ = 0, tail_ = 0;  // frames taken by the reader / decoded
    bool eof_ = false, stop_ = false;
    bool seekOk_ = true;
    int64_t seekTarget_ = 0;
    // Seeks asked for and done; a newer request made while one runs is served after it.
    uint64_t seekRequested_ = 0, seekDone_ = 0;
    bool seekPending() const { return seekRequested_ != seekDone_; }
    uint64_t requestSeek(int64_t frame);
    uint64_t seekGeneration_ = 0;
    int64_t fileCurrent_ = 0;
    // Frames the reader took since the last seek (from the start: as if it had read a whole
    // buffer); the decoding runs at most twice that, and at least a chunk, ahead of it.
    int64_t takenSinceSeek_ = INT64_MAX / 4;
    bool waitingForReader_ = false;
    // Readers waiting for frames, and how many the last of them still wants.
    int readersWaiting_ = 0;
    int64_t readerWants_ = 0;
    int64_t aheadAllowed() const;
    std::thread thread_;
};

}  // namespace kw::audio
