// Streams from URLs: a download feeds the FFmpeg decoding through a byte source; the channel
// reads decoded frames without waiting, so a server that runs dry stalls the channel (STALL
// syncs 0, then 1 once the buffer has refilled) instead of holding up its reader.
#include <chrono>
#include <thread>

#include "platform/audio/channel.h"
#include "platform/audio/config.h"
#include "platform/audio/decoder.h"
#include "platform/audio/device.h"
#include "platform/audio/errors.h"
#include "platform/audio/net/download.h"
#include "platform/audio/prefetch.h"

namespace kw::audio {

namespace {

class DownloadSource final : public ByteSource {
public:
    explicit DownloadSource(std::shared_ptr<net::Download> download) : download_(std::move(download)) {}
    size_t read(uint8_t* out, size_t size) override { return download_->read(out, size); }
    int64_t size() const override { return download_->size(); }

private:
    std::shared_ptr<net::Download> download_;
};

class UrlChannel final : public Channel {
public:
    UrlChannel(std::shared_ptr<net::Download> download, std::shared_ptr<std::atomic<uint32_t>> metas,
               std::unique_ptr<Decoder> decoder, size_t aheadFrames)
        : download_(std::move(download)), metas_(std::move(metas)), source_(std::move(decoder), aheadFrames) {}

    // The decoding thread may wait for the download: end it first.
    ~UrlChannel() override { download_->abort(); }

    const DecoderInfo& info() const { return source_.info(); }

    // Waits until the buffer holds what a refill after a stall would, so that a new stream does
    // not stall at once; bounded, as the decoder may have to wait for the server.
    void prebuffer(uint32_t timeoutMs) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!(source_.atEnd() || source_.readyFrames() >= source_.capacity() / 2) && std::chrono::steady_clock::now() < limit)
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
        size_t got = source_.readReady(out, frames);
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

    // A stream cannot go back, and going forward would wait for the server.
    bool seekSource(int64_t frame) override { return frame == position(); }

    int64_t filePosition(DWORD mode) const override {
        switch (mode) {
        case BASS_FILEPOS_CURRENT: return source_.filePosition(BASS_FILEPOS_CURRENT);
        case BASS_FILEPOS_START: return 0;
        case BASS_FILEPOS_DOWNLOAD: return download_->downloaded();
        case BASS_FILEPOS_END: return download_->size();
        default: return -1;
        }
    }

    const char* tags(DWORD type) const override {
        switch (type) {
        case BASS_TAG_HTTP: return download_->isIcy() ? nullptr : download_->headerTags();
        case BASS_TAG_ICY: return download_->isIcy() ? download_->headerTags() : nullptr;
        case BASS_TAG_META: {
            // The title of the last META sync, so that a sync reads its own.
            uint32_t fired = metasFired_.load();
            return fired ? download_->meta(fired - 1) : nullptr;
        }
        case BASS_TAG_CA_CODEC:
            return info().hasCodecTag ? reinterpret_cast<const char*>(&info().codecTag) : nullptr;
        default: return nullptr;
        }
    }

private:
    // What the download must hold again before a stalled stream resumes.
    static constexpr size_t kRefillBytes = 32768;

    // Title blocks that arrived since the last read; one META sync for each.
    void fireNewMeta() {
        uint32_t seen = metas_->load();
        while (metasFired_.load() < seen) {
            metasFired_++;
            fireSyncs(BASS_SYNC_META, 0);
        }
    }

    std::shared_ptr<net::Download> download_;
    std::shared_ptr<std::atomic<uint32_t>> metas_;
    std::atomic<uint32_t> metasFired_{0};
    Prefetcher source_;
    bool stalled_ = false, dry_ = false;
};

}  // namespace

}  // namespace kw::audio

using namespace kw::audio;

extern "C" HSTREAM BASS_StreamCreateURL(const char* url, DWORD offset, DWORD flags, DOWNLOADPROC* proc, void* user) {
    if (!url || !*url) return fail(BASS_ERROR_FILEOPEN);
    if (offset) return fail(BASS_ERROR_NOTAVAIL);  // ranged requests are not offered
    int device = currentInitialisedDevice();
    if (device < 0) return 0;
    Config& config = Config::shared();
    net::DownloadOptions options;
    options.connectTimeoutMs = std::max<uint32_t>(1, config.netTimeoutMs.load());
    options.readTimeoutMs = config.netReadTimeoutMs.load();
    net::Download::DataProc data;
    if (proc) data = [proc, user](const void* buffer, size_t size) { proc(buffer, DWORD(size), user); };
    auto metas = std::make_shared<std::atomic<uint32_t>>(0);
    int error = 0;
    std::shared_ptr<net::Download> download = net::Download::start(
        url, options, std::move(data), flags & BASS_STREAM_STATUS, [metas] { ++*metas; }, &error);
    if (!download) return fail(error ? error : BASS_ERROR_FILEOPEN);
    std::unique_ptr<Decoder> decoder = openStreamDecoder(std::make_shared<DownloadSource>(download), &error);
    if (!decoder) {
        download->abort();
        return fail(error ? error : BASS_ERROR_FILEFORM);
    }
    const DecoderInfo info = decoder->info();
    auto channel = std::make_shared<UrlChannel>(download, metas, std::move(decoder), info.rate / 2);
    channel->freq = info.rate;
    channel->chans = info.channels;
    channel->flags = flags & (BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_STREAM_AUTOFREE | BASS_STREAM_STATUS);
    channel->ctype = info.ctype;
    channel->origres = info.origres;
    channel->plugin = info.plugin;
    channel->filename = url;
    channel->device = device;
    channel->prebuffer(options.connectTimeoutMs);
    DWORD handle = HandleTable::shared().add(channel);
    if (!handle) return fail(BASS_ERROR_MEM);
    attachToDevice(channel);
    return succeed(handle);
}
