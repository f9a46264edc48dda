#include "platform/audio/net/download.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/audio/audiolib.h"
#include "platform/audio/net/transfer.h"

namespace kw::audio::net {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every download whose thread may still run, so that the library's end (BASS_Free of its
// device, the process's exit) can end them all before the TLS library's own exit handlers free
// what a transfer still uses. Releases on a download's own thread are handed to a thread of
// their own (a thread cannot join itself), kept here until joined.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<Download>> live;
    struct Handoff {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Handoff> handoffs;
};

Registry& registry() {
    static auto* r = new Registry;  // used by exit handlers: never destroyed
    return *r;
}

}  // namespace

Download::~Download() {
    abort();
    joinThread();
    // The thread ends its own transfer; only one that never started is left here.
    transfer_.reset();
}

void Download::release(Download* d) {
    if (!d->onOwnThread()) {
        delete d;
        return;
    }
    // The last holder let go from inside a procedure on the transfer thread, which goes on
    // using the download until it returns: another thread ends the transfer and joins.
    d->abort();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Earlier hand-offs that have finished are joined here, at no wait.
    std::erase_if(r.handoffs, [](Registry::Handoff& h) {
        if (!h.done->load()) return false;
        h.thread.join();
        return true;
    });
    r.handoffs.push_back({std::thread([d, done] {
                              delete d;
                              *done = true;
                          }),
                          done});
}

void Download::stopAll(int device) {
    std::vector<std::shared_ptr<Download>> ending;
    std::vector<Registry::Handoff> handoffs;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto& w : r.live)
            if (auto d = w.lock(); d && (device < 0 || d->device_ == device)) ending.push_back(std::move(d));
        if (device < 0) handoffs.swap(r.handoffs);
    }
    for (auto& d : ending) d->abort();
    for (auto& d : ending) d->joinThread();
    ending.clear();  // a download held by nobody else any more is freed here
    for (auto& h : handoffs) h.thread.join();
}

namespace {

const NetCalls* netCalls() {
    // The HTTP library is loaded with the first URL: a process that plays none never maps it.
    static const NetCalls* calls = loadModuleTable<NetCalls>(kNetModule, kNetEntry);
    return calls;
}

}  // namespace

bool Download::load() { return netCalls() != nullptr; }

std::shared_ptr<Download> Download::start(const std::string& url, const DownloadOptions& options, DataProc data,
                                          bool passHeaders, MetaProc meta, Clock::time_point deadline, int* error,
                                          int device) {
    const NetCalls* calls = netCalls();
    if (!calls) {
        *error = BASS_ERROR_FILEOPEN;
        return nullptr;
    }
    static const bool initialised = [calls] {
        if (!calls->init()) return false;
        // Registered after the TLS library's own exit handler, so it runs first: no transfer
        // is left using what that handler frees.
        std::atexit([] { stopAll(-1); });
        return true;
    }();
    if (!initialised) {
        *error = BASS_ERROR_UNKNOWN;
        return nullptr;
    }
    std::shared_ptr<Download> d(new Download, &Download::release);
    d->options_ = options;
    d->dataProc_ = std::move(data);
    d->metaProc_ = std::move(meta);
    d->passHeaders_ = passHeaders;
    d->url_ = url;
    d->device_ = device;
    d->transfer_ = calls->open(
        d->url_, options.connectTimeoutMs, options.from,
        [](const char* p, size_t n, void* u) { return static_cast<Download*>(u)->onHeader(p, n); },
        [](const char* p, size_t n, void* u) { return static_cast<Download*>(u)->onData(p, n); }, d.get(), error);
    if (!d->transfer_) return nullptr;

    d->lastDataMs_ = nowMs();
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.live, [](const std::weak_ptr<Download>& w) { return w.expired(); });
        r.live.push_back(d);
        // Under the registry's lock: an end of the library meanwhile finds the thread to join.
        d->thread_ = std::thread([p = d.get()] { p->run(); });
    }
    // Waits for the headers and the first audio until the caller's deadline: a server that
    // accepts and then says nothing must not hold the caller.
    std::unique_lock lock(d->mutex_);
    if (!d->changed_.wait_until(lock, deadline, [&] { return d->started_ || d->done_; })) {
        lock.unlock();
        *error = BASS_ERROR_TIMEOUT;
        return nullptr;  // the destructor aborts the transfer
    }
    if (!d->started_) {
        *error = d->error_ ? d->error_ : BASS_ERROR_FILEOPEN;
        lock.unlock();
        return nullptr;
    }
    return d;
}

void Download::run() {
    threadId_ = std::this_thread::get_id();
    const int error = transfer_->run([this] { return shouldStop(); });
    {
        // The transfer ends on its own thread: once that is joined nothing of it runs any more.
        std::lock_guard lock(mutex_);
        transfer_.reset();
        if (error && !error_) error_ = error;
        done_ = true;
    }
    changed_.notify_all();
    // The end of the data, unless the transfer was ended by its reader (the stream was freed).
    std::unique_lock lock(mutex_);
    const bool stopped = aborted_;
    lock.unlock();
    if (dataProc_ && !stopped) dataProc_(nullptr, 0);
}

size_t Download::onHeader(const char* data, size_t size) {
    if (!head_.addLine(std::string_view(data, size))) return size;
    int status = head_.status();
    if (!status) status = int(transfer_->responseCode());
    if (status >= 300 && status < 400) return size;  // followed
    finishHead();
    if (passHeaders_ && dataProc_ && status < 400) dataProc_(headerTags_.data(), 0);
    return size;
}

void Download::finishHead() {
    headerTags_ = head_.tags();
    icy_ = head_.isIcy();
    acceptsRanges_ = head_.acceptsRanges();
    size_ = head_.contentLength();
    demuxer_ = std::make_unique<IcyDemuxer>(head_.metaInterval());
    headersDone_ = true;
}

size_t Download::onData(const char* data, size_t size) {
    const size_t total = size;
    if (!headersDone_) {
        std::string rest;
        switch (bodyHead_.feed(data, size, head_, &rest)) {
        case BodyHead::Result::invalid: return 0;
        case BodyHead::Result::more: return total;
        case BodyHead::Result::done: break;
        }
        finishHead();
        if (passHeaders_ && dataProc_) dataProc_(headerTags_.data(), 0);
        if (!rest.empty() && onData(rest.data(), rest.size()) != rest.size()) return 0;
        return total;
    }
    {
        std::lock_guard lock(mutex_);
        if (aborted_) return 0;
    }
    downloaded_ += int64_t(size);
    if (dataProc_) dataProc_(data, size);
    demuxer_->feed(
        data, size, [this](const char* audio, size_t n) { pushAudio(audio, n); },
        [this](std::string text) { pushTitle(std::move(text)); });
    std::lock_guard lock(mutex_);
    lastDataMs_ = nowMs();
    return aborted_ ? 0 : total;
}

void Download::pushTitle(std::string text) {
    {
        std::lock_guard lock(mutex_);
        metas_.push_back(std::move(text));
    }
    if (metaProc_) metaProc_();
}

void Download::pushAudio(const char* data, size_t size) {
    std::unique_lock lock(mutex_);
    while (size > 0 && !aborted_) {
        // A full buffer holds the transfer back until the reader catches up.
        changed_.wait(lock, [&] { return aborted_ || buffer_.size() < options_.bufferBytes; });
        if (aborted_) return;
        size_t n = std::min(size, options_.bufferBytes - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + n);
        data += n, size -= n;
        started_ = true;
        changed_.notify_all();
    }
}

bool Download::shouldStop() {
    std::lock_guard lock(mutex_);
    if (aborted_) return true;
    // A server that stops sending ends the transfer after the read timeout.
    if (options_.readTimeoutMs && nowMs() - lastDataMs_ > int64_t(options_.readTimeoutMs)) {
        error_ = BASS_ERROR_TIMEOUT;
        return true;
    }
    return false;
}

size_t Download::read(uint8_t* out, size_t size) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return aborted_ || done_ || !buffer_.empty(); };
    if (readDeadline_ == Clock::time_point::max()) {
        changed_.wait(lock, ready);
    } else if (Clock::now() >= readDeadline_ || !changed_.wait_until(lock, readDeadline_, ready)) {
        readDeadlinePassed_ = true;
        return 0;
    }
    size_t n = std::min(size, buffer_.size());
    std::copy(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(n), out);
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(n));
    consumed_ += int64_t(n);
    changed_.notify_all();
    return n;
}

void Download::abort() {
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        if (transfer_) transfer_->wake();
    }
    changed_.notify_all();
}

bool Download::onOwnThread() const { return threadId_.load() == std::this_thread::get_id(); }

void Download::joinThread() {
    std::lock_guard lock(joinMutex_);
    if (thread_.joinable() && !onOwnThread()) thread_.join();
}

void Download::setReadDeadline(Clock::time_point deadline) {
    {
        std::lock_guard lock(mutex_);
        readDeadline_ = deadline;
        readDeadlinePassed_ = false;  // a new deadline, told apart from the last
    }
    changed_.notify_all();
}

bool Download::readDeadlinePassed() const {
    std::lock_guard lock(mutex_);
    return readDeadlinePassed_;
}

void Download::stop() {
    abort();
    joinThread();
}

int64_t Download::consumed() const {
    std::lock_guard lock(mutex_);
    return consumed_;
}

bool Download::buffered(size_t bytes) const {
    std::lock_guard lock(mutex_);
    return done_ || aborted_ || buffer_.size() >= bytes;
}

bool Download::finished() const {
    std::lock_guard lock(mutex_);
    return done_;
}

const char* Download::meta(size_t index) const {
    std::lock_guard lock(mutex_);
    return index < metas_.size() ? metas_[index].c_str() : nullptr;
}

bool Download::dry() const {
    std::lock_guard lock(mutex_);
    return buffer_.empty() && !done_ && !aborted_;
}

}  // namespace kw::audio::net
