// Streams read through a caller's file procedures, buffered: a reader thread pulls the file
// through the read procedure into memory while the decoding takes it from there, so a slow
// reader stalls the channel instead of its caller.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/config.h"
#include "platform/audio/errors.h"
#include "platform/audio/net/stream_channel.h"

namespace kw::audio {

namespace {

class UserFileFeed final : public Feed {
public:
    UserFileFeed(const BASS_FILEPROCS& procs, void* user) : procs_(procs), user_(user) {
        QWORD length = procs_.length ? procs_.length(user_) : 0;
        size_ = length ? int64_t(length) : -1;
        thread_ = std::thread([this] { run(); });
    }

    ~UserFileFeed() override {
        abort();
        thread_.join();  // a read procedure that is running returns first
        if (procs_.close) procs_.close(user_);
    }

    size_t read(uint8_t* out, size_t size) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return aborted_ || done_ || cursor_ < data_.size(); });
        size_t n = std::min(size, data_.size() - cursor_);
        std::copy(data_.begin() + std::ptrdiff_t(cursor_), data_.begin() + std::ptrdiff_t(cursor_ + n), out);
        cursor_ += n;
        if (cursor_ >= (1u << 20)) {  // streams go forward only: drop what was decoded
            data_.erase(data_.begin(), data_.begin() + std::ptrdiff_t(cursor_));
            dropped_ += int64_t(cursor_);
            cursor_ = 0;
        }
        changed_.notify_all();
        return n;
    }
    int64_t size() const override { return size_; }
    int64_t downloaded() const override {
        std::lock_guard lock(mutex_);
        return dropped_ + int64_t(data_.size());
    }
    bool dry() const override {
        std::lock_guard lock(mutex_);
        return cursor_ >= data_.size() && !done_ && !aborted_;
    }
    bool buffered(size_t bytes) const override {
        std::lock_guard lock(mutex_);
        return done_ || aborted_ || data_.size() - cursor_ >= bytes;
    }
    void abort() override {
        {
            std::lock_guard lock(mutex_);
            aborted_ = true;
        }
        changed_.notify_all();
    }

private:
    void run() {
        std::vector<uint8_t> chunk(65536);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // Reads ahead of the decoding by at most the read-ahead option.
                size_t ahead = std::max<size_t>(65536, Config::shared().asyncFileBuffer.load());
                changed_.wait(lock, [&] { return aborted_ || data_.size() - cursor_ < ahead; });
                if (aborted_) return;
            }
            DWORD n = procs_.read(chunk.data(), DWORD(chunk.size()), user_);
            std::lock_guard lock(mutex_);
            if (n == 0 || n == DWORD(-1) || (size_ >= 0 && dropped_ + int64_t(data_.size()) >= size_)) {
                done_ = true;
                changed_.notify_all();
                return;
            }
            n = std::min<DWORD>(n, DWORD(chunk.size()));
            data_.insert(data_.end(), chunk.begin(), chunk.begin() + n);
            changed_.notify_all();
        }
    }

    const BASS_FILEPROCS procs_;
    void* const user_;
    int64_t size_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> data_;  // the file from `dropped_` on
    int64_t dropped_ = 0;
    size_t cursor_ = 0;          // where the decoding reads
    bool done_ = false, aborted_ = false;
    std::thread thread_;
};

}  // namespace

}  // namespace kw::audio

using namespace kw::audio;

extern "C" HSTREAM BASS_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user) {
    if (!procs || !procs->read) return fail(BASS_ERROR_ILLPARAM);
    if (system != STREAMFILE_BUFFER) return fail(BASS_ERROR_NOTAVAIL);  // only the buffered mode is offered
    auto feed = std::make_shared<UserFileFeed>(*procs, user);
    return createFeedStream(feed, flags, std::string(), Config::shared().netTimeoutMs.load());
}
