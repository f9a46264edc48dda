/*
 * Recognises an encoded picture by its first bytes and reports its format, pixel size and bit
 * depth without decoding any pixels. CGImageSourceCreateWithData wraps the data in a bounds-aware
 * view and hands it to one parser after another until one returns a Header. That header must then
 * pass common range checks before it is copied into a reference-counted CGImageSource. The
 * accessors answer from this copy, so the picture's bytes are not needed once creation returns.
 */
#include "platform/imageio/ImageIO.h"

#include <cstring>
#include <optional>

// The extern declarations in the header give these const objects external linkage. Being
// constinit, they are ready before any dynamic initialiser runs.
constinit const CFStringRef kCGImagePropertyPixelWidth = CFSTR("PixelWidth");
constinit const CFStringRef kCGImagePropertyPixelHeight = CFSTR("PixelHeight");
constinit const CFStringRef kCGImagePropertyDepth = CFSTR("Depth");

namespace {

struct Header {
    CFStringRef type;
    UInt32 width, height, depth;
};

// Bounds-checked big- and little-endian reads over the picture's bytes.
struct Bytes {
    const UInt8* p;
    std::size_t n;
    // Testing at <= n first keeps n - at from wrapping. With n = 10, has(8, 4) compares 4 with 2
    // and fails.
    bool has(std::size_t at, std::size_t len) const { return at <= n && len <= n - at; }
    // The numeric reads do no checking themselves, so callers must have covered the offsets with
    // has() or is().
    UInt32 be16(std::size_t at) const { return (p[at] << 8) | p[at + 1]; }
    UInt32 le16(std::size_t at) const { return p[at] | (p[at + 1] << 8); }
    UInt32 be32(std::size_t at) const {
        // The top byte is widened to UInt32 before the shift, because a byte of 0x80 or more
        // shifted by 24 would not fit in a signed int.
        return (UInt32(p[at]) << 24) | (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3];
    }
    UInt32 le32(std::size_t at) const {
        return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (UInt32(p[at + 3]) << 24);
    }
    bool is(std::size_t at, const char* magic, std::size_t len) const {
        return has(at, len) && !std::memcmp(p + at, magic, len);
    }
};

std::optional<Header> PNG(const Bytes& b) {
    // Signature, then the IHDR chunk first of all.
    if (!b.is(0, "\x89PNG\r\n\x1a\n", 8) || !b.is(12, "IHDR", 4) || !b.has(16, 10) || b.be32(8) != 13)
        return std::nullopt;
    // The has(16, 10) test covers these fields: width at 16, height at 20 and bits per sample at
    // 24.
    return Header{CFSTR("public.png"), b.be32(16), b.be32(20), b.p[24]};
}

// Walks the marker segments until a frame header gives the size. The walk starts at offset 2, on
// the 0xFF that the third comparison has just checked.
std::optional<Header> JPEG(const Bytes& b) {
    if (!b.has(0, 3) || b.p[0] != 0xFF || b.p[1] != 0xD8 || b.p[2] != 0xFF) return std::nullopt;
    std::size_t at = 2;
    while (b.has(at, 4)) {
        if (b.p[at] != 0xFF) return std::nullopt;
        const UInt8 marker = b.p[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // These markers stand alone with no length field, so reading one would take the next
        // marker for a length.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)  // end of image, or scan data before any frame header
            return std::nullopt;
        const UInt32 length = b.be16(at + 2);
        // The length counts its own two bytes, so a smaller value is malformed.
        if (length < 2) return std::nullopt;
        // C4, C8 and CC fall inside the frame range but are not frame headers: Huffman tables, a
        // reserved code and arithmetic coding conditions.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Eight bytes are the length, precision, height, width and component count. Height is
            // stored before width, hence offset 7 for the width.
            if (length < 8 || !b.has(at + 4, 6)) return std::nullopt;
            return Header{CFSTR("public.jpeg"), b.be16(at + 7), b.be16(at + 5), b.p[at + 4]};
        }
        // Skips the two marker bytes plus the segment. A segment at 2 with length 16 puts the next
        // marker at 20; a jump past the end stops the loop.
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<Header> GIF(const Bytes& b) {
    if (!(b.is(0, "GIF87a", 6) || b.is(0, "GIF89a", 6)) || !b.has(6, 7)) return std::nullopt;
    // The size is taken from the logical screen descriptor after the signature; the depth is fixed
    // at 8.
    return Header{CFSTR("com.compuserve.gif"), b.le16(6), b.le16(8), 8};
}

std::optional<Header> BMP(const Bytes& b) {
    if (!b.is(0, "BM", 2) || !b.has(14, 4)) return std::nullopt;
    // The size of the info header selects the layout, since the old and the newer headers keep
    // their fields at different offsets and widths.
    const UInt32 dib = b.le32(14);
    UInt32 width, height, bits;
    if (dib == 12) {  // the old core header: 16-bit sizes
        if (!b.has(18, 8)) return std::nullopt;
        width = b.le16(18), height = b.le16(20), bits = b.le16(24);
    } else if (dib >= 40 && dib <= 124) {
        if (!b.has(18, 12)) return std::nullopt;
        const auto w = static_cast<SInt32>(b.le32(18));
        const auto h = static_cast<SInt32>(b.le32(22));  // negative: rows stored top-down
        // INT32_MIN is refused because the negation below would overflow. A height of -480 becomes
        // 480.
        if (w <= 0 || h == 0 || h == INT32_MIN) return std::nullopt;
        width = static_cast<UInt32>(w), height = static_cast<UInt32>(h < 0 ? -h : h), bits = b.le16(28);
    } else {
        return std::nullopt;
    }
    // Turns bits per pixel into bits per component: 24 gives 8 and 16 gives 5. Palette images
    // count as 8, and other values are refused.
    const UInt32 depth = bits == 16                                                                     ? 5
                         : bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 24 || bits == 32 ? 8
                                                                                                        : 0;
    if (!depth) return std::nullopt;
    return Header{CFSTR("com.microsoft.bmp"), width, height, depth};
}

std::optional<Header> TIFF(const Bytes& b) {
    const bool little = b.is(0, "II*\0", 4);
    if (!little && !b.is(0, "MM\0*", 4)) return std::nullopt;
    auto u16 = [&](std::size_t at) { return little ? b.le16(at) : b.be16(at); };
    auto u32 = [&](std::size_t at) { return little ? b.le32(at) : b.be32(at); };
    if (!b.has(4, 4)) return std::nullopt;
    // Everything is read through the byte-order lambdas from here on. The directory may lie
    // anywhere in the file, so its offset is checked before use.
    const std::size_t ifd = u32(4);
    if (!b.has(ifd, 2)) return std::nullopt;
    const UInt32 count = u16(ifd);
    UInt32 width = 0, height = 0, depth = 1;  // one bit per sample unless the file says otherwise
    for (UInt32 k = 0; k < count; ++k) {
        // The directory is a 2-byte count followed by 12-byte entries. With ifd = 8, entry 1
        // starts at 8 + 2 + 12 = 22.
        const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(k);
        if (!b.has(entry, 12)) return std::nullopt;
        const UInt32 tag = u16(entry), type = u16(entry + 2), n = u32(entry + 4);
        // A type other than short or long yields 0. For a size or depth tag that makes
        // CGImageSourceCreateWithData refuse the picture, as does a missing size tag.
        auto value = [&](std::size_t at) -> UInt32 { return type == 3 ? u16(at) : type == 4 ? u32(at) : 0; };
        std::size_t at = entry + 8;
        // The entry has four bytes for its value, so the three depths of an RGB image sit at an
        // offset. The first of them stands for all samples.
        if (tag == 258 && type == 3 && n > 2) {  // more than two shorts live elsewhere
            at = u32(entry + 8);
            if (!b.has(at, 2)) return std::nullopt;
        }
        if (tag == 256)
            width = value(at);
        else if (tag == 257)
            height = value(at);
        else if (tag == 258)
            depth = value(at);
    }
    return Header{CFSTR("public.tiff"), width, height, depth};
}

std::optional<Header> WebP(const Bytes& b) {
    if (!b.is(0, "RIFF", 4) || !b.is(8, "WEBP", 4) || !b.has(12, 8)) return std::nullopt;
    const CFStringRef type = CFSTR("org.webmproject.webp");
    if (b.is(12, "VP8 ", 4)) {
        // Frame tag (3 bytes), start code, then 14-bit sizes.
        if (!b.has(20, 10) || b.p[23] != 0x9D || b.p[24] != 0x01 || b.p[25] != 0x2A) return std::nullopt;
        // The two upper bits of each field are a scaling hint, which the mask removes.
        return Header{type, b.le16(26) & 0x3FFF, b.le16(28) & 0x3FFF, 8};
    }
    if (b.is(12, "VP8L", 4)) {
        if (!b.has(20, 5) || b.p[20] != 0x2F) return std::nullopt;
        const UInt32 bits = b.le32(21);
        // Both sizes are stored less one in 14 bits: a width of 640 is held as 639 in the low
        // bits, with the height just above it.
        return Header{type, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, 8};
    }
    if (b.is(12, "VP8X", 4)) {
        if (!b.has(20, 10)) return std::nullopt;
        const UInt32 w = b.p[24] | (b.p[25] << 8) | (b.p[26] << 16);
        const UInt32 h = b.p[27] | (b.p[28] << 8) | (b.p[29] << 16);
        // The canvas sizes are 24-bit little-endian values, also stored less one.
        return Header{type, w + 1, h + 1, 8};
    }
    return std::nullopt;
}

CFTypeID SourceType() {
    static const CFTypeID type = kw::cf::RegisterType("CGImageSource");
    return type;
}

}  // namespace

struct CGImageSource final : kw::cf::Object {
    explicit CGImageSource(const Header& h) : Object(SourceType()), header(h) {}
    const Header header;

private:
    void destroy() const override { delete this; }
};

CFTypeID CGImageSourceGetTypeID() { return SourceType(); }

CGImageSourceRef CGImageSourceCreateWithData(CFDataRef data, CFDictionaryRef) {
    if (!data) return nullptr;
    const Bytes b{CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data))};
    // The signatures begin with different bytes, so at most one parser can accept the data and
    // their order does not affect the result. Empty data fails them all.
    for (auto parse : {PNG, JPEG, GIF, BMP, TIFF, WebP}) {
        if (auto header = parse(b)) {
            // The upper limits keep the SInt32 casts in CGImageSourceCopyPropertiesAtIndex from
            // changing a value. A header refused here ends the search.
            if (header->width == 0 || header->height == 0 || header->depth == 0 || header->width > INT32_MAX ||
                header->height > INT32_MAX || header->depth > 64)
                return nullptr;
            return new CGImageSource(*header);
        }
    }
    return nullptr;
}

CFStringRef CGImageSourceGetType(CGImageSourceRef isrc) { return isrc ? isrc->header.type : nullptr; }

// One header is read per source, so an animated file also counts as one image and 0 is the sole
// valid index.
size_t CGImageSourceGetCount(CGImageSourceRef isrc) { return isrc ? 1 : 0; }

CFDictionaryRef CGImageSourceCopyPropertiesAtIndex(CGImageSourceRef isrc, size_t index, CFDictionaryRef) {
    if (!isrc || index != 0) return nullptr;
    const SInt32 values[] = {static_cast<SInt32>(isrc->header.width), static_cast<SInt32>(isrc->header.height),
                             static_cast<SInt32>(isrc->header.depth)};
    const void* keys[] = {kCGImagePropertyPixelWidth, kCGImagePropertyPixelHeight, kCGImagePropertyDepth};
    const void* numbers[3];
    for (int k = 0; k < 3; ++k) numbers[k] = CFNumberCreate(nullptr, kCFNumberSInt32Type, &values[k]);
    CFDictionaryRef properties =
        CFDictionaryCreate(nullptr, keys, numbers, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The dictionary retained the numbers through its value callbacks, so dropping the creation
    // references leaves it as their owner.
    for (const void* n : numbers) CFRelease(n);
    return properties;
}
