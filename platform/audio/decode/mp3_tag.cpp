#include "platform/audio/decode/mp3_tag.h"

#include <cstring>
#include <vector>

#include "platform/audio/decode/decoder.h"

namespace kw::audio {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Where the Xing or Info frame's fields start after a Layer III frame header: past its side
// information, whose size follows from the MPEG version and the channel mode.
size_t sideInfoEnd(uint32_t header) {
    const bool mpeg1 = ((header >> 19) & 3) == 3;
    const bool mono = ((header >> 6) & 3) == 3;
    return 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
}

}  // namespace

int64_t id3v2Size(const uint8_t* head, size_t size) {
    if (size < 10 || std::memcmp(head, "ID3", 3) != 0) return 0;
    int64_t n = 0;
    for (int i = 6; i < 10; i++) {
        if (head[i] & 0x80) return 0;  // not a tag's synchsafe size
        n = n << 7 | head[i];
    }
    return 10 + n + ((head[5] & 0x10) ? 10 : 0);
}

int64_t mp3EncoderTrim(const uint8_t* data, size_t size) {
    if (size < 4) return -1;
    const uint32_t header = be32(data);
    const bool layer3 = ((header >> 17) & 3) == 1;
    if ((header & 0xFFE00000u) != 0xFFE00000u || !layer3 || ((header >> 19) & 3) == 1) return -1;
    size_t at = sideInfoEnd(header);
    if (at + 8 > size || (std::memcmp(data + at, "Xing", 4) != 0 && std::memcmp(data + at, "Info", 4) != 0)) return -1;
    const uint32_t flags = be32(data + at + 4);
    if (!(flags & 1)) return -1;  // no frame count: no length to trim
    at += 8;
    for (uint32_t flag : {1u, 2u}) at += (flags & flag) ? 4 : 0;
    at += (flags & 4) ? 100 : 0;
    at += (flags & 8) ? 4 : 0;
    // The extension: a 9-byte encoder name, then delay and padding (12 bits each) at 21. Only
    // the encoders that write it truly are believed, as the demuxer does.
    if (at + 24 > size) return -1;
    const uint8_t* ext = data + at;
    if (std::memcmp(ext, "LAME", 4) != 0 && std::memcmp(ext, "Lavf", 4) != 0 && std::memcmp(ext, "Lavc", 4) != 0)
        return -1;
    const int64_t delay = int64_t(ext[21]) << 4 | ext[22] >> 4;
    const int64_t padding = int64_t(ext[22] & 0x0F) << 8 | ext[23];
    return delay + padding;
}

int64_t mp3EncoderTrim(ByteSource& file) {
    uint8_t head[10];
    if (!file.seek(0) || file.read(head, sizeof head) != sizeof head) return -1;
    const int64_t tag = id3v2Size(head, sizeof head);
    if (!file.seek(tag)) return -1;
    std::vector<uint8_t> frame(4096);
    size_t got = 0;
    while (got < frame.size()) {
        const size_t n = file.read(frame.data() + got, frame.size() - got);
        if (!n) break;
        got += n;
    }
    return mp3EncoderTrim(frame.data(), got);
}

}  // namespace kw::audio
