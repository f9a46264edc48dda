#include "Metadata/MP4File/MP4TrackAtoms.h"

#include "Metadata/MP4File/MP4Log.h"

// mp4atom.h declares Atoms(TagLib::File *); it must be seen before mp4file.h, whose own forward
// declaration would otherwise make the call resolve to a constructor TagLib does not export.
#include <taglib/mp4atom.h>
#include <taglib/tfile.h>

namespace kw::mp4 {
namespace {

std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint64_t U64(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint64_t{U32(b, at)} << 32 | U32(b, at + 4);
}

Bytes ReadAtom(TagLib::File& file, const TagLib::MP4::Atom* atom, long limit = 0) {
    if (!atom || atom->length < 8) return {};
    long length = limit > 0 && limit < atom->length ? limit : atom->length;
    file.seek(atom->offset);
    TagLib::ByteVector data = file.readBlock(static_cast<unsigned long>(length));
    return Bytes(data.begin(), data.end());
}

// Box header: 32-bit size (1 = 64-bit size follows, 0 = to the end) and type.
struct BoxHeader {
    std::uint64_t size;
    std::size_t headerSize;
    std::string type;
};

std::optional<BoxHeader> ParseBoxHeader(std::span<const std::uint8_t> b, std::size_t at) {
    if (b.size() < at + 8) return std::nullopt;
    BoxHeader h{U32(b, at), 8, std::string(reinterpret_cast<const char*>(&b[at + 4]), 4)};
    if (h.size == 1) {
        if (b.size() < at + 16) return std::nullopt;
        h.size = U64(b, at + 8);
        h.headerSize = 16;
    } else if (h.size == 0) {
        h.size = b.size() - at;
    }
    if (h.size < h.headerSize || h.size > b.size() - at) return std::nullopt;
    return h;
}

void ReadTrackHeader(TagLib::File& file, TagLib::MP4::Atom* trak, TrackAtoms& track) {
    Bytes tkhd = ReadAtom(file, trak->find("tkhd"));
    if (tkhd.size() >= 12) {
        std::size_t at = tkhd[8] == 1 ? 28 : 20;
        if (tkhd.size() >= at + 4) track.id = U32(tkhd, at);
    }
    // hdlr: full-box header, pre_defined, then the handler type.
    Bytes hdlr = ReadAtom(file, trak->find("mdia", "hdlr"));
    if (hdlr.size() >= 20) track.handlerType.assign(reinterpret_cast<const char*>(&hdlr[16]), 4);
    Bytes mdhd = ReadAtom(file, trak->find("mdia", "mdhd"));
    if (mdhd.size() >= 12) {
        if (mdhd[8] == 1 && mdhd.size() >= 40) {
            track.timeScale = U32(mdhd, 28);
            track.duration = U64(mdhd, 32);
        } else if (mdhd[8] == 0 && mdhd.size() >= 32) {
            track.timeScale = U32(mdhd, 20);
            std::uint32_t d = U32(mdhd, 24);
            track.duration = d == 0xFFFFFFFFu ? 0 : d;  // all ones: duration unknown
        }
    }
}

void ReadSampleEntries(TagLib::File& file, TagLib::MP4::Atom* trak, TrackAtoms& track) {
    TagLib::MP4::Atom* stsd = trak->find("mdia", "minf", "stbl", "stsd");
    if (!stsd) return;
    // TagLib parses stsd as a container, so its children are the sample entries.
    for (TagLib::MP4::Atom* child : stsd->children) {
        SampleEntry entry;
        entry.type = child->name.data() ? std::string(child->name.data(), child->name.size()) : std::string();
        entry.bytes = ReadAtom(file, child);
        // Audio sample entry: 8 header, 6 reserved, 2 data reference index, then version,
        // revision, vendor, channel count, sample size, compression id, packet size, 16.16 rate.
        if (track.handlerType == "soun" && entry.bytes.size() >= 36) {
            std::span<const std::uint8_t> b(entry.bytes);
            entry.isAudio = true;
            std::uint16_t version = U16(b, 16);
            entry.channels = U16(b, 24);
            entry.sampleSize = U16(b, 26);
            entry.sampleRate = U32(b, 32) >> 16;
            // QuickTime sound description versions 1 and 2 carry extra fields before the children.
            entry.childrenOffset = version == 1 ? 52 : version == 2 ? 72 : 36;
            if (entry.childrenOffset > entry.bytes.size()) entry.childrenOffset = entry.bytes.size();
        }
        track.sampleEntries.push_back(std::move(entry));
    }
}

}  // namespace

std::optional<std::span<const std::uint8_t>> SampleEntry::Child(std::string_view childType) const {
    if (!isAudio) return std::nullopt;
    std::span<const std::uint8_t> b(bytes);
    std::size_t at = childrenOffset;
    while (auto h = ParseBoxHeader(b, at)) {
        if (h->type == childType) return b.subspan(at + h->headerSize, h->size - h->headerSize);
        at += h->size;
    }
    return std::nullopt;
}

std::vector<TrackAtoms> ReadTrackAtoms(TagLib::File& file, TagLib::MP4::Atoms& atoms) {
    std::vector<TrackAtoms> tracks;
    TagLib::MP4::Atom* moov = atoms.find("moov");
    if (!moov) return tracks;
    for (TagLib::MP4::Atom* trak : moov->findall("trak")) {
        TrackAtoms track;
        track.trak = trak;
        ReadTrackHeader(file, trak, track);
        ReadSampleEntries(file, trak, track);
        tracks.push_back(std::move(track));
    }
    return tracks;
}

std::uint64_t ReadSampleBytes(TagLib::File& file, const TrackAtoms& track) {
    TagLib::MP4::Atom* stsz = track.trak ? track.trak->find("mdia", "minf", "stbl", "stsz") : nullptr;
    if (!stsz) return 0;
    // Constant size: no table follows, so only the fixed part needs reading.
    Bytes head = ReadAtom(file, stsz, 20);
    if (head.size() < 20) return 0;
    std::uint32_t constant = U32(head, 12), count = U32(head, 16);
    if (constant != 0) return std::uint64_t{constant} * count;
    std::uint64_t total = 0;
    Bytes all = ReadAtom(file, stsz);
    for (std::size_t at = 20; at + 4 <= all.size() && count > 0; at += 4, --count) total += U32(all, at);
    return total;
}

namespace {

// Descriptor length: up to four bytes of seven bits each, high bit set on all but the last.
bool ReadDescriptor(std::span<const std::uint8_t> b, std::size_t& at, std::uint8_t& tag, std::size_t& length) {
    if (at >= b.size()) return false;
    tag = b[at++];
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= b.size()) return false;
        std::uint8_t c = b[at++];
        length = length << 7 | (c & 0x7F);
        if (!(c & 0x80)) break;
    }
    return length <= b.size() - at;
}

std::uint8_t ChannelConfiguration(std::span<const std::uint8_t> asc) {
    // AudioSpecificConfig: object type (5 bits, 31 escapes to 6 more), frequency index
    // (4 bits, 15 escapes to a 24-bit rate), then the 4-bit channel configuration.
    std::uint64_t bits = 0;
    int have = 0;
    std::size_t next = 0;
    auto take = [&](int n) -> std::optional<std::uint32_t> {
        while (have < n) {
            if (next >= asc.size()) return std::nullopt;
            bits = bits << 8 | asc[next++];
            have += 8;
        }
        have -= n;
        return static_cast<std::uint32_t>((bits >> have) & ((1u << n) - 1));
    };
    auto objectType = take(5);
    if (objectType && *objectType == 31) objectType = take(6);
    auto frequencyIndex = take(4);
    if (!objectType || !frequencyIndex) return 0;
    if (*frequencyIndex == 15 && !take(24)) return 0;
    auto channels = take(4);
    return channels ? static_cast<std::uint8_t>(*channels) : 0;
}

}  // namespace

std::optional<EsDescription> ParseEsds(std::span<const std::uint8_t> payload) {
    // Full-box version and flags, then the ES descriptor (tag 3).
    std::size_t at = 4;
    std::uint8_t tag;
    std::size_t length;
    if (!ReadDescriptor(payload, at, tag, length) || tag != 0x03 || length < 3) return std::nullopt;
    std::span<const std::uint8_t> es = payload.subspan(at, length);
    std::size_t e = 2;  // ES_ID
    std::uint8_t flags = es[e++];
    if (flags & 0x80) e += 2;  // depends-on ES_ID
    if (flags & 0x40) {
        if (e >= es.size()) return std::nullopt;
        e += 1 + es[e];  // URL
    }
    if (flags & 0x20) e += 2;  // OCR ES_ID
    if (e > es.size() || !ReadDescriptor(es, e, tag, length) || tag != 0x04 || length < 13) return std::nullopt;
    std::span<const std::uint8_t> dc = es.subspan(e, length);
    EsDescription d;
    d.maxBitrate = U32(dc, 5);
    d.avgBitrate = U32(dc, 9);
    std::size_t s = 13;
    if (ReadDescriptor(dc, s, tag, length) && tag == 0x05)
        d.channelConfiguration = ChannelConfiguration(dc.subspan(s, length));
    return d;
}

}  // namespace kw::mp4
