// What a stream server answers, parsed apart from the transfer: the response head (HTTP, or
// ICY with or without a status line of its own) and the in-band title blocks that servers
// asked for them insert into the audio at a fixed interval.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::audio::net {

class ResponseHead final {
public:
    // Takes one header line (its line end optional). A status line starts a new response (the
    // one after a redirect): its headers replace the last. True at the empty line that ends
    // the head.
    bool addLine(std::string_view line);

    int status() const { return status_; }  // 0 without a status line
    bool isIcy() const { return icy_; }
    // Audio bytes announced, -1 when unknown (or when title blocks are mixed in).
    int64_t contentLength() const { return metaInterval_ ? -1 : contentLength_; }
    // Audio bytes between two title blocks; 0 without them.
    size_t metaInterval() const { return metaInterval_; }
    // The server serves parts of the body on request ("Accept-Ranges: bytes").
    bool acceptsRanges() const { return acceptsRanges_; }
    // The lines as NUL-terminated strings followed by an empty one.
    std::vector<char> tags() const;

private:
    std::vector<std::string> lines_;
    int status_ = 0;
    bool icy_ = false;
    int64_t contentLength_ = -1;
    size_t metaInterval_ = 0;
    bool acceptsRanges_ = false;
};

// A head that arrives as body bytes: a server answering "ICY 200 OK" is taken for one without
// a status line, so its head comes with the data and is cut off here.
class BodyHead final {
public:
    enum class Result { more, done, invalid };
    // Collects bytes; at the blank line after the head gives its lines to `head` and leaves
    // what followed it in *rest. `invalid` for bytes that are not an ICY head, or a head
    // longer than any server sends.
    Result feed(const char* data, size_t size, ResponseHead& head, std::string* rest);

private:
    static constexpr size_t kMaxHead = 65536;
    std::string raw_;
};

// Cuts the title blocks out of a body with a title interval: a length byte (in units of 16
// bytes, 0 for no change) after every `interval` audio bytes, then the block.
class IcyDemuxer final {
public:
    explicit IcyDemuxer(size_t interval) : interval_(interval), untilMeta_(interval) {}

    // Splits `data`: audio runs go to audio(data, size), each whole title block (its NUL
    // padding dropped) to title(text).
    template <typename Audio, typename Title>
    void feed(const char* data, size_t size, Audio&& audio, Title&& title) {
        while (size > 0) {
            if (metaLeft_ > 0) {
                size_t n = std::min(size, metaLeft_);
                block_.append(data, n);
                metaLeft_ -= n;
                data += n, size -= n;
                if (metaLeft_ == 0) {
                    inBlock_ = false;
                    untilMeta_ = interval_;
                    title(std::string(block_.c_str()));
                }
                continue;
            }
            if (interval_ && untilMeta_ == 0 && !inBlock_) {
                metaLeft_ = size_t(uint8_t(*data)) * 16;
                block_.clear();
                data++, size--;
                if (metaLeft_ == 0)
                    untilMeta_ = interval_;
                else
                    inBlock_ = true;
                continue;
            }
            size_t n = interval_ ? std::min(size, untilMeta_) : size;
            audio(data, n);
            if (interval_) untilMeta_ -= n;
            data += n, size -= n;
        }
    }

private:
    const size_t interval_;
    size_t untilMeta_;
    size_t metaLeft_ = 0;
    bool inBlock_ = false;
    std::string block_;
};

}  // namespace kw::audio::net
