/*
 * Translates CoreFoundation values to tagged bytes and back, for lists of message arguments. A
 * value is one tag byte and a body; containers and errors nest by calling value again one level
 * deeper. The Encoder appends to buf_, while the Decoder moves p_ towards end_ and compares what
 * remains before it reads. kindOf and kindOfTag map objects and tags to the same kind bits, so a
 * list can be tested against its expected kinds. After a false return the output or read position
 * may be in the middle of a value, so neither can be carried on from.
 */
#include "platform/xpc/Codec.h"

#include <algorithm>
#include <cstring>

namespace kw::xpc {
namespace {

// Byte size of a number's value by its type code; 0 for codes the wire does not know.
size_t numberSize(long type) {
    // No result exceeds 8, which the raw buffers in both value functions rely on. long, CFIndex
    // and CGFloat are taken as 8 bytes wide, as on 64-bit Linux.
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return 1;
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return 2;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return 4;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
    case kCFNumberCGFloatType: return 8;
    default: return 0;
    }
}

// The lead byte gives the sequence length and first bits, and the following bytes add six bits
// apiece: E2 82 AC becomes 0x20AC. Empty input is valid.
bool validUTF8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0
        // in two bytes, below the 0x80 minimum for that length.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

Object makeString(std::string_view s) { return Object::adopt(kw::cf::CreateString(s)); }

template <typename T>
void appendLE(std::vector<uint8_t>& out, T v) {
    uint8_t b[sizeof(T)];
    // Shifting rather than copying memory makes the order independent of the host: 0x1234 goes out
    // as 34 12.
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(uint64_t(v) >> (8 * i));
    out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace

// A null pointer is kNil, while the kCFNull object is kNull, and the two stay distinct on the
// wire. An unknown type gives 0, which matches no mask.
uint16_t kindOf(CFTypeRef v) {
    if (!v) return kNil;
    CFTypeID id = CFGetTypeID(v);
    if (id == CFBooleanGetTypeID()) return kBoolean;
    if (id == CFNumberGetTypeID()) return kNumber;
    if (id == CFStringGetTypeID()) return kString;
    if (id == CFDataGetTypeID()) return kData;
    if (id == CFURLGetTypeID()) return kURL;
    if (id == CFArrayGetTypeID()) return kArray;
    if (id == CFDictionaryGetTypeID()) return kDictionary;
    if (id == CFErrorGetTypeID()) return kError;
    if (id == CFNullGetTypeID()) return kNull;
    return 0;
}

// Must agree with kindOf, as Decoder::arguments tests the tag with this function and the finished
// object with the other.
uint16_t kindOfTag(uint8_t tag) {
    switch (tag) {
    case kTagNil: return kNil;
    case kTagBoolean: return kBoolean;
    case kTagNumber: return kNumber;
    case kTagString: return kString;
    case kTagData: return kData;
    case kTagURL: return kURL;
    case kTagArray: return kArray;
    case kTagDictionary: return kDictionary;
    case kTagError: return kError;
    case kTagNull: return kNull;
    default: return 0;
    }
}

void Encoder::u16(uint16_t v) { appendLE(buf_, v); }
void Encoder::u32(uint32_t v) { appendLE(buf_, v); }
void Encoder::u64(uint64_t v) { appendLE(buf_, v); }
// Growing to at least twice the capacity keeps repeated small appends cheap. With capacity 100,
// size 90 and n = 20, room for at least 200 bytes is reserved.
void Encoder::bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    // A large value (a picture) gets room for itself and the little that may follow it, so
    // that it is copied once.
    if (n > buf_.capacity() - buf_.size())
        buf_.reserve(std::max(buf_.size() + n + kTypicalMessage, 2 * buf_.capacity()));
    buf_.insert(buf_.end(), b, b + n);
}
void Encoder::str(std::string_view s) {
    // The prefix counts UTF-8 bytes, not characters.
    u32(uint32_t(s.size()));
    bytes(s.data(), s.size());
}

bool Encoder::value(CFTypeRef v, int depth) {
    // Bounds the recursion, so a very deep container fails instead of exhausting the stack.
    if (depth > kMaxNesting) return false;
    switch (kindOf(v)) {
    case kNil: u8(kTagNil); return true;
    case kNull: u8(kTagNull); return true;
    case kBoolean:
        u8(kTagBoolean);
        u8(CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? 1 : 0);
        return true;
    case kNumber: {
        auto n = static_cast<CFNumberRef>(v);
        long type = long(CFNumberGetType(n));
        size_t size = numberSize(type);
        // Tested before the tag is written, so an unsupported number adds nothing to the buffer.
        if (!size) return false;
        uint8_t raw[8] = {};
        // Asking for the number's own type avoids any conversion, and that type code travels with
        // the bytes so the decoder can rebuild the same kind.
        CFNumberGetValue(n, CFNumberType(type), raw);
        u8(kTagNumber);
        u8(uint8_t(type));
        // Host order is little-endian on every target we build for; the value goes out as is.
        bytes(raw, size);
        return true;
    }
    case kString:
        u8(kTagString);
        str(kw::cf::ToUTF8(static_cast<CFStringRef>(v)));
        return true;
    case kData: {
        auto d = static_cast<CFDataRef>(v);
        u8(kTagData);
        u32(uint32_t(CFDataGetLength(d)));
        bytes(CFDataGetBytePtr(d), size_t(CFDataGetLength(d)));
        return true;
    }
    case kURL: {
        // The base is folded in because the decoder creates the URL without one.
        Object absolute = Object::adopt(CFURLCopyAbsoluteURL(static_cast<CFURLRef>(v)));
        if (!absolute) return false;
        u8(kTagURL);
        str(kw::cf::ToUTF8(CFURLGetString(static_cast<CFURLRef>(absolute.get()))));
        return true;
    }
    case kArray: {
        auto a = static_cast<CFArrayRef>(v);
        CFIndex count = CFArrayGetCount(a);
        u8(kTagArray);
        u32(uint32_t(count));
        for (CFIndex i = 0; i < count; ++i)
            if (!value(CFArrayGetValueAtIndex(a, i), depth + 1)) return false;
        return true;
    }
    case kDictionary: {
        auto d = static_cast<CFDictionaryRef>(v);
        CFIndex count = CFDictionaryGetCount(d);
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        // Pairs go out in the order CFDictionary hands them over, so equal dictionaries need not
        // give equal bytes.
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        u8(kTagDictionary);
        u32(uint32_t(count));
        for (CFIndex i = 0; i < count; ++i) {
            // Keys are written as bare strings without a tag, so no other type of key could be
            // told apart when reading.
            if (kindOf(keys[size_t(i)]) != kString) return false;
            str(kw::cf::ToUTF8(static_cast<CFStringRef>(keys[size_t(i)])));
            if (!value(values[size_t(i)], depth + 1)) return false;
        }
        return true;
    }
    case kError: {
        auto e = static_cast<CFErrorRef>(v);
        u8(kTagError);
        str(kw::cf::ToUTF8(CFErrorGetDomain(e)));
        // Widened with its sign: -1 goes out as eight FF bytes, and the decoder casts it back
        // through int64_t.
        u64(uint64_t(int64_t(CFErrorGetCode(e))));
        Object info = Object::adopt(CFErrorCopyUserInfo(e));
        // The decoder insists on a dictionary after the code, so missing user info is written as
        // an empty one.
        if (info) return value(info.get(), depth + 1);
        u8(kTagDictionary);
        u32(0);
        return true;
    }
    default: return false;
    }
}

bool Encoder::arguments(const Arguments& args) {
    // The count travels in 16 bits, so 65535 arguments is the limit.
    if (args.size() > 0xFFFF) return false;
    u16(uint16_t(args.size()));
    for (auto& a : args)
        if (!value(a.get())) return false;
    return true;
}

bool Decoder::u8(uint8_t& v) {
    // Comparing the remaining length avoids forming a pointer beyond end_. On failure neither v
    // nor p_ has changed.
    if (end_ - p_ < 1) return false;
    v = *p_++;
    return true;
}
bool Decoder::u16(uint16_t& v) {
    if (end_ - p_ < 2) return false;
    v = uint16_t(p_[0] | p_[1] << 8);
    p_ += 2;
    return true;
}
bool Decoder::u32(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(p_[i]) << (8 * i);
    p_ += 4;
    return true;
}
bool Decoder::u64(uint64_t& v) {
    if (end_ - p_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(p_[i]) << (8 * i);
    p_ += 8;
    return true;
}
// The view points straight into the input bytes, so it lasts no longer than they do. The length is
// compared with the rest before validUTF8 looks at any byte.
bool Decoder::str(std::string_view& out) {
    uint32_t n;
    if (!u32(n) || size_t(end_ - p_) < n || !validUTF8(p_, n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
}

// Copies the text, so the result may outlive the input.
bool Decoder::str(std::string& out) {
    std::string_view view;
    if (!str(view)) return false;
    out.assign(view);
    return true;
}

bool Decoder::value(Object& out, int depth) {
    // Two separate limits: depth bounds nesting, and valuesLeft_ is one budget shared by all
    // nested values, which bounds wide messages too.
    if (depth > kMaxNesting || valuesLeft_ == 0) return false;
    --valuesLeft_;
    uint8_t tag;
    if (!u8(tag)) return false;
    switch (tag) {
    case kTagNil: out = Object(); return true;
    case kTagNull: out = Object::retain(kCFNull); return true;
    case kTagBoolean: {
        uint8_t b;
        // Refusing bytes above 1 leaves a single encoding for either boolean.
        if (!u8(b) || b > 1) return false;
        out = Object::retain(b ? kCFBooleanTrue : kCFBooleanFalse);
        return true;
    }
    case kTagNumber: {
        uint8_t type;
        if (!u8(type)) return false;
        // The type code comes from the wire; 0 marks one that must not reach CFNumberCreate.
        size_t size = numberSize(type);
        if (!size || size_t(end_ - p_) < size) return false;
        uint8_t raw[8] = {};
        std::memcpy(raw, p_, size);
        p_ += size;
        out = Object::adopt(CFNumberCreate(kCFAllocatorDefault, CFNumberType(type), raw));
        return bool(out);
    }
    case kTagString: {
        std::string_view s;
        if (!str(s)) return false;
        out = makeString(s);
        return bool(out);
    }
    case kTagData: {
        uint32_t n;
        if (!u32(n) || size_t(end_ - p_) < n) return false;
        out = Object::adopt(CFDataCreate(kCFAllocatorDefault, p_, CFIndex(n)));
        p_ += n;
        return bool(out);
    }
    case kTagURL: {
        std::string_view s;
        if (!str(s)) return false;
        Object string = makeString(s);
        if (!string) return false;
        out =
            Object::adopt(CFURLCreateWithString(kCFAllocatorDefault, static_cast<CFStringRef>(string.get()), nullptr));
        return bool(out);
    }
    case kTagArray: {
        uint32_t count;
        // Every element takes at least one byte: a count beyond the rest is a lie.
        if (!u32(count) || count > size_t(end_ - p_)) return false;
        // items owns the elements while refs lists the bare pointers CFArrayCreate needs. Once the
        // array has retained them, items can go.
        Arguments items;
        items.reserve(count);
        std::vector<const void*> refs;
        refs.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            Object item;
            if (!value(item, depth + 1) || !item) return false;  // arrays hold no nil
            refs.push_back(item.get());
            items.push_back(std::move(item));
        }
        out = Object::adopt(CFArrayCreate(kCFAllocatorDefault, refs.data(), CFIndex(count), &kCFTypeArrayCallBacks));
        return bool(out);
    }
    case kTagDictionary: {
        uint32_t count;
        // The smallest pair takes five bytes: a 4-byte length for an empty key and a 1-byte tag.
        // With 20 bytes left, at most 4 pairs are possible, so a huge count fails at once.
        if (!u32(count) || count > size_t(end_ - p_) / 5) return false;
        Arguments keys, values;
        std::vector<const void*> keyRefs, valueRefs;
        for (uint32_t i = 0; i < count; ++i) {
            std::string_view key;
            Object v;
            // The operands run left to right, which is the wire order: key first, then value.
            if (!str(key) || !value(v, depth + 1) || !v) return false;
            Object k = makeString(key);
            if (!k) return false;
            keyRefs.push_back(k.get());
            valueRefs.push_back(v.get());
            keys.push_back(std::move(k));
            values.push_back(std::move(v));
        }
        out = Object::adopt(CFDictionaryCreate(kCFAllocatorDefault, keyRefs.data(), valueRefs.data(), CFIndex(count),
                                               &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        // Duplicate keys collapse into one entry: two pairs keyed "a" give a dictionary of 1
        // against a count of 2, and the message is refused.
        return out && CFDictionaryGetCount(static_cast<CFDictionaryRef>(out.get())) == CFIndex(count);
    }
    case kTagError: {
        std::string_view domain;
        uint64_t code;
        Object info;
        // Here too the order of the operands is the order of the fields. The kind test guards the
        // cast to CFDictionaryRef below.
        if (!str(domain) || !u64(code) || !value(info, depth + 1) || kindOf(info.get()) != kDictionary) return false;
        Object d = makeString(domain);
        if (!d) return false;
        out = Object::adopt(CFErrorCreate(kCFAllocatorDefault, static_cast<CFStringRef>(d.get()),
                                          CFIndex(int64_t(code)), static_cast<CFDictionaryRef>(info.get())));
        return bool(out);
    }
    default: return false;
    }
}

// Each entry of kinds is a mask, so an argument may accept several kinds, such as kString | kNil.
// The count must match exactly. On success p_ rests just after the last argument.
bool Decoder::arguments(const std::vector<uint16_t>& kinds, Arguments& out) {
    uint16_t argc;
    if (!u16(argc) || argc != kinds.size()) return false;
    out.clear();
    out.reserve(argc);
    for (uint16_t i = 0; i < argc; ++i) {
        // A value of a kind the argument does not take is refused by its tag, before its body
        // (a container of millions of items, say) is decoded.
        if (p_ == end_ || !(kindOfTag(*p_) & kinds[i])) return false;
        Object v;
        // The tag was only peeked at above, so value reads it again as part of the whole value.
        if (!value(v) || !(kindOf(v.get()) & kinds[i])) return false;
        out.push_back(std::move(v));
    }
    return true;
}

// Makes the same count and mask test as Decoder::arguments on values already in hand. A null
// object counts as kNil and passes just where the mask includes that bit.
bool argumentsMatch(const std::vector<uint16_t>& kinds, const Arguments& args) {
    if (args.size() != kinds.size()) return false;
    for (size_t i = 0; i < args.size(); ++i)
        if (!(kindOf(args[i].get()) & kinds[i])) return false;
    return true;
}

}  // namespace kw::xpc
