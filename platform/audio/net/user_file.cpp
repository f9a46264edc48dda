// Streams read through a caller's file procedures, buffered: a reader thread pulls the file
// through the read procedure into memory, a little ahead of the decoding, which takes it from
// there; a slow reader stalls the channel instead of its caller. Seeks far from what is in
// memory go through the seek procedure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/core/config.h"
#include "platform/audio/core/errors.h"
#include "platform/audio/net/stream_channel.h"

namespace kw::audio {

namespace {

// A window of the file, shared by the feed and the decoder's readers. The reader thread fills it
// through the caller's read procedure, at most the read-ahead option past where the decoding
// reads; when the caller can seek, a reader that needs bytes far outside it has the reader
// thread move it there through the seek procedure, and what lies well behind the decoding is
// let go. Without a seek procedure the file is kept whole from where it was first read.
struct FileStore {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> data;  // the file from `start` on
    int64_t start = 0;
    int64_t lastRead = 0;  // where a reader last stopped
    int64_t wanted = -1;   // the furthest byte a waiting reader needs
    bool done = false;     // the reading reached the end of the file
    bool aborted = false;
    bool canSeek = false;  // a seek procedure and a known size
    int64_t seekTo = -1;   // where a reader asked the window to move
    bool seekFailed = false;
    // Since when the reader thread is inside one of the caller's procedures (max(): it is not).
    std::chrono::steady_clock::time_point busySince = std::chrono::steady_clock::time_point::max();

    int64_t end() const { return start + int64_t(data.size()); }
    // A reader waits for bytes the reader thread has not taken in, or for the window to move.
    bool waitedFor() const { return !aborted && ((wanted >= end() && !done) || seekTo >= 0); }
    static int64_t readAhead() { return std::max<int64_t>(65536, Config::shared().asyncFileBuffer.load()); }

    // Reads at `pos`; waits for bytes the reader thread has not taken in yet.
    size_t readAt(int64_t pos, uint8_t* out, size_t size) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (aborted || (pos >= start && pos < end())) break;
            if (canSeek && (pos < start || pos > end() + readAhead())) {
                if (seekTo < 0) {
                    seekTo = pos;
                    seekFailed = false;
                    changed.notify_all();
                }
                changed.wait(lock, [&] { return aborted || seekTo < 0; });
                if (seekFailed) break;
                continue;
            }
            if (pos < start || (done && pos >= end())) break;  // gone, or past the end
            wanted = std::max(wanted, pos);
            changed.notify_all();
            changed.wait(lock);
        }
        if (aborted || pos < start || pos >= end()) return 0;
        size_t at = size_t(pos - start);
        size_t n = std::min(size, data.size() - at);
        std::copy(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n), out);
        lastRead = pos + int64_t(n);
        trim();
        changed.notify_all();
        return n;
    }

    // Lets go of what lies well behind the last read (it is read again after a seek back).
    void trim() {
        const int64_t keepFrom = lastRead - readAhead();
        if (!canSeek || keepFrom - start < 65536) return;
        data.erase(data.begin(), data.begin() + std::ptrdiff_t(keepFrom - start));
        start = keepFrom;
    }
};

// A reader of the file at any position, for decoders that seek.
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
    static constexpr std::chrono::milliseconds kSlowCall{100};

    UserFileFeed(const BASS_FILEPROCS& procs, void* user) : procs_(procs), user_(user) {
        QWORD length = procs_.length ? procs_.length(user_) : 0;
        size_ = length ? int64_t(length) : -1;
        store_->canSeek = procs_.seek && size_ >= 0;
        // The reader thread holds what it uses itself: a procedure may free the stream, and the
        // last holder of the feed may let it go, from that very thread.
        thread_ = std::thread(
            [store = store_, procs = procs_, user = user_, size = size_] { run(*store, procs, user, size); });
    }

    ~UserFileFeed() override {
        abort();
        if (thread_.joinable()) {
            // A read procedure that is running returns first; from inside one, the thread ends
            // on its own once it returns, touching nothing of this feed.
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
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
        if (pos_ - store_->start >= (1 << 20)) {
            store_->data.erase(store_->data.begin(), store_->data.begin() + std::ptrdiff_t(pos_ - store_->start));
            store_->start = pos_;
        }
        return n;
    }
    int64_t size() const override { return size_; }
    // A file of known size can be read at any position.
    std::shared_ptr<ByteSource> another() override {
        return size_ >= 0 ? std::make_shared<FileCursor>(store_, size_) : nullptr;
    }
    // How far the file has been read in.
    int64_t downloaded() const override {
        std::lock_guard lock(store_->mutex);
        return store_->end();
    }
    bool dry() const override {
        std::lock_guard lock(store_->mutex);
        return store_->waitedFor();
    }
    // A local file's read takes far less: this long in one call is a slow volume (a network
    // share, a disk spinning up), and the channel's reader stops waiting for it.
    bool stuck() const override {
        std::lock_guard lock(store_->mutex);
        const FileStore& s = *store_;
        return s.waitedFor() && s.busySince != std::chrono::steady_clock::time_point::max() &&
               std::chrono::steady_clock::now() - s.busySince >= kSlowCall;
    }
    bool buffered(size_t bytes) const override {
        std::lock_guard lock(store_->mutex);
        const FileStore& s = *store_;
        if (s.aborted) return true;
        if (s.lastRead < s.start || s.seekTo >= 0) return false;  // the decoding needs the window moved
        return s.done || s.end() - s.lastRead >= int64_t(bytes);
    }
    void abort() override {
        {
            std::lock_guard lock(store_->mutex);
            store_->aborted = true;
        }
        store_->changed.notify_all();
    }

private:
    static void run(FileStore& s, const BASS_FILEPROCS procs, void* const user, const int64_t size) {
        std::vector<uint8_t> chunk(65536);
        for (;;) {
            int64_t target;
            {
                std::unique_lock lock(s.mutex);
                // Reads ahead of the decoding by at most the read-ahead option.
                s.changed.wait(lock, [&] {
                    return s.aborted || s.seekTo >= 0 ||
                           (!s.done && (s.wanted >= s.end() || s.end() - s.lastRead < FileStore::readAhead()));
                });
                if (s.aborted) return;
                target = s.seekTo;
                s.busySince = std::chrono::steady_clock::now();
            }
            if (target >= 0) {
                const bool ok = procs.seek(QWORD(target), user);
                std::lock_guard lock(s.mutex);
                s.busySince = std::chrono::steady_clock::time_point::max();
                if (ok) {
                    s.data.clear();
                    s.start = s.lastRead = target;
                    s.wanted = -1;
                    s.done = target >= size;
                }
                s.seekFailed = !ok;
                s.seekTo = -1;
                s.changed.notify_all();
                continue;
            }
            DWORD n = procs.read(chunk.data(), DWORD(chunk.size()), user);
            std::lock_guard lock(s.mutex);
            s.busySince = std::chrono::steady_clock::time_point::max();
            if (n == 0 || n == DWORD(-1)) {
                s.done = true;  // until a seek moves the window back
                s.changed.notify_all();
                continue;
            }
            n = std::min<DWORD>(n, DWORD(chunk.size()));
            s.data.insert(s.data.end(), chunk.begin(), chunk.begin() + n);
            if (size >= 0 && s.end() >= size) s.done = true;
            s.changed.notify_all();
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
