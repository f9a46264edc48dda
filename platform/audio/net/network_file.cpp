#include "platform/audio/net/network_file.h"

#include <algorithm>

namespace kw::audio::net {

namespace {

using Clock = std::chrono::steady_clock;

// How far beyond what a transfer has brought a read waits for that transfer, whatever it holds
// ready, rather than asking for a range: about what a slow server sends in the time a new
// request takes.
constexpr int64_t kNearBytes = 64 << 10;
// A wait for the next bytes this long is a server that has fallen behind, not the moment
// between two of its packets.
constexpr std::chrono::milliseconds kStuckAfter{100};
// What a file read once, in order, keeps behind its reader before letting go.
constexpr int64_t kKeptBehindBytes = 1 << 20;

class Cursor final : public ByteSource {
public:
    explicit Cursor(std::shared_ptr<NetworkFile> file) : file_(std::move(file)) {}
    size_t read(uint8_t* out, size_t size) override {
        const size_t n = file_->readAt(pos_, out, size);
        pos_ += int64_t(n);
        return n;
    }
    int64_t size() const override { return file_->size(); }
    bool seek(int64_t pos) override {
        if (pos < 0 || pos > file_->size()) return false;
        pos_ = pos;
        return true;
    }
    int64_t tell() const override { return pos_; }
    bool remote() const override { return true; }

private:
    std::shared_ptr<NetworkFile> file_;
    int64_t pos_ = 0;
};

}  // namespace

bool NetworkFile::Part::near(int64_t pos) const {
    if (!download || done || pos < end()) return false;
    return pos - end() <= kNearBytes || download->buffered(size_t(pos - end() + 1));
}

NetworkFile::NetworkFile(std::shared_ptr<Download> download, std::string url, DownloadOptions options, int device)
    : size_(download->size()),
      url_(std::move(url)),
      options_(options),
      device_(device),
      ranges_(download->acceptsRanges()) {
    whole_.download = std::move(download);
}

std::shared_ptr<ByteSource> NetworkFile::cursor() { return std::make_shared<Cursor>(shared_from_this()); }

size_t NetworkFile::readAt(int64_t pos, uint8_t* out, size_t size) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (aborted_ || deadlinePassed_ || pos < 0 || pos >= size_) return 0;
        for (const Part* part : {&whole_, &jump_}) {
            if (!part->holds(pos)) continue;
            const size_t at = size_t(pos - part->start);
            const size_t n = std::min(size, part->data.size() - at);
            std::copy_n(part->data.begin() + std::ptrdiff_t(at), n, out);
            return n;
        }
        if (taking_) {
            // Another reader draws bytes: wait for what it brings.
            if (deadline_ == Clock::time_point::max())
                changed_.wait(lock);
            else if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout)
                deadlinePassed_ = true;
            continue;
        }
        Part* from = nullptr;
        if (whole_.near(pos) || (!ranges_ && !whole_.done && pos >= whole_.end()))
            from = &whole_;
        else if (jump_.near(pos))
            from = &jump_;
        else if (!ranges_)
            return 0;  // let go of, or past what the server sent
        taking_ = true;
        takingFrom_ = from;
        takingSince_ = Clock::now();
        if (!from) {
            // A range of its own from here: the transfer of the whole body would take too long.
            const auto deadline = deadline_;
            lock.unlock();
            DownloadOptions options = options_;
            options.from = pos;
            int error = 0;
            auto started = std::min(deadline, Clock::now() + std::chrono::milliseconds(options.connectTimeoutMs));
            std::shared_ptr<Download> download =
                Download::start(url_, options, nullptr, false, nullptr, started, &error, device_);
            if (download) download->setReadDeadline(deadline);
            lock.lock();
            taking_ = false;
            changed_.notify_all();
            if (!download) {
                if (deadline != Clock::time_point::max() && Clock::now() >= deadline) deadlinePassed_ = true;
                ranges_ = false;  // the whole body's transfer brings it instead
                continue;
            }
            if (jump_.download) jump_.download->abort();
            if (aborted_) download->abort();
            jump_ = Part{std::move(download), pos, {}, false};
            jump_.data.reserve(size_t(std::min<int64_t>(size_ - pos, 4 << 20)));
            continue;
        }
        lock.unlock();
        const size_t n = from->download->read(chunk_.data(), chunk_.size());
        const bool finished = n == 0 && from->download->finished();
        const bool passed = n == 0 && from->download->readDeadlinePassed();
        lock.lock();
        taking_ = false;
        takingFrom_ = nullptr;
        lastFrom_ = from;
        from->data.insert(from->data.end(), chunk_.begin(), chunk_.begin() + std::ptrdiff_t(n));
        if (finished) from->done = true;
        if (passed) deadlinePassed_ = true;
        changed_.notify_all();
        if (n == 0 && !finished) return 0;  // the read deadline passed, or the transfer was ended
    }
}

void NetworkFile::forgetBefore(int64_t pos) {
    std::lock_guard lock(mutex_);
    if (pos - whole_.start < kKeptBehindBytes || pos > whole_.end()) return;
    whole_.data.erase(whole_.data.begin(), whole_.data.begin() + std::ptrdiff_t(pos - whole_.start));
    whole_.start = pos;
}

void NetworkFile::setReadDeadline(Clock::time_point deadline) {
    {
        std::lock_guard lock(mutex_);
        deadline_ = deadline;
        deadlinePassed_ = false;
        whole_.download->setReadDeadline(deadline);
        if (jump_.download) jump_.download->setReadDeadline(deadline);
    }
    changed_.notify_all();
}

bool NetworkFile::readDeadlinePassed() const {
    std::lock_guard lock(mutex_);
    return deadlinePassed_;
}

void NetworkFile::abort() {
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        whole_.download->abort();
        if (jump_.download) jump_.download->abort();
    }
    changed_.notify_all();
}

bool NetworkFile::dry() const {
    std::lock_guard lock(mutex_);
    // A range being asked for counts as a seek under way, not as a server that fell behind.
    return taking_ && takingFrom_ && takingFrom_->download->dry();
}

bool NetworkFile::stuck() const {
    std::lock_guard lock(mutex_);
    return taking_ && takingFrom_ && takingFrom_->download->dry() && Clock::now() - takingSince_ >= kStuckAfter;
}

bool NetworkFile::buffered(size_t bytes) const {
    std::lock_guard lock(mutex_);
    return aborted_ || lastFrom_->done || lastFrom_->download->buffered(bytes);
}

}  // namespace kw::audio::net
