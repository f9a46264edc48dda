// Native FLAC through libFLAC's stream decoder.
//
// Samples: libFLAC hands out each frame as integers of the frame's bit depth. Scaled by
// 1/2^(bits-1) they are exactly the floats of the demuxer path, whose decoder widens them to 16
// or 32 bits and whose converter scales those by 1/2^15 or 1/2^31: the same power of two.
//
// Length: STREAMINFO's count of samples. A file that states none is counted by decoding it once
// where it can be read again; a network file that states none is refused as not available, and
// a source read once has no length. Where the data ends before the stated length, the rest is
// silence, so that the length reported holds.
//
// Damage: a frame that fails its CRC comes out as silence of its length (libFLAC zeroes it), and
// frames lost to damage are silence too, placed by the numbers of the frames around them: the
// sound after the damage keeps its place. Bytes that are no frame at all are passed over.
//
// Seeking is libFLAC's (by the seek table, else a search on the frames' own sample numbers).
// A file whose frames are not numbered from 0 (a piece cut out of a stream), or not by their
// sizes, cannot be searched that way: it is decoded from its start up to the target instead.
#include "platform/audio/decode/flac_decoder.h"

#include <FLAC/stream_decoder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/audio/decode/plugins.h"

namespace kw::audio {

namespace {

// What a local file is read ahead in: libFLAC asks for a few kilobytes at a time.
constexpr size_t kFileBuffer = 65536;
// The most of the start of a source read once that is held while telling its format (ID3v2
// tags before the sound may hold pictures); beyond that it is not taken for FLAC.
constexpr size_t kMostHeld = 4 << 20;
// ID3v2 tags passed over before the format's own bytes.
constexpr int kMostTags = 8;
// The most silence kept in memory for frames lost between two frames that one step of the
// decoder gives; a larger gap is taken for a false number.
constexpr int64_t kMostHeldGap = 1 << 18;

// A local file, read through a buffer of its own.
class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd), buffer_(kFileBuffer) {
        struct stat st {};
        size_ = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
    }
    ~FileSource() override { ::close(fd_); }

    size_t read(uint8_t* out, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (pos_ >= bufferAt_ && pos_ < bufferAt_ + int64_t(filled_)) {
                size_t from = size_t(pos_ - bufferAt_);
                size_t n = std::min(size - done, filled_ - from);
                std::memcpy(out + done, buffer_.data() + from, n);
                done += n;
                pos_ += int64_t(n);
                continue;
            }
            ssize_t got;
            do {
                got = ::pread(fd_, buffer_.data(), buffer_.size(), pos_);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) break;
            bufferAt_ = pos_;
            filled_ = size_t(got);
        }
        return done;
    }
    int64_t size() const override { return size_; }
    bool seek(int64_t pos) override {
        if (pos < 0) return false;
        pos_ = pos;
        return true;
    }
    int64_t tell() const override { return pos_; }

private:
    int fd_;
    int64_t size_ = -1;
    std::vector<uint8_t> buffer_;
    int64_t bufferAt_ = 0;
    size_t filled_ = 0;
    int64_t pos_ = 0;
};

// A source read once whose first bytes were taken to tell its format: gives them again first.
class ReplaySource final : public ByteSource {
public:
    ReplaySource(std::shared_ptr<ByteSource> rest, std::vector<uint8_t> head, size_t from)
        : rest_(std::move(rest)), head_(std::move(head)), at_(from) {}
    size_t read(uint8_t* out, size_t size) override {
        if (at_ < head_.size()) {
            size_t n = std::min(size, head_.size() - at_);
            std::memcpy(out, head_.data() + at_, n);
            at_ += n;
            if (at_ == head_.size()) {
                std::vector<uint8_t>().swap(head_);  // held no longer than needed
                at_ = 0;
            }
            return n;
        }
        return rest_->read(out, size);
    }
    int64_t size() const override { return rest_->size(); }
    bool remote() const override { return rest_->remote(); }

private:
    std::shared_ptr<ByteSource> rest_;
    std::vector<uint8_t> head_;
    size_t at_;
};

size_t readFully(ByteSource& source, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t n = source.read(out + done, size - done);
        if (!n) break;
        done += n;
    }
    return done;
}

// Where native FLAC's "fLaC" begins: at the start, or after the ID3v2 tags that some files
// begin with (the demuxers pass over them too). -1 where the bytes are not native FLAC.
// `bytesAt(pos, out, n)` reads n bytes at pos, false when there are fewer.
template <class BytesAt>
int64_t flacStart(BytesAt&& bytesAt) {
    int64_t pos = 0;
    for (int tags = 0;; tags++) {
        uint8_t h[10];
        if (!bytesAt(pos, h, 4)) return -1;
        if (!std::memcmp(h, "fLaC", 4)) return pos;
        if (tags == kMostTags || !bytesAt(pos, h, 10) || std::memcmp(h, "ID3", 3) || h[3] == 0xFF || h[4] == 0xFF ||
            ((h[6] | h[7] | h[8] | h[9]) & 0x80))
            return -1;
        const int64_t body = int64_t(h[6]) << 21 | int64_t(h[7]) << 14 | int64_t(h[8]) << 7 | int64_t(h[9]);
        pos += 10 + body + ((h[5] & 0x10) ? 10 : 0);  // a footer follows the body where flagged
    }
}

class FlacDecoder final : public Decoder {
public:
    // Decodes `input` from `start` (where "fLaC" is) on. `seekable`: it can seek (a file, or a
    // further reader of a byte source); `remote`: a network file, whose length must be stated.
    FlacDecoder(std::shared_ptr<ByteSource> input, int64_t start, bool seekable, bool remote)
        : input_(std::move(input)), start_(start), seekable_(seekable), remote_(remote) {}
    ~FlacDecoder() override {
        if (flac_) FLAC__stream_decoder_delete(flac_);
    }

    int open() {
        info_.ctype = claimFormat("flac", "flac", 0, &info_.plugin);
        if (!info_.ctype) return BASS_ERROR_FILEFORM;
        if (seekable_ && !input_->seek(start_)) return BASS_ERROR_FILEOPEN;
        flac_ = FLAC__stream_decoder_new();
        if (!flac_) return BASS_ERROR_MEM;
        if (FLAC__stream_decoder_init_stream(flac_, onRead, seekable_ ? onSeek : nullptr, onTell,
                                             seekable_ ? onLength : nullptr, onEof, onWrite, onMetadata, onError,
                                             this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return BASS_ERROR_MEM;
        if (!readMetadata()) return BASS_ERROR_FILEFORM;
        // What the file states, refused as the demuxer path refuses it.
        if (bits_ < 4 || maxBlock_ < 16) return BASS_ERROR_CODEC;
        if (rate_ == 0 || rate_ > kMaxFileRate || channels_ > kMaxFileChannels) return BASS_ERROR_FORMAT;
        info_.rate = rate_;
        info_.channels = channels_;
        info_.origres = bits_;
        FLAC__uint64 at = 0;
        dataStart_ = start_ + (FLAC__stream_decoder_get_decode_position(flac_, &at) ? int64_t(at) : 0);
        if (!seekable_) {
            // No second pass over a stream: the stated length counts only where the size is known.
            length_ = total_ > 0 && input_->size() >= 0 ? total_ : -1;
        } else if (total_ > 0) {
            length_ = total_;
        } else if (remote_) {
            return BASS_ERROR_NOTAVAIL;  // would have to wait for the whole file to count it
        } else {
            std::vector<float> scratch(size_t(4096) * channels_);
            int64_t n = 0;
            while (size_t got = read(scratch.data(), 4096)) n += int64_t(got);
            if (!rewind()) return BASS_ERROR_FILEFORM;
            length_ = n;
        }
        // The first frame, as the demuxers read some sound before they answer: an opening waits
        // for sound, not only for the headers (a server that falls silent after them times out).
        if (!ended_) decodeFrame();
        return 0;
    }

    int64_t length() const override { return length_; }

    size_t read(float* out, size_t frames) override {
        if (length_ >= 0)
            frames = size_t(std::min<int64_t>(int64_t(frames), std::max<int64_t>(0, length_ - position_)));
        const size_t ch = channels_;
        size_t done = 0;
        while (done < frames) {
            if (silence_ > 0) {
                size_t n = size_t(std::min<int64_t>(int64_t(frames - done), silence_));
                std::fill(out + done * ch, out + (done + n) * ch, 0.0f);
                silence_ -= int64_t(n);
                done += n;
                continue;
            }
            if (pendingOffset_ < pendingFrames_) {
                size_t n = std::min(frames - done, pendingFrames_ - pendingOffset_);
                std::memcpy(out + done * ch, pending_.data() + pendingOffset_ * ch, n * ch * sizeof(float));
                pendingOffset_ += n;
                done += n;
                continue;
            }
            if (ended_) {
                // A stream of unknown length ends where its data does; so does a network file
                // whose transfer broke off. A file keeps the length it stated.
                if (length_ < 0 || remote_) break;
                std::fill(out + done * ch, out + frames * ch, 0.0f);
                done = frames;
                break;
            }
            // A frame that fits goes straight to the caller.
            direct_ = out + done * ch;
            directRoom_ = frames - done;
            decodeFrame();
            direct_ = nullptr;
            done += directFrames_;
            directFrames_ = 0;
        }
        position_ += int64_t(done);
        return done;
    }

    bool seek(int64_t frame) override {
        if (frame < 0 || (length_ >= 0 && frame > length_)) return false;
        if (frame == position_) return true;
        if (!seekable_) return frame > position_ && skip(frame - position_);  // forward only
        if (frame > position_ && frame - position_ <= int64_t(rate_) / 2) return skip(frame - position_);
        while (framesSeen_ < 2 && !ended_) decodeFrame();  // tells whether the frames' numbers hold
        pendingFrames_ = pendingOffset_ = 0;
        silence_ = 0;
        ended_ = false;
        if (frame == length_) {
            position_ = frame;  // nothing more to read; any seek from here goes back by search
            return true;
        }
        if (numbered_) {
            next_ = frame;
            if (FLAC__stream_decoder_seek_absolute(flac_, FLAC__uint64(frame))) {
                position_ = frame;
                noteState();
                return true;
            }
            pendingFrames_ = pendingOffset_ = 0;  // what a failed search decoded on its way
            silence_ = 0;
        }
        return rewind() && skip(frame);
    }

    int64_t filePosition(DWORD mode) const override {
        if (!seekable_)
            return mode == BASS_FILEPOS_CURRENT ? start_ + consumed_ : mode == BASS_FILEPOS_START ? 0 : input_->size();
        switch (mode) {
        // Where the next frame to decode begins.
        case BASS_FILEPOS_CURRENT: {
            FLAC__uint64 at = 0;
            if (!FLAC__stream_decoder_get_decode_position(flac_, &at)) at = FLAC__uint64(consumed_);
            return std::max<int64_t>(0, start_ + int64_t(at) - dataStart_);
        }
        case BASS_FILEPOS_DOWNLOAD:
        case BASS_FILEPOS_END: return input_->size();
        case BASS_FILEPOS_START: return dataStart_;
        default: return -1;
        }
    }

private:
    bool readMetadata() {
        if (!FLAC__stream_decoder_process_until_end_of_metadata(flac_) || !haveInfo_) return false;
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(flac_);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) ended_ = true;  // no frames at all
        return state == FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC || state == FLAC__STREAM_DECODER_READ_FRAME ||
               state == FLAC__STREAM_DECODER_END_OF_STREAM;
    }

    // Back to the first frame, the way a failed search recovers too.
    bool rewind() {
        pendingFrames_ = pendingOffset_ = 0;
        silence_ = 0;
        position_ = next_ = 0;
        ended_ = false;
        return FLAC__stream_decoder_reset(flac_) && readMetadata();
    }

    bool skip(int64_t frames) {
        float scratch[2048];
        const size_t per = std::max<size_t>(1, 2048 / channels_);
        while (frames > 0) {
            // Silence is passed over by counting: a gap, or all that follows the end of the data
            // of a file that states more.
            if (silence_ > 0 || (ended_ && pendingOffset_ == pendingFrames_ && length_ >= 0 && !remote_)) {
                const int64_t n = silence_ > 0 ? std::min(frames, silence_) : frames;
                if (length_ >= 0 && position_ + n > length_) return false;
                silence_ = std::max<int64_t>(0, silence_ - n);
                position_ += n;
                frames -= n;
                continue;
            }
            size_t n = size_t(std::min<int64_t>(frames, int64_t(per)));
            if (read(scratch, n) != n) return false;
            frames -= int64_t(n);
        }
        return true;
    }

    void decodeFrame() {
        if (!FLAC__stream_decoder_process_single(flac_)) {
            ended_ = true;
            return;
        }
        noteState();
    }

    void noteState() {
        if (FLAC__stream_decoder_get_state(flac_) >= FLAC__STREAM_DECODER_END_OF_STREAM) ended_ = true;
    }

    // One decoded frame: to the caller where it fits, else kept for the next reads (after any
    // kept already: one step of libFLAC may give several frames after it lost sync). Frames
    // numbered from 0 on (the second one numbered by the first one's size: a stated block size
    // that is not the frames' own numbers them wrongly) are placed by their numbers: frames lost to damage leave
    // silence in their place (so that what follows keeps its position), and a frame given already is not given twice. A
    // number beyond the length is no frame's: that frame is taken as the next.
    void take(const FLAC__Frame* frame, const FLAC__int32* const buffer[]) {
        countPacketsDemuxed(1);
        int64_t first = int64_t(frame->header.number.sample_number);
        if (framesSeen_ == 0) {
            firstBlock_ = first == 0 ? int64_t(frame->header.blocksize) : -1;
        } else if (framesSeen_ == 1) {
            numbered_ = first == firstBlock_;
        }
        framesSeen_ = std::min(framesSeen_ + 1, 2);
        if (pendingOffset_ == pendingFrames_) pendingOffset_ = pendingFrames_ = 0;
        const bool firstOfStep = directFrames_ == 0 && pendingFrames_ == 0 && silence_ == 0;
        if (!numbered_ || length_ < 0 || first > length_ || (!firstOfStep && first - next_ > kMostHeldGap))
            first = next_;
        size_t n = frame->header.blocksize;
        size_t given = 0;  // of this frame's samples, those before next_
        const uint32_t ch = channels_;
        if (first > next_ && firstOfStep) {
            silence_ = first - next_;
        } else if (first > next_) {
            const size_t gap = size_t(first - next_);
            float* zeros = hold(gap);
            std::fill(zeros, zeros + gap * ch, 0.0f);
        } else if (first < next_) {
            given = size_t(std::min<int64_t>(int64_t(n), next_ - first));
        }
        next_ = std::max(next_, first + int64_t(n));
        n -= given;
        if (n == 0) return;
        float* dest;
        if (firstOfStep && silence_ == 0 && direct_ && n <= directRoom_) {
            dest = direct_;
            directFrames_ = n;
        } else {
            dest = hold(n);
        }
        const uint32_t bits = frame->header.bits_per_sample;
        if (frame->header.channels != ch || bits < 4 || bits > 32) {
            std::fill(dest, dest + n * ch, 0.0f);  // a frame that does not fit the stream: silence in its place
            return;
        }
        const float scale = 1.0f / float(uint64_t(1) << (bits - 1));
        if (ch == 2) {
            const FLAC__int32* left = buffer[0] + given;
            const FLAC__int32* right = buffer[1] + given;
            for (size_t i = 0; i < n; i++) {
                dest[2 * i] = float(left[i]) * scale;
                dest[2 * i + 1] = float(right[i]) * scale;
            }
            return;
        }
        for (uint32_t c = 0; c < ch; c++) {
            const FLAC__int32* in = buffer[c] + given;
            float* o = dest + c;
            for (size_t i = 0; i < n; i++) o[i * ch] = float(in[i]) * scale;
        }
    }

    // Room for `frames` more frames at the end of what is kept.
    float* hold(size_t frames) {
        const size_t ch = channels_;
        if (pending_.size() < (pendingFrames_ + frames) * ch) pending_.resize((pendingFrames_ + frames) * ch);
        float* at = pending_.data() + pendingFrames_ * ch;
        pendingFrames_ += frames;
        return at;
    }

    static FLAC__StreamDecoderReadStatus onRead(const FLAC__StreamDecoder*, FLAC__byte out[], size_t* bytes,
                                                void* self) {
        auto* d = static_cast<FlacDecoder*>(self);
        const size_t n = *bytes ? d->input_->read(out, *bytes) : 0;
        *bytes = n;
        d->consumed_ += int64_t(n);
        if (n) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        d->atEnd_ = true;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    static FLAC__StreamDecoderSeekStatus onSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self) {
        auto* d = static_cast<FlacDecoder*>(self);
        if (!d->input_->seek(d->start_ + int64_t(offset))) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        d->consumed_ = int64_t(offset);
        d->atEnd_ = false;
        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamDecoderTellStatus onTell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self) {
        *offset = FLAC__uint64(static_cast<FlacDecoder*>(self)->consumed_);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderLengthStatus onLength(const FLAC__StreamDecoder*, FLAC__uint64* length, void* self) {
        auto* d = static_cast<FlacDecoder*>(self);
        const int64_t size = d->input_->size();
        if (size < d->start_) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
        *length = FLAC__uint64(size - d->start_);
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    static FLAC__bool onEof(const FLAC__StreamDecoder*, void* self) { return static_cast<FlacDecoder*>(self)->atEnd_; }
    static FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* self) {
        static_cast<FlacDecoder*>(self)->take(frame, buffer);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* self) {
        if (block->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        auto* d = static_cast<FlacDecoder*>(self);
        const FLAC__StreamMetadata_StreamInfo& si = block->data.stream_info;
        d->haveInfo_ = true;
        d->rate_ = si.sample_rate;
        d->channels_ = si.channels;
        d->bits_ = si.bits_per_sample;
        d->maxBlock_ = si.max_blocksize;
        d->total_ = int64_t(si.total_samples);
    }
    static void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {
        // Lost sync and damaged frames: libFLAC goes on with the next frame it finds.
    }

    std::shared_ptr<ByteSource> input_;
    const int64_t start_;  // where "fLaC" is in the input
    const bool seekable_, remote_;
    FLAC__StreamDecoder* flac_ = nullptr;
    int64_t consumed_ = 0;  // bytes handed to libFLAC, from start_
    bool atEnd_ = false;
    bool haveInfo_ = false;
    uint32_t rate_ = 0, channels_ = 0, bits_ = 0, maxBlock_ = 0;
    int64_t total_ = 0;
    int64_t length_ = -1;
    int64_t position_ = 0;
    int64_t next_ = 0;       // the number of the sample the next frame should begin with
    int64_t silence_ = 0;    // frames of silence owed before what is pending
    int64_t dataStart_ = 0;  // the first frame's offset in the input
    bool ended_ = false;
    int framesSeen_ = 0;      // from the start, up to 2
    int64_t firstBlock_ = 0;  // the first frame's size where it is numbered 0, else -1
    bool numbered_ = false;   // the frames' numbers place them
    std::vector<float> pending_;
    size_t pendingFrames_ = 0, pendingOffset_ = 0;
    float* direct_ = nullptr;
    size_t directRoom_ = 0, directFrames_ = 0;
};

std::unique_ptr<Decoder> finishOpening(std::unique_ptr<FlacDecoder> decoder, int* error) {
    if (int err = decoder->open()) {
        *error = err;
        return nullptr;
    }
    return decoder;
}

}  // namespace

std::unique_ptr<Decoder> openFlacFileDecoder(const std::string& path, int* error) {
    *error = 0;
    int fd = openRegularFile(path);
    if (fd < 0) {
        *error = BASS_ERROR_FILEOPEN;
        return nullptr;
    }
    auto file = std::make_shared<FileSource>(fd);
    const int64_t start = flacStart(
        [&](int64_t pos, uint8_t* out, size_t n) { return file->seek(pos) && readFully(*file, out, n) == n; });
    if (start < 0) return nullptr;
    return finishOpening(std::make_unique<FlacDecoder>(std::move(file), start, true, false), error);
}

std::unique_ptr<Decoder> openFlacStreamDecoder(std::shared_ptr<ByteSource>* source, int* error) {
    *error = 0;
    if (std::shared_ptr<ByteSource> probe = (*source)->another()) {
        const int64_t start = flacStart(
            [&](int64_t pos, uint8_t* out, size_t n) { return probe->seek(pos) && readFully(*probe, out, n) == n; });
        probe.reset();
        if (start < 0) return nullptr;
        std::shared_ptr<ByteSource> cursor = (*source)->another();
        if (!cursor) {
            *error = BASS_ERROR_FILEOPEN;
            return nullptr;
        }
        const bool remote = (*source)->remote();
        return finishOpening(std::make_unique<FlacDecoder>(std::move(cursor), start, true, remote), error);
    }
    // Read once: what is looked at is held, and handed on to whichever decoder reads it.
    std::vector<uint8_t> head;
    const int64_t start = flacStart([&](int64_t pos, uint8_t* out, size_t n) {
        if (pos < 0 || size_t(pos) + n > kMostHeld) return false;
        const size_t need = size_t(pos) + n;
        if (head.size() < need) {
            const size_t had = head.size();
            head.resize(need);
            head.resize(had + readFully(**source, head.data() + had, need - had));
        }
        if (head.size() < need) return false;
        std::memcpy(out, head.data() + pos, n);
        return true;
    });
    if (start < 0) {
        *source = std::make_shared<ReplaySource>(*source, std::move(head), 0);
        return nullptr;
    }
    auto rest = std::make_shared<ReplaySource>(*source, std::move(head), size_t(start));
    auto decoder = std::make_unique<FlacDecoder>(std::move(rest), start, false, false);
    return finishOpening(std::move(decoder), error);
}

}  // namespace kw::audio
