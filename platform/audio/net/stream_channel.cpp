// Channels decoded from a feed: the feed fills in the background and the FFmpeg decoding reads
// it through a byte source; the channel reads decoded frames without waiting, so a feed that runs
// dry stalls the channel (STALL syncs 0, then 1 once it has refilled) instead of holding up its
// reader. Streams from URLs are one such feed.
#include "platform/audio/net/stream_channel.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/audio/core/config.h"
#include "platform/audio/core/errors.h"
#include "platform/audio/decode/prefetch.h"
#include "platform/audio/mix/channel.h"
#include "platform/audio/net/download.h"
#include "platform/audio/net/network_file.h"
#include "platform/audio/output/device.h"
#include "platform/audio/output/output.h"
#include "platform/audio/output/update_threads.h"

namespace kw::audio {

namespace {

// The least a feed's buffer holds, however short the network buffer option.
constexpr size_t kMinAheadFrames = 2048;
// The largest network file kept whole as it arrives (to be read as a file); a larger one is
// read as a stream.
constexpr int64_t kMostKeptFileBytes = int64_t(256) << 20;

class DownloadFeed final : public Feed {
public:
    DownloadFeed(std::shared_ptr<net::Download> download, std::shared_ptr<std::atomic<uint32_t>> metas,
                 const std::string& url, const net::DownloadOptions& options, int device)
        : download_(std::move(download)), metas_(std::move(metas)) {
        if (download_->size() > 0 && download_->size() <= kMostKeptFileBytes && !download_->isIcy())
            file_ = std::make_shared<net::NetworkFile>(download_, url, options, device);
    }
    size_t read(uint8_t* out, size_t size) override {
        if (!file_) return download_->read(out, size);
        const size_t n = file_->readAt(pos_, out, size);
        pos_ += int64_t(n);
        if (!asFile_) file_->forgetBefore(pos_);
        return n;
    }
    std::shared_ptr<ByteSource> another() override { return file_ && asFile_ ? file_->cursor() : nullptr; }
    bool remote() const override { return true; }
    void readAsStream() override { asFile_ = false; }
    int64_t size() const override { return download_->size(); }
    int64_t downloaded() const override { return download_->downloaded(); }
    bool dry() const override { return file_ ? file_->dry() : download_->dry(); }
    bool stuck() const override { return file_ ? file_->stuck() : download_->dry(); }
    bool buffered(size_t bytes) const override { return file_ ? file_->buffered(bytes) : download_->buffered(bytes); }
    void abort() override {
        if (file_) file_->abort();
        download_->abort();
    }
    void setReadDeadline(std::chrono::steady_clock::time_point deadline) override {
        if (file_) file_->setReadDeadline(deadline);
        download_->setReadDeadline(deadline);
    }
    bool readDeadlinePassed() const override {
        return file_ ? file_->readDeadlinePassed() : download_->readDeadlinePassed();
    }
    void stop() override {
        if (file_) file_->abort();
        download_->stop();
    }
    uint32_t metaCount() const override { return metas_->load(); }
    const char* tags(DWORD type, uint32_t metasFired) const override {
        switch (type) {
        case BASS_TAG_HTTP: return download_->isIcy() ? nullptr : download_->headerTags();
        case BASS_TAG_ICY: return download_->isIcy() ? download_->headerTags() : nullptr;
        // The title of the last META sync, so that a sync reads its own.
        case BASS_TAG_META: return metasFired ? download_->meta(metasFired - 1) : nullptr;
        default: return nullptr;
        }
    }

private:
    std::shared_ptr<net::Download> download_;
    std::shared_ptr<std::atomic<uint32_t>> metas_;
    std::shared_ptr<net::NetworkFile> file_;  // a file of known size, read as a file until told otherwise
    bool asFile_ = true;
    int64_t pos_ = 0;  // of the reads in order
};

class FeedChannel final : public Channel {
public:
    FeedChannel(std::shared_ptr<Feed> feed, std::unique_ptr<Decoder> decoder, size_t aheadFrames, bool seekable)
        : download_(std::move(feed)), source_(std::move(decoder), aheadFrames), seekable_(seekable) {}

    // The decoding thread may wait for the feed: end it first.
    ~FeedChannel() override { download_->abort(); }
    void stopCallbacks() override { download_->stop(); }

    const DecoderInfo& info() const { return source_.info(); }

    // Waits until half the buffer is filled or the whole stream is decoded, so that a new stream
    // does not stall at once; bounded, as the decoder may have to wait for the server.
    void prebuffer(std::chrono::steady_clock::time_point limit) {
        while (!(source_.decodedAll() || source_.readyFrames() >= source_.capacity() / 2) &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    int64_t lengthFrames() const override { return source_.length(); }

    size_t readSource(float* out, size_t frames) override {
        fireNewMeta();
        if (stalled_) {
            if (!download_->buffered(kRefillBytes)) {
                dry_ = true;
                return 0;
            }
            stalled_ = false;
            fireSyncs(BASS_SYNC_STALL, 1);
        }
        // The mixing thread takes what is decoded and never waits: a file whose decoding is
        // behind (the file must be read again after a seek, or the window of it kept ran out)
        // stalls there, as a stream does. A caller reading a stored file itself waits for its
        // decoding, as for a local file's, as long as no slow read holds that up; so does the
        // mixing thread of the fast clock, which renders only as fast as the decoding goes, so
        // that what it renders is what real time plays.
        size_t got = seekable_ && (!t_mixingThread || fastClock_)
                         ? source_.read(out, frames, &feedStuck, download_.get())
                         : source_.readReady(out, frames);
        // Short of frames before the end: the decoder is behind (not the end of the stream);
        // a stall when the download has nothing either.
        dry_ = got < frames && !source_.atEnd();
        if (dry_ && download_->dry()) {
            stalled_ = true;
            fireSyncs(BASS_SYNC_STALL, 0);
        }
        return got;
    }

    bool sourceStalled() const override { return dry_; }

    // A stream read once cannot go back, and going forward would wait for the server. A stored
    // file seeks anywhere in it, without waiting (under the channel's lock) for its decoding to
    // get there, which may take file reads: the reads that follow wait for it, or stall.
    bool seekSource(int64_t frame) override {
        if (!seekable_) return frame == position();
        if (frame < 0 || (source_.length() >= 0 && frame > source_.length())) return false;
        source_.seekAsync(frame);
        return true;
    }

    int64_t filePosition(DWORD mode) const override {
        switch (mode) {
        case BASS_FILEPOS_CURRENT: return source_.filePosition(BASS_FILEPOS_CURRENT);
        case BASS_FILEPOS_START: return std::max<int64_t>(0, source_.filePosition(BASS_FILEPOS_START));
        case BASS_FILEPOS_DOWNLOAD: return download_->downloaded();
        case BASS_FILEPOS_END: return download_->size();
        default: return -1;
        }
    }

    const char* tags(DWORD type) const override {
        switch (type) {
        case BASS_TAG_CA_CODEC: return info().hasCodecTag ? reinterpret_cast<const char*>(&info().codecTag) : nullptr;
        default: return download_->tags(type, metasFired_.load());
        }
    }

private:
    static bool feedStuck(const void* feed) { return static_cast<const Feed*>(feed)->stuck(); }

    // What the download must hold again before a stalled stream resumes.
    static constexpr size_t kRefillBytes = 32768;

    // Title blocks that arrived since the last read; one META sync for each.
    void fireNewMeta() {
        uint32_t seen = download_->metaCount();
        while (metasFired_.load() < seen) {
            metasFired_++;
            fireSyncs(BASS_SYNC_META, 0);
        }
    }

    std::shared_ptr<Feed> download_;
    std::atomic<uint32_t> metasFired_{0};
    Prefetcher source_;
    const bool seekable_;
    const bool fastClock_ = fastClockRequested();
    bool stalled_ = false, dry_ = false;
};

}  // namespace

DWORD createFeedStream(std::shared_ptr<Feed> feed, DWORD flags, const std::string& name,
                       std::chrono::steady_clock::time_point deadline, uint32_t prebufferMs) {
    int device = currentInitialisedDevice();
    if (device < 0) {
        feed->abort();
        return 0;
    }
    int error = 0;
    std::unique_ptr<Decoder> decoder;
    if (feed->another() && feed->remote() && deadline != std::chrono::steady_clock::time_point::max()) {
        // A network file: decoded as a file (its length, seeks) when what its container needs
        // for that arrives within half the time left and states a length; else as a stream,
        // from the bytes kept so far.
        const auto now = std::chrono::steady_clock::now();
        feed->setReadDeadline(now + (deadline - now) / 2);
        decoder = openStreamDecoder(feed, &error);
        if (feed->readDeadlinePassed() || error == BASS_ERROR_NOTAVAIL) {
            decoder.reset();
            feed->readAsStream();
            error = 0;
        }
    }
    feed->setReadDeadline(deadline);
    if (!decoder && !error) decoder = openStreamDecoder(feed, &error);
    if (feed->readDeadlinePassed()) {
        // The opening ran out of time: what it decided on a cut-off start counts for nothing.
        feed->abort();
        return fail(BASS_ERROR_TIMEOUT);
    }
    feed->setReadDeadline(std::chrono::steady_clock::time_point::max());
    if (!decoder) {
        feed->abort();
        return fail(error ? error : BASS_ERROR_FILEFORM);
    }
    const DecoderInfo info = decoder->info();
    bool seekable = feed->another() != nullptr;
    // The network buffer option is the time decoded ahead of the reader; creation waits for
    // half of it (below).
    size_t ahead = size_t(boundedFrames(
        std::max<int64_t>(int64_t(uint64_t(info.rate) * Config::shared().netBufferMs.load() / 1000), kMinAheadFrames),
        info.channels, kMaxAheadSamples));
    auto channel = std::make_shared<FeedChannel>(feed, std::move(decoder), ahead, seekable);
    channel->describe(info, name, device);
    channel->flags = flags & (BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_STREAM_AUTOFREE | BASS_STREAM_STATUS);
    if (deadline == std::chrono::steady_clock::time_point::max())
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(prebufferMs);
    channel->prebuffer(deadline);
    DWORD handle = HandleTable::shared().add(channel);
    if (!handle) return fail(BASS_ERROR_MEM);
    attachToDevice(channel);
    return succeed(handle);
}

}  // namespace kw::audio

using namespace kw::audio;

extern "C" HSTREAM BASS_StreamCreateURL(const char* url, DWORD offset, DWORD flags, DOWNLOADPROC* proc, void* user) {
    return guarded(HSTREAM(0), [&]() -> HSTREAM {
        if (!url || !*url) return fail(BASS_ERROR_FILEOPEN);
        if (offset) return fail(BASS_ERROR_NOTAVAIL);  // ranged requests are not offered
        int device = currentInitialisedDevice();
        if (device < 0) return 0;
        // What a URL needs is loaded before the clock starts: the loading is no server's delay, and
        // a station's bytes would pile up unread meanwhile (their titles passing unreported).
        if (!net::Download::load()) return fail(BASS_ERROR_FILEOPEN);
        loadStreamDecoding();
        Config& config = Config::shared();
        // The net timeout bounds the whole creation: connecting, the head, the probing and the
        // prebuffering.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max<uint32_t>(1, config.netTimeoutMs.load()));
        net::DownloadOptions options;
        options.connectTimeoutMs = std::max<uint32_t>(1, config.netTimeoutMs.load());
        options.readTimeoutMs = config.netReadTimeoutMs.load();
        net::Download::DataProc data;
        if (proc) data = [proc, user](const void* buffer, size_t size) { proc(buffer, DWORD(size), user); };
        auto metas = std::make_shared<std::atomic<uint32_t>>(0);
        int error = 0;
        std::shared_ptr<net::Download> download = net::Download::start(
            url, options, std::move(data), flags & BASS_STREAM_STATUS, [metas] { ++*metas; }, deadline, &error, device);
        if (!download) return fail(error ? error : BASS_ERROR_FILEOPEN);
        return createFeedStream(std::make_shared<DownloadFeed>(download, metas, url, options, device), flags, url,
                                deadline, 0);
    });
}
