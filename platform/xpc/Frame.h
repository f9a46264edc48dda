// Frames of the service-connection wire: a fixed 20-byte header followed by a body.
//
//   magic u32 "KWX1" | length u32 (body bytes) | type u8 | 0 u8 x3 | id u64 | body
//
// All integers little-endian. One stream socket carries one connection; frames never
// interleave because each is written whole under the connection's write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kwxpc {

inline constexpr uint32_t kFrameMagic = 0x3158574b;  // "KWX1" in memory order
inline constexpr size_t kFrameHeaderSize = 20;
// Largest body accepted or sent: room for a multi-megabyte cover picture, small enough that
// a hostile length cannot make the reader allocate without bound.
inline constexpr uint32_t kMaxFrameBody = 64u << 20;
inline constexpr uint16_t kWireVersion = 1;

enum class FrameType : uint8_t { hello = 1, send = 2, call = 3, reply = 4 };

struct Frame {
    FrameType type = FrameType::send;
    uint64_t id = 0;
    std::vector<uint8_t> body;
};

enum class ReadResult { frame, closed, malformed };

// Reads one whole frame from a blocking stream socket; `closed` on an orderly end or a
// reset between frames, `malformed` on a bad header, an oversized length or a truncated body.
ReadResult readFrame(int fd, Frame& out);

// Writes one whole frame, looping on partial writes and EINTR, never raising SIGPIPE.
// False when the peer is gone or the body is over the limit (nothing is written then).
bool writeFrame(int fd, FrameType type, uint64_t id, const std::vector<uint8_t>& body);

}  // namespace kwxpc
