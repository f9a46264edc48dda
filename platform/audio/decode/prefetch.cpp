#include "platform/audio/decode/prefetch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace kw::audio {

namespace {
constexpr size_t kChunkFrames = 4096;
}

Prefetcher::Prefetcher(std::unique_ptr<Decoder> decoder, size_t aheadFrames)
    : decoder_(std::move(decoder)),
      chans_(decoder_->info().channels),
      length_(decoder_->length()),
      fileStart_(decoder_->filePosition(BASS_FILEPOS_START)),
      fileEnd_(decoder_->filePosition(BASS_FILEPOS_END)),
      capacity_(int64_t(std::max(aheadFrames, kChunkFrames))) {
    ring_.assign(size_t(capacity_) * chans_, 0.0f);
    refill_ = std::min<int64_t>(int64_t(kChunkFrames), capacity_ / 2);
    fileCurrent_ = decoder_->filePosition(BASS_FILEPOS_CURRENT);
    thread_ = std::thread([this] { run(); });
}

Prefetcher::~Prefetcher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Prefetcher::run() {
    pthread_setname_np(pthread_self(), "kw-prefetch");
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (seekPending()) {
            const uint64_t request = seekRequested_;
            int64_t target = seekTarget_;
            lock.unlock();
            bool ok = decoder_->seek(target);
            int64_t current = decoder_->filePosition(BASS_FILEPOS_CURRENT);
            lock.lock();
            head_ = tail_ = 0;
            takenSinceSeek_ = 0;
            // Where the decoder could not go, nothing follows until the next seek.
            eof_ = !ok;
            seekOk_ = ok;
            seekDone_ = request;
            fileCurrent_ = current;
            seekGeneration_++;
            changed_.notify_all();
            continue;
        }
        // Decodes in whole chunks: woken once per chunk of room, not for every small read.
        if (eof_ || capacity_ - (tail_ - head_) < refill_) {
            changed_.wait(lock);
            continue;
        }
        // After a seek, decodes ahead only as far as the reader shows it will read: a caller
        // that looks at a little of each of many places (levels through a file) costs a chunk
        // per place, not the whole buffer; a steady reader has it all again after a few reads.
        if (tail_ - head_ >= aheadAllowed()) {
            waitingForReader_ = true;
            changed_.wait(lock);
            waitingForReader_ = false;
            continue;
        }
        // Straight into the ring's free part, up to where it wraps: the reader takes only what
        // lies before tail_, so that part is this thread's alone until tail_ moves over it.
        const size_t at = size_t(tail_ % capacity_);
        const size_t room =
            size_t(std::min({int64_t(kChunkFrames), capacity_ - (tail_ - head_), capacity_ - int64_t(at)}));
        uint64_t generation = seekGeneration_;
        lock.unlock();
        size_t n = decoder_->read(ring_.data() + at * chans_, room);
        int64_t current = decoder_->filePosition(BASS_FILEPOS_CURRENT);
        lock.lock();
        if (generation != seekGeneration_ || seekPending()) continue;  // a seek overtook this chunk
        tail_ += int64_t(n);
        fileCurrent_ = current;
        if (n < room) eof_ = true;
        // A waiting reader is woken once what it asked for is there, or when the decoding is
        // about to stop: a reader that takes large blocks wakes once a block, not once a chunk.
        const int64_t ready = tail_ - head_;
        const bool pausing = eof_ || capacity_ - ready < refill_ || ready >= aheadAllowed();
        if (readersWaiting_ > 0 && (ready >= readerWants_ || pausing)) changed_.notify_all();
    }
}

int64_t Prefetcher::aheadAllowed() const { return std::max<int64_t>(int64_t(kChunkFrames), 2 * takenSinceSeek_); }

size_t Prefetcher::read(float* out, size_t frames) { return take(out, frames, true); }

size_t Prefetcher::read(float* out, size_t frames, GiveUp giveUp, const void* context) {
    return take(out, frames, true, giveUp, context);
}

size_t Prefetcher::readReady(float* out, size_t frames) { return take(out, frames, false); }

// While a seek is on its way, what the ring holds is from before it.
int64_t Prefetcher::readyFrames() const {
    std::lock_guard lock(mutex_);
    return seekPending() ? 0 : tail_ - head_;
}

bool Prefetcher::atEnd() const {
    std::lock_guard lock(mutex_);
    return !seekPending() && eof_ && tail_ == head_;
}

bool Prefetcher::decodedAll() const {
    std::lock_guard lock(mutex_);
    return !seekPending() && eof_;
}

size_t Prefetcher::take(float* out, size_t frames, bool wait, GiveUp giveUp, const void* context) {
    std::unique_lock lock(mutex_);
    size_t done = 0;
    while (done < frames) {
        int64_t available = seekPending() ? 0 : tail_ - head_;
        if (available == 0) {
            if ((eof_ && !seekPending()) || !wait) break;
            readerWants_ = int64_t(frames - done);
            if (!giveUp) {
                readersWaiting_++;
                changed_.wait(lock);
                readersWaiting_--;
                continue;
            }
            lock.unlock();
            const bool stop = giveUp(context);
            lock.lock();
            if (stop) break;
            // Woken by the decoding as usual; the timeout only asks again.
            readersWaiting_++;
            changed_.wait_for(lock, std::chrono::milliseconds(2));
            readersWaiting_--;
            continue;
        }
        size_t at = size_t(head_ % capacity_);
        size_t n = std::min({size_t(available), frames - done, size_t(capacity_) - at});
        std::copy(ring_.begin() + std::ptrdiff_t(at * chans_), ring_.begin() + std::ptrdiff_t((at + n) * chans_),
                  out + done * chans_);
        head_ += int64_t(n);
        done += n;
        takenSinceSeek_ += int64_t(n);
        int64_t room = capacity_ - (tail_ - head_);
        if ((room >= refill_ && room - int64_t(n) < refill_) || (waitingForReader_ && tail_ - head_ < aheadAllowed()))
            changed_.notify_all();  // the decoder may go on
    }
    return done;
}

uint64_t Prefetcher::requestSeek(int64_t frame) {
    seekTarget_ = frame;
    changed_.notify_all();
    return ++seekRequested_;
}

bool Prefetcher::seek(int64_t frame) {
    std::unique_lock lock(mutex_);
    const uint64_t request = requestSeek(frame);
    changed_.wait(lock, [&] { return seekDone_ >= request; });
    return seekOk_;
}

void Prefetcher::seekAsync(int64_t frame) {
    std::lock_guard lock(mutex_);
    requestSeek(frame);
}

int64_t Prefetcher::filePosition(DWORD mode) const {
    switch (mode) {
    case BASS_FILEPOS_START: return fileStart_;
    case BASS_FILEPOS_END:
    case BASS_FILEPOS_DOWNLOAD: return fileEnd_;
    case BASS_FILEPOS_CURRENT: {
        std::lock_guard lock(mutex_);
        return fileCurrent_;
    }
    default: return -1;
    }
}

}  // namespace kw::audio
