// A stream server's answer as the network streams parse it: the response head line by line
// (HTTP with redirects, ICY), or an ICY head that arrives with the body, then the body with its
// in-band title blocks cut out, in pieces of the sizes a transfer delivers.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/audio/net/response.h"

using namespace kw::audio::net;

namespace {

// Feeds the body in pieces whose sizes the input's own bytes choose, so that title blocks and
// their length bytes fall across every boundary.
void feedBody(IcyDemuxer& demuxer, std::string_view body, uint8_t seed) {
    size_t audio = 0, titles = 0;
    size_t at = 0;
    while (at < body.size()) {
        size_t piece = std::min<size_t>(body.size() - at, 1 + (seed + at) % 97);
        demuxer.feed(
            body.data() + at, piece, [&](const char*, size_t n) { audio += n; },
            [&](std::string text) { titles += text.size(); });
        at += piece;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with("ICY ")) {
        // A head without a status line of its own comes as body bytes, in pieces.
        ResponseHead head;
        BodyHead bodyHead;
        std::string rest;
        size_t at = 0;
        BodyHead::Result r = BodyHead::Result::more;
        while (at < input.size() && r == BodyHead::Result::more) {
            size_t piece = std::min<size_t>(input.size() - at, 1 + at % 13);
            r = bodyHead.feed(input.data() + at, piece, head, &rest);
            at += piece;
        }
        if (r != BodyHead::Result::done) return 0;
        head.tags();
        IcyDemuxer demuxer(head.metaInterval());
        rest.append(input.substr(at));
        feedBody(demuxer, rest, uint8_t(size));
        return 0;
    }
    // Header lines as libcurl hands them over, one at a time, up to the blank line.
    ResponseHead head;
    size_t at = 0;
    bool ended = false;
    while (at < input.size() && !ended) {
        size_t eol = input.find('\n', at);
        size_t end = eol == std::string_view::npos ? input.size() : eol + 1;
        ended = head.addLine(input.substr(at, end - at));
        at = end;
    }
    std::vector<char> tags = head.tags();
    if (tags.empty() || tags.back() != '\0') __builtin_trap();
    (void)head.status();
    (void)head.contentLength();
    IcyDemuxer demuxer(head.metaInterval());
    feedBody(demuxer, input.substr(at), uint8_t(size));
    return 0;
}
