// An HTTP(S) download for network streams (the transfer itself in the network module, transfer.h): one transfer thread
// fills a bounded buffer that a reader drains. Keeps the response line and headers as tags, asks servers for in-band
// stream titles and cuts those blocks out of the audio.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/net/response.h"

namespace kw::audio::net {

class Transfer;

struct DownloadOptions {
    uint32_t connectTimeoutMs = 5000;
    uint32_t readTimeoutMs = 0;  // 0: no limit on a silent server
    size_t bufferBytes = 1 << 20;
    // Asks for the body from this offset on; only a server that answers with that part is
    // taken (one that sends the whole body fails the start). 0: the whole body.
    int64_t from = 0;
};

class Download final {
public:
    // Raw bytes as they arrive; the response headers once (with `size` 0) when asked for;
    // (nullptr, 0) at the end of the transfer. Called on the transfer thread.
    using DataProc = std::function<void(const void* data, size_t size)>;
    // A new in-band title block ("StreamTitle='...';..."). Called on the transfer thread.
    using MetaProc = std::function<void()>;

    using Clock = std::chrono::steady_clock;

    // Connects and waits for the response headers and the first audio bytes, until `deadline`
    // at most. On failure answers null and stores the library error code in *error. `device`
    // is the one whose end (stopAll) ends the transfer. The last holder may let go anywhere,
    // on the transfer thread too (from inside a procedure).
    static std::shared_ptr<Download> start(const std::string& url, const DownloadOptions& options, DataProc data,
                                           bool passHeaders, MetaProc meta, Clock::time_point deadline, int* error,
                                           int device = -1);
    // Ends the transfers of `device` (every one for -1, with the releases handed off) and joins
    // their threads: what BASS_Free and the process's exit do before the libraries go.
    static void stopAll(int device);
    // Loads the network module (once; start() does it too); false when it cannot be loaded.
    static bool load();

    // Up to `size` audio bytes; waits while the buffer is empty. 0 at the end, after an error,
    // and from the read deadline on.
    size_t read(uint8_t* out, size_t size);
    // Reads from `deadline` on answer 0 at once (time_point::max() for none): what bounds the
    // opening of a stream however slowly the server sends.
    void setReadDeadline(Clock::time_point deadline);
    bool readDeadlinePassed() const;
    // Ends the transfer at once and wakes a waiting reader.
    void abort();
    // Ends the transfer and waits for the transfer thread: the data procedure is not called
    // after this returns (nor from inside it, on that thread, after it returns there).
    void stop();

    // Audio bytes the server announced (Content-Length less nothing: only without in-band
    // titles), -1 when unknown.
    int64_t size() const { return size_; }
    int64_t downloaded() const { return downloaded_.load(); }
    int64_t consumed() const;
    bool buffered(size_t bytes) const;  // that many bytes are ready, or the transfer is over
    bool finished() const;
    bool isIcy() const { return icy_; }
    bool acceptsRanges() const { return acceptsRanges_; }
    // NUL-separated lines ending with an empty one; stable for the life of the download.
    const char* headerTags() const { return headerTags_.data(); }
    // Title block number `index` in arrival order (stable until the download ends), or null.
    const char* meta(size_t index) const;
    // Nothing buffered and more to come: the server is behind.
    bool dry() const;

private:
    Download() = default;
    ~Download();
    // The deleter of every download: a release on the transfer thread is handed to another.
    static void release(Download* d);
    bool onOwnThread() const;
    void joinThread();  // once, from any thread but the transfer's own
    void run();
    size_t onHeader(const char* data, size_t size);
    size_t onData(const char* data, size_t size);
    void finishHead();
    void pushAudio(const char* data, size_t size);
    void pushTitle(std::string text);
    bool shouldStop();

    // Set before the transfer thread starts; let go by it at its end, under `mutex_`, so that an
    // abort wakes only a running one.
    std::unique_ptr<Transfer> transfer_;
    DownloadOptions options_;
    DataProc dataProc_;
    MetaProc metaProc_;
    bool passHeaders_ = false;
    std::string url_;
    int device_ = -1;
    std::mutex joinMutex_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};

    // Header state (transfer thread until `headersDone_`, then read-only).
    ResponseHead head_;
    BodyHead bodyHead_;
    std::vector<char> headerTags_;
    bool icy_ = false;
    bool acceptsRanges_ = false;
    int64_t size_ = -1;
    bool headersDone_ = false;
    std::unique_ptr<IcyDemuxer> demuxer_;  // cuts the title blocks out once the head is known

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<uint8_t> buffer_;
    int64_t consumed_ = 0;
    bool started_ = false, done_ = false, aborted_ = false;
    int error_ = 0;
    std::deque<std::string> metas_;  // every title seen, so that handed-out pointers stay valid
    std::atomic<int64_t> downloaded_{0};
    int64_t lastDataMs_ = 0;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    bool readDeadlinePassed_ = false;
};

}  // namespace kw::audio::net
