// Streams read through a caller's file procedures, buffered: a reader thread pulls the file
// through the read procedure into memory while the decoding takes it from there, so a slow
// reader stalls the channel instead of its caller.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/internal/config.h"
#include "platform/audio/internal/errors.h"
#include "platform/audio/internal/net/stream_channel.h"

namespace kw::audio {

namespace {

// The file as read so far, shared by the feed and the decoder's readers.
struct FileStore {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> data;  // the file from `dropped` on
    int64_t dropped = 0;
    int64_t lastRead = 0;       // where a reader last stopped
    int waiting = 0;            // readers waiting for bytes not read yet
    bool done = false, aborted = false;

    // Reads at `pos`; waits for bytes the reader thread has not taken in yet.
    size_t readAt(int64_t pos, uint8_t* out, size_t size) {
        std::unique_lock lock(mutex);
        waiting++;
        changed.notify_all();  // the reader thread may be resting on a full read-ahead
        changed.wait(lock, [&] { return aborted || done || pos < dropped + int64_t(data.size()); });
        waiting--;
        if (pos < dropped) return 0;
        size_t at = size_t(pos - dropped);
        size_t n = at < data.size() ? std::min(size, data.size() - at) : 0;
        std::copy(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n), out);
        lastRead = pos + int64_t(n);
        changed.notify_all();
        return n;
    }
};

// A reader of the whole stored file, for decoders that seek.
class FileCursor final : public ByteSource {
public:
    FileCursor(std::shared_ptr<FileStore> store, int64_t size) : store_(std::move(store)), size_(size) {}
    size_t read(uint8_t* out, size_t size) override {
        size_t n = store_->readAt(pos_, out, size);
        pos_ += int64_t(n);
        return n;
    }
    int64_t size() const override { return size_; }
    bool seek(int64_t pos) override {
        if (pos < 0 || pos > size_) return false;
        pos_ = pos;
        return true;
    }
    int64_t tell() const override { return pos_; }

private:
    std::shared_ptr<FileStore> store_;
    const int64_t size_;
    int64_t pos_ = 0;
};

class UserFileFeed final : public Feed {
public:
    UserFileFeed(const BASS_FILEPROCS& procs, void* user) : procs_(procs), user_(user) {
        QWORD length = procs_.length ? procs_.length(user_) : 0;
        size_ = length ? int64_t(length) : -1;
        thread_ = std::thread([this] { run(); });
    }

    ~UserFileFeed() override {
        abort();
        if (thread_.joinable()) thread_.join();  // a read procedure that is running returns first
        if (!closed_.exchange(true) && procs_.close) procs_.close(user_);
    }

    // The stream was freed: no procedure is called after this (but the read procedure that
    // freed it, from the reader thread itself, finishes).
    void stop() override {
        abort();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        if (!closed_.exchange(true) && procs_.close) procs_.close(user_);
    }

    // In order, for a file of unknown size: what was decoded is dropped.
    size_t read(uint8_t* out, size_t size) override {
        size_t n = store_->readAt(pos_, out, size);
        pos_ += int64_t(n);
        std::lock_guard lock(store_->mutex);
        if (pos_ - store_->dropped >= (1 << 20)) {
            store_->data.erase(store_->data.begin(), store_->data.begin() + std::ptrdiff_t(pos_ - store_->dropped));
            store_->dropped = pos_;
        }
        return n;
    }
    int64_t size() const override { return size_; }
    // A file of known size is kept whole, so that the decoder can seek in it.
    std::shared_ptr<ByteSource> another() override {
        return size_ >= 0 ? std::make_shared<FileCursor>(store_, size_) : nullptr;
    }
    int64_t downloaded() const override {
        std::lock_guard lock(store_->mutex);
        return store_->dropped + int64_t(store_->data.size());
    }
    bool dry() const override {
        std::lock_guard lock(store_->mutex);
        return store_->waiting > 0 && !store_->done && !store_->aborted;
    }
    bool buffered(size_t bytes) const override {
        std::lock_guard lock(store_->mutex);
        return store_->done || store_->aborted ||
               store_->dropped + int64_t(store_->data.size()) - store_->lastRead >= int64_t(bytes);
    }
    void abort() override {
        {
            std::lock_guard lock(store_->mutex);
            store_->aborted = true;
        }
        store_->changed.notify_all();
    }

private:
    void run() {
        std::vector<uint8_t> chunk(65536);
        FileStore& s = *store_;
        for (;;) {
            {
                std::unique_lock lock(s.mutex);
                // Reads ahead of the decoding by at most the read-ahead option.
                int64_t ahead = std::max<int64_t>(65536, Config::shared().asyncFileBuffer.load());
                s.changed.wait(lock, [&] {
                    return s.aborted || s.waiting > 0 || s.dropped + int64_t(s.data.size()) - s.lastRead < ahead;
                });
                if (s.aborted) return;
            }
            DWORD n = procs_.read(chunk.data(), DWORD(chunk.size()), user_);
            std::lock_guard lock(s.mutex);
            if (n == 0 || n == DWORD(-1)) {
                s.done = true;
                s.changed.notify_all();
                return;
            }
            n = std::min<DWORD>(n, DWORD(chunk.size()));
            s.data.insert(s.data.end(), chunk.begin(), chunk.begin() + n);
            if (size_ >= 0 && s.dropped + int64_t(s.data.size()) >= size_) s.done = true;
            s.changed.notify_all();
            if (s.done) return;
        }
    }

    const BASS_FILEPROCS procs_;
    void* const user_;
    int64_t size_ = -1;
    std::shared_ptr<FileStore> store_ = std::make_shared<FileStore>();
    int64_t pos_ = 0;  // of in-order reads
    std::thread thread_;
    std::atomic<bool> closed_{false};
};

}  // namespace

}  // namespace kw::audio

using namespace kw::audio;

extern "C" HSTREAM BASS_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user) {
    return guarded(HSTREAM(0), [&]() -> HSTREAM {
        if (!procs || !procs->read) return fail(BASS_ERROR_ILLPARAM);
        if (system != STREAMFILE_BUFFER) return fail(BASS_ERROR_NOTAVAIL);  // only the buffered mode is offered
        auto feed = std::make_shared<UserFileFeed>(*procs, user);
        return createFeedStream(feed, flags, std::string(), std::chrono::steady_clock::time_point::max(),
                                Config::shared().netTimeoutMs.load());
    });
}
