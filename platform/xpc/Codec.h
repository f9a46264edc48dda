// The value encoding of the wire (little-endian), which keeps every kind exactly:
//
//   Str   := n u32 | n bytes of valid UTF-8
//   Value := 0x00 nil
//          | 0x01 boolean u8 (0 or 1)
//          | 0x02 number: type u8 (the number's own type code: 1 SInt8, 2 SInt16, 3 SInt32, 4 SInt64,
//                 5 Float32, 6 Float64, 7-16 the C-named types) + its value in 1/2/4/8 bytes
//          | 0x03 string Str | 0x04 data (n u32 + bytes) | 0x05 URL Str (absolute URL string)
//          | 0x06 array (count u32, Value*) | 0x07 dictionary (count u32, (Str key, Value)*, no duplicate keys)
//          | 0x08 error (domain Str, code i64, user info as a dictionary Value)
//          | 0x09 the null object
//
// Message bodies: SEND and CALL carry `Str selector | argc u16 | Value*`, REPLY `argc u16 | Value*`,
// HELLO `version u16 | Str service | Str interface`.
#pragma once

#include "platform/xpc/NSXPCInterface.h"
#include "platform/xpc/Object.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::xpc {

// Containers nest at most this deep; deeper input is refused rather than recursed into.
inline constexpr int kMaxNesting = 16;
// One message decodes to at most this many values, containers and their items counted: each
// costs an object, far more than its byte or two on the wire, so the count bounds what a
// message can make the receiver allocate.
inline constexpr uint32_t kMaxValuesPerMessage = 1u << 16;

enum Tag : uint8_t {
    kTagNil = 0,
    kTagBoolean = 1,
    kTagNumber = 2,
    kTagString = 3,
    kTagData = 4,
    kTagURL = 5,
    kTagArray = 6,
    kTagDictionary = 7,
    kTagError = 8,
    kTagNull = 9,
};

// The kind bit of a value (kNil for null); 0 for objects the wire cannot carry.
uint16_t kindOf(CFTypeRef value);
// The kind bit a value's tag announces; 0 for unknown tags.
uint16_t kindOfTag(uint8_t tag);

class Encoder final {
public:
    Encoder() { buf_.reserve(kTypicalMessage); }
    // Leaves `room` bytes before what is encoded (for a frame's header: sealFrame in Frame.h).
    explicit Encoder(size_t room) : Encoder() { buf_.resize(room); }
    void u8(uint8_t v) { buf_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void bytes(const void* p, size_t n);
    void str(std::string_view s);
    // False when the value, or something inside it, cannot be carried (nothing sensible was written).
    bool value(CFTypeRef v, int depth = 0);
    bool arguments(const Arguments& args);

    // What was encoded, after the room left before it.
    std::vector<uint8_t>& buffer() { return buf_; }

private:
    static constexpr size_t kTypicalMessage = 256;  // a selector and a value or two
    std::vector<uint8_t> buf_;
};

class Decoder final {
public:
    Decoder(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    explicit Decoder(const std::vector<uint8_t>& v) : Decoder(v.data(), v.size()) {}

    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    bool u64(uint64_t& v);
    bool str(std::string& out);
    // The same, as a view into the decoded bytes.
    bool str(std::string_view& out);
    bool value(Object& out, int depth = 0);
    // Reads an argument list; each argument's kind is checked against the allowed kinds from
    // its tag, before its body is decoded.
    bool arguments(const std::vector<uint16_t>& kinds, Arguments& out);
    bool atEnd() const { return p_ == end_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    uint32_t valuesLeft_ = kMaxValuesPerMessage;
};

// Whether `args` match the allowed kinds (same count, each kind allowed).
bool argumentsMatch(const std::vector<uint16_t>& kinds, const Arguments& args);

}  // namespace kw::xpc
