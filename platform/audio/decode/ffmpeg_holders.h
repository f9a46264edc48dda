// Owners of the FFmpeg objects a decoder holds. Each frees its object the one way FFmpeg wants
// it freed, once, so that closing is letting go and no early return on the way to an open
// stream leaks what was made before it.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace kw::audio::ffmpeg {

struct CloseInput {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct FreeCodec {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FreePacket {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeFrame {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct FreeSwr {
    void operator()(SwrContext* p) const { swr_free(&p); }
};
// A context over our own reader: its buffer was handed to it (and may have been replaced by
// FFmpeg since), so it goes with the context.
struct FreeCustomIo {
    void operator()(AVIOContext* p) const {
        av_freep(&p->buffer);
        avio_context_free(&p);
    }
};
// A context FFmpeg opened itself (avio_open2).
struct CloseIo {
    void operator()(AVIOContext* p) const { avio_closep(&p); }
};

// A demuxer; one with our own reader (AVFMT_FLAG_CUSTOM_IO) leaves that reader to its own owner,
// which must outlive it.
using FormatContext = std::unique_ptr<AVFormatContext, CloseInput>;
using CodecContext = std::unique_ptr<AVCodecContext, FreeCodec>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;
using Swr = std::unique_ptr<SwrContext, FreeSwr>;
using CustomIo = std::unique_ptr<AVIOContext, FreeCustomIo>;
using OpenedIo = std::unique_ptr<AVIOContext, CloseIo>;

// Calls an FFmpeg function that takes the object by address and may free or replace it
// (avformat_open_input frees a demuxer it fails to open, swr_alloc_set_opts2 makes one), and
// keeps in the owner whatever it leaves there.
template <typename Owner, typename Call>
auto throughAddress(Owner& owner, Call&& call) {
    auto* raw = owner.release();
    auto result = call(&raw);
    owner.reset(raw);
    return result;
}

}  // namespace kw::audio::ffmpeg
