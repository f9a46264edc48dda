// A file over HTTP of known size, read like a local one: what arrives is kept, so that its
// decoding reads any part again (a seek back, a demuxer's look at the end of the file for a tag
// or the last timestamp). A read far beyond what has arrived goes to a ranged request of its own
// where the server takes them; otherwise it waits for the download to get there. The download
// is drawn only as far as the readers ask, so a file that is not read holds its server back.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/decode/decoder.h"
#include "platform/audio/net/download.h"

namespace kw::audio::net {

class NetworkFile final : public std::enable_shared_from_this<NetworkFile> {
public:
    // `download` is the transfer of the whole body; `url`, `options` and `device` make the
    // ranged ones.
    NetworkFile(std::shared_ptr<Download> download, std::string url, DownloadOptions options, int device);

    // Up to `size` bytes at `pos`, waiting for them; 0 at the end, from the read deadline on,
    // after an abort, and before what forgetBefore() let go.
    size_t readAt(int64_t pos, uint8_t* out, size_t size);
    int64_t size() const { return size_; }
    // What lies before `pos` is not read again: the file is read once, in order, from here on.
    void forgetBefore(int64_t pos);
    // A further reader at any position.
    std::shared_ptr<ByteSource> cursor();

    void setReadDeadline(std::chrono::steady_clock::time_point deadline);
    bool readDeadlinePassed() const;
    void abort();
    // A reader waits for bytes that the server has not sent yet.
    bool dry() const;
    // And has waited long enough for a server that sends steadily to have sent them.
    bool stuck() const;
    // That many bytes are ready where the readers take them, or nothing more will come.
    bool buffered(size_t bytes) const;

private:
    // Bytes of the file from `start` on, as one transfer delivers them.
    struct Part {
        std::shared_ptr<Download> download;
        int64_t start = 0;
        std::vector<uint8_t> data;
        bool done = false;
        int64_t end() const { return start + int64_t(data.size()); }
        bool holds(int64_t pos) const { return pos >= start && pos < end(); }
        // A read at `pos` is served by this transfer soon enough to wait for it.
        bool near(int64_t pos) const;
    };
    // The part whose transfer is to bring the byte at `pos`; null where none will. Under the lock.
    Part* supplier(int64_t pos, std::unique_lock<std::mutex>& lock);

    const int64_t size_;
    const std::string url_;
    const DownloadOptions options_;
    const int device_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Part whole_;           // the transfer of the whole body, from its start
    Part jump_;            // the last ranged transfer, if any
    bool ranges_;          // the server takes ranged requests (until one fails)
    bool taking_ = false;  // a reader is drawing bytes from a transfer, without the lock
    const Part* takingFrom_ = nullptr;
    std::chrono::steady_clock::time_point takingSince_;
    const Part* lastFrom_ = &whole_;  // where the last bytes were drawn
    bool aborted_ = false, deadlinePassed_ = false;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::array<uint8_t, 65536> chunk_{};  // used by the one taking bytes
};

}  // namespace kw::audio::net
