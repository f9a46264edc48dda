// Files decoded with libavformat/libavcodec, converted to interleaved float with libswresample.
//
// Exactness: the demuxers mark encoder delay and padding (LAME/Xing info, MPEG-4 edit lists,
// Opus pre-skip, Ogg end granules) as samples to skip, and the decoders drop them, so what we
// hand out is the trimmed signal. The length comes from a scan of every packet at open (packet
// durations less their skip marks, or a decode where those are missing or coarse), never from a
// bitrate estimate. The same scan gives an index from each packet's file offset to the number of
// its first kept sample, which anchors the decode after a keyframe seek exactly; we then decode
// and discard up to the requested sample. Ogg needs no scan: its pages carry exact granule
// positions, from which the demuxer times the packets exactly once a seek has passed the page
// it landed on.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/audio/decode/decoder_modules.h"
#include "platform/audio/decode/ffmpeg_decoder.h"
#include "platform/audio/decode/ffmpeg_holders.h"
#include "platform/audio/decode/game_music_check.h"
#include "platform/audio/decode/mp3_tag.h"
#include "platform/audio/decode/plugins/plugin.h"
#include "platform/audio/decode/scan_cache.h"

namespace kw::audio {

namespace {

// Adds a packet at `pos` starting at `firstSample` to an index in file order.
void addToIndex(std::vector<IndexEntry>& index, int64_t pos, int64_t firstSample) {
    if (pos < 0) return;
    if (index.empty() || pos > index.back().pos)
        index.push_back({pos, firstSample});
    else if (pos == index.back().pos)
        index.back().shared = true;
}

// Frames a decode after a keyframe seek runs before the target, so that decoders with state
// that spans packets (bit reservoirs, overlapped transforms) have settled.
constexpr int64_t kPrerollSeconds10 = 3;  // tenths of a second
// Codecs whose packets decode without anything of the packets before them (lossless block
// coders and plain PCM): a seek decodes from the packet that holds the target, with no preroll.
bool decodesPacketsAlone(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_TTA:
    case AV_CODEC_ID_APE:
    case AV_CODEC_ID_WAVPACK: return true;
    default: return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;  // the PCM family
    }
}
// How far before that a seek by timestamp aims, to pass over the page it lands on (Ogg pages
// hold up to about a second of sound at common rates).
constexpr int64_t kPageLookbackSeconds = 2;
// What a stream opened from its start may read before its first sound.
constexpr int kStreamProbeBytes = 65536;
// The game-music demuxer reads a file whole; no real one comes near this.
constexpr int64_t kMaxGameMusicBytes = 64 << 20;
// What is played of game music whose file does not say (its loop plays for ever), as players
// do; and the most of any, whatever a file's tags state.
constexpr int64_t kGameMusicSeconds = 150;
constexpr int64_t kMostGameMusicSeconds = 3600;

// Packets this module's decoding demuxers have read (decoder.h: packetsDemuxed).
std::atomic<uint64_t> g_packetsDemuxed{0};
// The formats the library and its loaded plug-ins claim; set once, when the library loads us.
const FormatClaims* g_claims = nullptr;

// Whether any demuxer name in FFmpeg's comma-separated list is that of a format the library
// or a loaded plug-in decodes.
bool containerAllowed(const char* names) {
    std::string list(names);
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!name.empty() && g_claims->containerClaimed(name.c_str())) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

uint32_t fourcc(const char* s) {
    return uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | uint32_t(s[3]);
}

// The four-character audio type of the codec tag, as the Apple containers name their codecs.
uint32_t audioType(const char* codec) {
    static const struct {
        const char* codec;
        const char* type;
    } kTypes[] = {{"alac", "alac"},     {"aac", "aac "},       {"mp3", ".mp3"},
                  {"pcm_alaw", "alaw"}, {"pcm_mulaw", "ulaw"}, {"adpcm_ima_qt", "ima4"},
                  {"opus", "opus"},     {"flac", "flac"},      {"ac3", "ac-3"}};
    for (const auto& t : kTypes)
        if (!std::strcmp(codec, t.codec)) return fourcc(t.type);
    return std::strncmp(codec, "pcm_", 4) == 0 ? fourcc("lpcm") : 0;
}

class FfmpegDecoder final : public Decoder {
public:
    ~FfmpegDecoder() override {
        if (fd_ >= 0) ::close(fd_);
    }

    int open(const std::string& path, std::shared_ptr<ByteSource> source = nullptr) {
        static const bool quiet = [] {
            av_log_set_level(AV_LOG_FATAL);
            return true;
        }();
        (void)quiet;
        path_ = path;
        source_ = std::move(source);
        if (source_) {
            seekable_ = source_->another() != nullptr;
            remote_ = seekable_ && source_->remote();
        } else {
            // The file is opened once, here; the demuxers open what this descriptor holds, so a
            // pipe swapped in under the name meanwhile is never reached.
            fd_ = openRegularFile(path);
            if (fd_ < 0) return BASS_ERROR_FILEOPEN;
            openPath_ = "/proc/self/fd/" + std::to_string(fd_);
            if (::access(openPath_.c_str(), R_OK) != 0) openPath_ = path;
        }
        if (int err = openContexts()) return err;
        AVStream* st = fmt_->streams[stream_];
        const char* container = fmt_->iformat->name;
        const char* codecName = avcodec_get_name(st->codecpar->codec_id);
        info_.ctype = g_claims->claimFormat(container, codecName, st->codecpar->codec_tag, &info_.plugin);
        if (!info_.ctype) return BASS_ERROR_FILEFORM;
        // A header may state any rate and channel count; buffers are sized by them, so only what
        // real files use is taken.
        if (codec_->sample_rate <= 0 || codec_->sample_rate > int(kMaxFileRate) || codec_->ch_layout.nb_channels <= 0 ||
            codec_->ch_layout.nb_channels > int(kMaxFileChannels))
            return BASS_ERROR_FORMAT;
        info_.rate = uint32_t(codec_->sample_rate);
        info_.channels = uint32_t(codec_->ch_layout.nb_channels);
        const AVCodecDescriptor* desc = avcodec_descriptor_get(st->codecpar->codec_id);
        bool lossless = desc && (desc->props & AV_CODEC_PROP_LOSSLESS) && !(desc->props & AV_CODEC_PROP_LOSSY);
        selfContained_ = decodesPacketsAlone(st->codecpar->codec_id);
        if (lossless) {
            int bits = st->codecpar->bits_per_raw_sample ? st->codecpar->bits_per_raw_sample
                                                         : st->codecpar->bits_per_coded_sample;
            info_.origres = DWORD(std::max(bits, 0));
        }
        if (info_.ctype == BASS_CTYPE_STREAM_MP4 || info_.ctype == BASS_CTYPE_STREAM_ALAC ||
            info_.ctype == BASS_CTYPE_STREAM_CA) {
            info_.codecName = desc && desc->long_name ? desc->long_name : codecName;
            info_.hasCodecTag = true;
            info_.codecTag.ftype = fourcc(info_.ctype == BASS_CTYPE_STREAM_CA ? "caff" : "m4af");
            info_.codecTag.atype = audioType(codecName);
            info_.codecTag.name = info_.codecName.c_str();
        }
        // Where each container keeps its exact length and timestamps.
        if (plugin::nameMatches("libgme", container)) {
            // The emulator plays a loop for ever, and the demuxer states no length for it: what
            // is counted (by decoding) is at most what a player plays, the file's own count
            // where it has one, else a fixed time. A seek costs the decoding up to its target.
            gameMusic_ = true;
            int64_t played = gamePlayed44k_ == 0  ? kMostGameMusicSeconds * int64_t(info_.rate)
                             : gamePlayed44k_ > 0 ? av_rescale(gamePlayed44k_, info_.rate, 44100)
                             : st->duration > 0
                                 ? av_rescale_q(st->duration, st->time_base, AVRational{1, int(info_.rate)})
                                 : kGameMusicSeconds * int64_t(info_.rate);
            gameCap_ = std::clamp<int64_t>(played, 0, kMostGameMusicSeconds * int64_t(info_.rate));
        }
        if (source_ && !seekable_) {
            // No second pass over a stream: only a length the container states exactly counts.
            dataStart_ = 0;
            if (source_->size() >= 0 && st->duration > 0 &&
                fmt_->duration_estimation_method == AVFMT_DURATION_FROM_STREAM &&
                !plugin::nameMatches("ogg", container) && !plugin::nameMatches("mp3", container))
                length_ = av_rescale_q(st->duration, st->time_base, AVRational{1, int(info_.rate)});
        } else if (remote_ && !plugin::nameMatches("ogg", container)) {
            // A network file: the length its container states (a scan of every packet would
            // wait for all of them to arrive). The index that places seeks grows as the file is
            // decoded, from its start.
            length_ = statedLength(container);
            if (length_ < 0) return BASS_ERROR_NOTAVAIL;
            dataStart_ = -1;
            indexing_ = true;
            decodedTotal_ = 0;
        } else if (plugin::nameMatches("ogg", container)) {
            // Ogg pages carry exact granule positions: the length is the last one (less the
            // Opus pre-skip). Packet offsets are those of whole pages, so a seek is anchored on
            // timestamps instead, counted from that of the first frame (decoded here, and
            // handed out by the first read).
            if (st->duration <= 0) return BASS_ERROR_FILEFORM;
            length_ = av_rescale_q(st->duration, st->time_base, AVRational{1, int(info_.rate)}) -
                      st->codecpar->initial_padding;
            anchorByTime_ = true;
            if (!decodeNext()) return BASS_ERROR_FILEFORM;
        } else {
            // Packet durations count samples only where a tick of the time base is no longer than
            // a sample (a millisecond base, as game music and Matroska use, rounds them).
            bool coarse = int64_t(st->time_base.num) * info_.rate > int64_t(st->time_base.den);
            bool mpc = plugin::nameMatches("mpc8", container) || plugin::nameMatches("mpc", container);
            if (std::shared_ptr<const ScanResult> kept = source_ ? nullptr : findScan(fd_, stream_, info_.rate)) {
                length_ = kept->length;
                dataStart_ = kept->dataStart;
                index_ = kept->index;
                return 0;
            }
            const FileState before = source_ ? FileState{} : fileState(fd_);
            if (int err = prescan(mpc || coarse)) return err;
            if (!source_) keepScan(fd_, before, stream_, info_.rate, {length_, dataStart_, index_});
        }
        return 0;
    }

    int64_t length() const override { return length_; }

    size_t read(float* out, size_t frames) override {
        size_t done = 0;
        if (length_ >= 0)
            frames = size_t(std::min<int64_t>(int64_t(frames), std::max<int64_t>(0, length_ - position_)));
        while (done < frames) {
            if (pendingOffset_ < pendingFrames_) {
                done += takePending(out + done * info_.channels, frames - done);
                continue;
            }
            // A decoded frame that fits goes straight to the caller, not through `pending_`.
            direct_ = out + done * info_.channels;
            directRoom_ = frames - done;
            const bool more = decodeNext();
            direct_ = nullptr;
            done += directFrames_;
            directFrames_ = 0;
            if (!more) {
                // A stream of unknown length ends where the data does; so does a network file
                // whose transfer broke off.
                if (length_ < 0 || remote_) break;
                // The decoder gave less than the scan counted (a damaged frame): keep the length
                // we reported by filling with silence.
                std::fill(out + done * info_.channels, out + frames * info_.channels, 0.0f);
                done = frames;
            }
        }
        position_ += int64_t(done);
        return done;
    }

    bool seek(int64_t frame) override {
        if (frame < 0 || (length_ >= 0 && frame > length_)) return false;
        if (frame == position_) return true;
        if (source_ && !seekable_) return frame > position_ && skip(frame - position_);  // forward only
        if (frame > position_ && (gameMusic_ || frame - position_ <= int64_t(info_.rate) / 2))
            return skip(frame - position_);
        int64_t preroll = selfContained_ ? 0 : int64_t(info_.rate) * kPrerollSeconds10 / 10;
        // Anchoring on timestamps passes over the landing page: start further back.
        int64_t back = preroll + (anchorByTime_ ? kPageLookbackSeconds * int64_t(info_.rate) : 0);
        if (frame > preroll && (!index_.empty() || anchorByTime_ || (remote_ && selfContained_))) {
            int64_t from = std::max<int64_t>(0, frame - back);
            // Some demuxers land a packet after the point asked for: aim earlier and try again.
            for (int attempt = 0; attempt < 3; attempt++) {
                int64_t aimed = from;
                int r = seekNear(from, frame, &aimed);
                if (r > 0) return skip(frame - position_);
                if (r == 0 || aimed <= 0) break;
                from = anchorByTime_ ? std::max<int64_t>(0, aimed - back) : aimed - 1;
            }
        }
        if (!restart()) return false;
        return skip(frame);
    }

    int64_t filePosition(DWORD mode) const override {
        if (!fmt_ || !fmt_->pb) return -1;
        // The size only when asked for: a file's is a system call, and the decoding thread asks
        // for the current position after every chunk.
        auto size = [&] { return source_ ? source_->size() : avio_size(fmt_->pb); };
        if (source_ && !seekable_)
            return mode == BASS_FILEPOS_CURRENT ? avio_tell(fmt_->pb) : mode == BASS_FILEPOS_START ? 0 : size();
        switch (mode) {
        // Where the next packet to decode begins (the demuxer may have read further ahead).
        case BASS_FILEPOS_CURRENT:
            return std::max<int64_t>(0,
                                     (readTo_ >= 0 ? readTo_ : avio_tell(fmt_->pb)) - std::max<int64_t>(0, dataStart_));
        case BASS_FILEPOS_DOWNLOAD:
        case BASS_FILEPOS_END: return size();
        case BASS_FILEPOS_START: return std::max<int64_t>(0, dataStart_);
        default: return -1;
        }
    }

private:
    static int readSource(void* opaque, uint8_t* buf, int size) {
        size_t n = static_cast<ByteSource*>(opaque)->read(buf, size_t(size));
        return n ? int(n) : AVERROR_EOF;
    }

    static int64_t seekSource(void* opaque, int64_t offset, int whence) {
        auto* src = static_cast<ByteSource*>(opaque);
        if (whence & AVSEEK_SIZE) return src->size() >= 0 ? src->size() : AVERROR(ENOSYS);
        whence &= ~AVSEEK_FORCE;
        int64_t target = whence == SEEK_SET                       ? offset
                         : whence == SEEK_CUR                     ? src->tell() + offset
                         : whence == SEEK_END && src->size() >= 0 ? src->size() + offset
                                                                  : -1;
        return target >= 0 && src->seek(target) ? target : AVERROR(EINVAL);
    }

    // A demuxer on the file, or on a reader of the byte source (a new one each time where the
    // source offers them). Only the demuxers of formats that the library or a loaded plug-in
    // decodes are tried: the bytes are probed first, and a file of any other kind never reaches
    // its demuxer (some wrap libraries that abort on malformed input).
    int openInput(ffmpeg::FormatContext& fmt, ffmpeg::CustomIo& avio, std::shared_ptr<ByteSource>& cursor) {
        AVIOContext* probe = nullptr;
        ffmpeg::OpenedIo opened;
        if (source_) {
            cursor = seekable_ ? source_->another() : source_;
            if (!cursor) return AVERROR(ENOMEM);
            constexpr int kIoBuffer = 32768;
            auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
            if (buf)
                avio.reset(avio_alloc_context(buf, kIoBuffer, 0, cursor.get(), readSource, nullptr,
                                              seekable_ ? seekSource : nullptr));
            if (!avio) {
                av_free(buf);
                return AVERROR(ENOMEM);
            }
            probe = avio.get();
        } else {
            AVDictionary* options = nullptr;
            av_dict_set(&options, "protocol_whitelist", "file", 0);
            int r = ffmpeg::throughAddress(opened, [&](AVIOContext** io) {
                return avio_open2(io, openPath_.c_str(), AVIO_FLAG_READ, nullptr, &options);
            });
            av_dict_free(&options);
            if (r < 0) return r;
            probe = opened.get();
        }
        const AVInputFormat* format = nullptr;
        int r = av_probe_input_buffer2(probe, &format, source_ ? "" : path_.c_str(), nullptr, 0, 0);
        if (r >= 0 && (!format || !containerAllowed(format->name))) r = AVERROR_INVALIDDATA;
        if (r >= 0 && !std::strcmp(format->name, "libgme") && !gameMusicLooksSound(probe)) r = AVERROR_INVALIDDATA;
        opened.reset();
        if (r < 0) return r;
        fmt.reset(avformat_alloc_context());
        if (!fmt) return AVERROR(ENOMEM);
        fmt->protocol_whitelist = av_strdup("file");
        fmt->format_whitelist = av_strdup(format->name);
        if (source_) {
            fmt->pb = avio.get();
            fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
            if (!seekable_ || remote_) {
                // Opening must not read far ahead: what it reads would arrive only with the first
                // seconds of a slow stream.
                fmt->probesize = kStreamProbeBytes;
                fmt->max_analyze_duration = AV_TIME_BASE / 4;
            }
        }
        // The FLAC demuxer hands its parser 1 KiB at a time unless told otherwise; in larger
        // pieces the same packets come out at a third less cost. Not for a stream read once,
        // whose reads wait for the whole piece.
        AVDictionary* demuxerOptions = nullptr;
        if ((!source_ || seekable_) && !std::strcmp(format->name, "flac"))
            av_dict_set(&demuxerOptions, "raw_packet_size", "32768", 0);
        // A demuxer that fails to open is freed by FFmpeg, which leaves null in its place.
        r = ffmpeg::throughAddress(fmt, [&](AVFormatContext** f) {
            return avformat_open_input(f, source_ ? nullptr : openPath_.c_str(), format, &demuxerOptions);
        });
        av_dict_free(&demuxerOptions);
        return r;
    }

    // The game-music demuxer hands the whole file to its emulator, which asserts on clocks,
    // rates and offsets that no real file has: such a file is refused before it gets there.
    // What a player plays of the file is counted on the way (-1 where the file does not tell).
    bool gameMusicLooksSound(AVIOContext* pb) {
        int64_t size = avio_size(pb);
        if (size <= 0 || size > kMaxGameMusicBytes) return false;
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (avio_seek(pb, 0, SEEK_SET) < 0) return false;
        int got = avio_read(pb, bytes.data(), int(size));
        bool sound = got == int(size) && gameMusicIsSound(bytes.data(), bytes.size());
        if (sound) gamePlayed44k_ = gameMusicPlayedSamples(bytes.data(), bytes.size());
        avio_seek(pb, 0, SEEK_SET);
        return sound;
    }

    int openContexts() {
        if (source_ && !seekable_ && opened_) return BASS_ERROR_NOTAVAIL;  // a stream opens once
        opened_ = true;
        int r = openInput(fmt_, avio_, cursor_);
        if (r < 0)
            return r == AVERROR(ENOENT) || r == AVERROR(EACCES) || r == AVERROR(EISDIR) ? BASS_ERROR_FILEOPEN
                                                                                        : BASS_ERROR_FILEFORM;
        if (avformat_find_stream_info(fmt_.get(), nullptr) < 0) return BASS_ERROR_FILEFORM;
        stream_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream_ < 0) return BASS_ERROR_FILEFORM;
        for (unsigned i = 0; i < fmt_->nb_streams; i++)
            fmt_->streams[i]->discard = int(i) == stream_ ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        AVStream* st = fmt_->streams[stream_];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) return BASS_ERROR_CODEC;
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_ || avcodec_parameters_to_context(codec_.get(), st->codecpar) < 0) return BASS_ERROR_MEM;
        codec_->pkt_timebase = st->time_base;
        codec_->thread_count = 1;
        if (avcodec_open2(codec_.get(), codec, nullptr) < 0) return BASS_ERROR_CODEC;
        if (!pkt_) pkt_.reset(av_packet_alloc());
        if (!frame_) frame_.reset(av_frame_alloc());
        if (!pkt_ || !frame_) return BASS_ERROR_MEM;
        eof_ = false;
        readTo_ = -1;
        return 0;
    }

    // The decoder, then the demuxer, then the reader it read through.
    void closeContexts() {
        codec_.reset();
        fmt_.reset();
        avio_.reset();
        cursor_.reset();
    }

    // The length the container states in its headers (a FLAC or WAV header, an MP3 frame count
    // less the encoder delay and padding that decoding drops), or that follows from the size of
    // an MP3 at its constant bit rate; -1 where it states none.
    int64_t statedLength(const char* container) const {
        const AVStream* st = fmt_->streams[stream_];
        const AVRational sample{1, int(info_.rate)};
        const bool mp3 = plugin::nameMatches("mp3", container);
        if (fmt_->duration_estimation_method == AVFMT_DURATION_FROM_STREAM && st->duration > 0) {
            const int64_t frames = av_rescale_q(st->duration, st->time_base, sample);
            std::shared_ptr<ByteSource> head = mp3 ? source_->another() : nullptr;
            const int64_t trim = head ? mp3EncoderTrim(*head) : -1;
            return trim > 0 && trim < frames ? frames - trim : frames;
        }
        if (fmt_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE && fmt_->duration > 0 && mp3)
            return av_rescale_q(fmt_->duration, AVRational{1, AV_TIME_BASE}, sample);
        return -1;
    }

    // Counts the kept samples of every packet with a second demuxer on the same file, so the
    // decoding one stays at the start.
    int prescan(bool byDecoding) {
        // Declared in this order so that the demuxer goes before the reader under it.
        std::shared_ptr<ByteSource> scanCursor;
        ffmpeg::CustomIo scanIo;
        ffmpeg::FormatContext scan;
        if (openInput(scan, scanIo, scanCursor) < 0) return BASS_ERROR_FILEOPEN;
        AVStream* st = scan->streams[stream_];
        for (unsigned i = 0; i < scan->nb_streams; i++)
            scan->streams[i]->discard = int(i) == stream_ ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        ffmpeg::Packet owned(av_packet_alloc());
        if (!owned) return BASS_ERROR_MEM;
        AVPacket* pkt = owned.get();
        int64_t total = 0;
        bool exact = !byDecoding;
        dataStart_ = -1;
        while (exact && av_read_frame(scan.get(), pkt) >= 0) {
            if (pkt->stream_index == stream_) {
                if (dataStart_ < 0 && pkt->pos >= 0) dataStart_ = pkt->pos;
                if (pkt->duration <= 0) exact = false;
                int64_t n = av_rescale_q(pkt->duration, st->time_base, AVRational{1, int(info_.rate)});
                size_t size = 0;
                if (const uint8_t* skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
                    skip && size >= 8) {
                    uint32_t front, back;
                    std::memcpy(&front, skip, 4);  // little-endian on every target we build for
                    std::memcpy(&back, skip + 4, 4);
                    n -= int64_t(front) + int64_t(back);
                }
                if (pkt->flags & AV_PKT_FLAG_DISCARD) n = 0;
                n = std::max<int64_t>(0, n);
                addToIndex(index_, pkt->pos, total);
                total += n;
            }
            av_packet_unref(pkt);
        }
        // The second demuxer goes before the first decodes on.
        owned.reset();
        scan.reset();
        scanIo.reset();
        if (dataStart_ < 0) dataStart_ = 0;
        if (exact) {
            length_ = total;
        } else {
            // Packets without exact durations: count by decoding once, indexing each packet's
            // first frame on the way.
            index_.clear();
            indexing_ = true;
            decodedTotal_ = 0;
            int64_t n = 0;
            std::vector<float> buf(4096 * info_.channels);
            const int64_t most = gameMusic_ ? gameCap_ : std::numeric_limits<int64_t>::max();
            while (n < most) {
                size_t got = readRaw(buf.data(), size_t(std::min<int64_t>(4096, most - n)));
                if (!got) break;
                n += int64_t(got);
            }
            indexing_ = false;
            length_ = n;
            if (!restart()) return BASS_ERROR_FILEFORM;
        }
        return 0;
    }

    // Copies up to `frames` frames of what the last decoded frame left over; answers how many.
    size_t takePending(float* out, size_t frames) {
        size_t n = std::min(frames, pendingFrames_ - pendingOffset_);
        std::memcpy(out, pending_.data() + pendingOffset_ * info_.channels, n * info_.channels * sizeof(float));
        pendingOffset_ += n;
        return n;
    }

    size_t readRaw(float* out, size_t frames) {
        int64_t saved = length_;
        length_ = -1;
        size_t got = 0;
        while (got < frames) {
            if (pendingOffset_ < pendingFrames_) {
                got += takePending(out + got * info_.channels, frames - got);
            } else if (!decodeNext()) {
                break;
            }
        }
        length_ = saved;
        return got;
    }

    // Reopens the file: the one exact way back to the start, with the start trims applied again.
    bool restart() {
        if (source_ && !seekable_) return false;
        closeContexts();
        pendingFrames_ = pendingOffset_ = 0;
        position_ = 0;
        if (remote_) decodedTotal_ = 0;  // the index goes on from the start
        placed_ = true;
        return openContexts() == 0;
    }

    // Keyframe seek to at or before `from` (*aimed: the sample asked of the demuxer), then
    // anchors the position on the first decoded frame: by its packet's offset in the index, or
    // by its timestamp. Answers 1 when placed exactly at or before `target`, -1 when placed
    // beyond it, 0 when the landing point cannot be placed (the caller then restarts from the
    // top).
    int seekNear(int64_t from, int64_t target, int64_t* aimed) {
        AVStream* st = fmt_->streams[stream_];
        const AVRational sample{1, int(info_.rate)};
        int r = -1;
        if (anchorByTime_) {
            if (basePts_ == AV_NOPTS_VALUE) return 0;
            int64_t ts = av_rescale_q(from, sample, st->time_base) + basePts_;
            r = avformat_seek_file(fmt_.get(), stream_, INT64_MIN, ts, ts, 0);
        } else {
            auto it = std::upper_bound(index_.begin(), index_.end(), from,
                                       [](int64_t v, const IndexEntry& e) { return v < e.firstSample; });
            const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
            anchorOnPts_ = remote_ && selfContained_ &&
                           (it == index_.begin() || from - std::prev(it)->firstSample > int64_t(info_.rate));
            if (anchorOnPts_) {
                // A network file decoded only so far: a lossless container times its packets by
                // their samples, so the demuxer finds the place (by ranged reads where it is not
                // there yet) and its timestamp tells where it landed.
                *aimed = from;
                int64_t ts = av_rescale_q(from, sample, st->time_base) + start;
                r = avformat_seek_file(fmt_.get(), stream_, INT64_MIN, ts, ts, 0);
            } else {
                if (it == index_.begin()) return 0;
                --it;
                *aimed = it->firstSample;
                // Seek by timestamp where the demuxer can; otherwise by byte offset of the packet.
                int64_t ts = av_rescale_q(it->firstSample, sample, st->time_base) + start;
                r = avformat_seek_file(fmt_.get(), stream_, INT64_MIN, ts, ts, 0);
                if (r < 0 && !(fmt_->iformat->flags & AVFMT_NO_BYTE_SEEK))
                    r = avformat_seek_file(fmt_.get(), stream_, INT64_MIN, it->pos, it->pos, AVSEEK_FLAG_BYTE);
            }
        }
        if (r < 0) return 0;
        avcodec_flush_buffers(codec_.get());
        eof_ = false;
        readTo_ = -1;
        pendingFrames_ = pendingOffset_ = 0;
        anchorWanted_ = true;
        anchor_ = -1;
        landingPos_ = -1;
        placed_ = !remote_;  // until the landing is placed, what is decoded is not indexed
        bool decoded = decodeNext();
        anchorWanted_ = false;  // a restart that follows a failure decodes plainly
        if (!decoded || anchor_ < 0) return 0;
        if (anchor_ > target) return -1;
        position_ = anchor_;
        return 1;
    }

    bool skip(int64_t frames) {
        float scratch[1024];
        size_t per = std::max<size_t>(1, 1024 / info_.channels);
        while (frames > 0) {
            size_t n = size_t(std::min<int64_t>(frames, int64_t(per)));
            if (read(scratch, n) != n) return false;
            frames -= int64_t(n);
        }
        return true;
    }

    bool decodeNext() {
        for (;;) {
            int r = avcodec_receive_frame(codec_.get(), frame_.get());
            if (r == 0) {
                bool ok = convert();
                av_frame_unref(frame_.get());
                if (!ok) return false;
                if (pendingFrames_ == 0 && directFrames_ == 0) continue;
                return true;
            }
            if (r != AVERROR(EAGAIN)) return false;
            if (eof_) return false;
            r = av_read_frame(fmt_.get(), pkt_.get());
            g_packetsDemuxed.fetch_add(1, std::memory_order_relaxed);
            if (r < 0) {
                eof_ = true;
                avcodec_send_packet(codec_.get(), nullptr);
                continue;
            }
            if (pkt_->stream_index == stream_) {
                if (dataStart_ < 0 && pkt_->pos >= 0) dataStart_ = pkt_->pos;
                avcodec_send_packet(codec_.get(), pkt_.get());  // a damaged packet is skipped
                readTo_ = pkt_->pos >= 0 ? pkt_->pos + pkt_->size : -1;
            }
            av_packet_unref(pkt_.get());
        }
    }

    bool convert() {
        int64_t pts = frame_->best_effort_timestamp;
        if (anchorByTime_ && basePts_ == AV_NOPTS_VALUE) basePts_ = pts;  // the first frame of all
        if (anchorWanted_) {
            if (anchorByTime_) {
                // The timestamps of the packets on the page a seek lands on are guesses; those
                // from the next page on follow from the landing page's granule and are exact.
                if (frame_->pkt_pos < 0) {
                    anchorWanted_ = false;  // no way to tell the pages apart: the seek fails
                    return true;
                }
                if (landingPos_ < 0) landingPos_ = frame_->pkt_pos;
                if (pts == AV_NOPTS_VALUE || frame_->pkt_pos == landingPos_) {
                    pendingFrames_ = pendingOffset_ = 0;
                    return true;
                }
                anchor_ =
                    av_rescale_q(pts - basePts_, fmt_->streams[stream_]->time_base, AVRational{1, int(info_.rate)});
            } else {
                auto it = std::lower_bound(index_.begin(), index_.end(), frame_->pkt_pos,
                                           [](const IndexEntry& e, int64_t v) { return e.pos < v; });
                bool known = frame_->pkt_pos >= 0 && it != index_.end() && it->pos == frame_->pkt_pos;
                if (landingPos_ < 0) landingPos_ = frame_->pkt_pos;
                // A seek may land on any packet of a shared offset: wait for the next offset,
                // whose first packet is read first.
                if (known && it->shared && frame_->pkt_pos == landingPos_) {
                    pendingFrames_ = pendingOffset_ = 0;
                    return true;
                }
                if (known) {
                    anchor_ = it->firstSample;
                } else if (anchorOnPts_ && pts != AV_NOPTS_VALUE) {
                    const AVStream* st = fmt_->streams[stream_];
                    anchor_ = av_rescale_q(pts - (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0), st->time_base,
                                           AVRational{1, int(info_.rate)});
                }
                if (anchor_ >= 0 && remote_) {
                    decodedTotal_ = anchor_;  // the index goes on from here
                    placed_ = true;
                }
            }
            anchorWanted_ = false;
        }
        if (indexing_ && placed_) addToIndex(index_, frame_->pkt_pos, decodedTotal_);
        decodedTotal_ += frame_->nb_samples;
        if (!swr_ || frame_->format != swrFormat_) {
            swr_.reset();
            AVChannelLayout layout{};
            if (frame_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&layout, frame_->ch_layout.nb_channels);
            else
                av_channel_layout_copy(&layout, &frame_->ch_layout);
            int r = ffmpeg::throughAddress(swr_, [&](SwrContext** swr) {
                return swr_alloc_set_opts2(swr, &layout, AV_SAMPLE_FMT_FLT, frame_->sample_rate, &layout,
                                           AVSampleFormat(frame_->format), frame_->sample_rate, 0, nullptr);
            });
            av_channel_layout_uninit(&layout);
            if (r < 0 || swr_init(swr_.get()) < 0) return false;
            swrFormat_ = frame_->format;
        }
        if (uint32_t(frame_->ch_layout.nb_channels) != info_.channels) return false;  // layout change mid-file
        const bool toCaller = direct_ && size_t(frame_->nb_samples) <= directRoom_;
        float* dest = direct_;
        if (!toCaller) {
            size_t need = size_t(frame_->nb_samples) * info_.channels;
            if (pending_.size() < need) pending_.resize(need);
            dest = pending_.data();
        }
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(dest)};
        int n = swr_convert(swr_.get(), outPlanes, frame_->nb_samples,
                            const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
        if (n < 0) return false;
        pendingFrames_ = toCaller ? 0 : size_t(n);
        directFrames_ = toCaller ? size_t(n) : 0;
        pendingOffset_ = 0;
        return true;
    }

    bool gameMusic_ = false;
    int64_t gamePlayed44k_ = -1;  // a game-music file's own count of what is played
    int64_t gameCap_ = 0;         // the most of it counted, in frames
    std::string path_;
    int fd_ = -1;           // the local file, held open for the demuxers
    std::string openPath_;  // what the demuxers open: the held descriptor's name
    std::shared_ptr<ByteSource> source_;
    bool seekable_ = false, opened_ = false;
    bool remote_ = false;                 // a network file, decoded as a file without a scan at opening
    bool anchorOnPts_ = false;            // the seek under way is placed by the landing packet's timestamp
    bool placed_ = true;                  // decodedTotal_ counts the samples before what is decoded
    std::shared_ptr<ByteSource> cursor_;  // the decoding demuxer's reader of source_
    ffmpeg::CustomIo avio_;               // these in the order made: each is freed before what it stands on
    ffmpeg::FormatContext fmt_;
    ffmpeg::CodecContext codec_;
    ffmpeg::Swr swr_;
    int swrFormat_ = -1;
    ffmpeg::Packet pkt_;
    ffmpeg::Frame frame_;
    int stream_ = -1;
    bool eof_ = false;
    std::vector<float> pending_;
    size_t pendingFrames_ = 0, pendingOffset_ = 0;
    // While read() decodes: where a frame that fits is converted to, the room there, and the
    // frames put there.
    float* direct_ = nullptr;
    size_t directRoom_ = 0, directFrames_ = 0;
    int64_t position_ = 0;
    int64_t length_ = -1;
    int64_t dataStart_ = 0;
    int64_t readTo_ = -1;  // the end of the last packet read of the stream; -1: not known
    std::vector<IndexEntry> index_;
    bool anchorWanted_ = false;
    int64_t anchor_ = -1;
    bool anchorByTime_ = false;         // anchor seeks on frame timestamps (Ogg), not on the index
    int64_t basePts_ = AV_NOPTS_VALUE;  // timestamp of the first frame
    int64_t landingPos_ = -1;           // offset of the page a seek by timestamp landed on
    bool indexing_ = false;             // a decoding prescan is building the index
    bool selfContained_ = false;        // every packet decodes alone: a seek needs no preroll
    int64_t decodedTotal_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> openFfmpegStreamDecoder(std::shared_ptr<ByteSource> source, int* error) {
    auto decoder = std::make_unique<FfmpegDecoder>();
    if (int err = decoder->open(std::string(), std::move(source))) {
        *error = err;
        return nullptr;
    }
    return decoder;
}

std::unique_ptr<Decoder> openFfmpegFileDecoder(const std::string& path, int* error) {
    auto decoder = std::make_unique<FfmpegDecoder>();
    if (int err = decoder->open(path)) {
        *error = err;
        return nullptr;
    }
    return decoder;
}

namespace {

const FfmpegCalls kCalls = {
    FfmpegCalls::kAbi,       [](const FormatClaims* claims) { g_claims = claims; },           openFfmpegFileDecoder,
    openFfmpegStreamDecoder, [] { return g_packetsDemuxed.load(std::memory_order_relaxed); },
};

}  // namespace

}  // namespace kw::audio

extern "C" __attribute__((visibility("default"))) const void* kw_audio_ffmpeg_calls() { return &kw::audio::kCalls; }
