// Frames of the service-connection wire: a fixed 20-byte header followed by a body.
//
//   magic u32 "KWX1" | length u32 (body bytes) | type u8 | 0 u8 x3 | id u64 | body
//
// All integers little-endian. One stream socket carries one connection; frames never
// interleave because each is written whole under the connection's write lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kw::xpc {

inline constexpr uint32_t kFrameMagic = 0x3158574b;  // "KWX1" in memory order
inline constexpr size_t kFrameHeaderSize = 20;
// Largest body of any frame: room for a cover picture of well over a hundred megabytes. What a
// connection accepts is bounded more tightly by its interfaces (FrameLimits), and the reader
// reserves room only as bytes arrive (past a first quarter megabyte), so a hostile length
// costs next to nothing until it is sent.
inline constexpr uint32_t kMaxFrameBody = 192u << 20;
// A hello carries a version and two names.
inline constexpr uint32_t kMaxHelloBody = 4096;
inline constexpr uint16_t kWireVersion = 1;

enum class FrameType : uint8_t { hello = 1, send = 2, call = 3, reply = 4 };

struct Frame {
    FrameType type = FrameType::send;
    uint64_t id = 0;
    std::vector<uint8_t> body;
};

enum class ReadResult { frame, closed, malformed };

// The largest body a reader accepts, by frame type: a longer one is malformed.
struct FrameLimits {
    uint32_t hello = kMaxHelloBody;
    uint32_t message = kMaxFrameBody;  // send and call
    uint32_t reply = kMaxFrameBody;
    uint32_t of(uint8_t type) const;
};

// Reads one whole frame from a blocking stream socket; `closed` on an orderly end or a
// reset between frames, `malformed` on a bad header, a length over the limit or a truncated body.
ReadResult readFrame(int fd, Frame& out, const FrameLimits& limits = {});

// The same, reading ahead into a buffer: a burst of small frames (a request's pushed values)
// costs one receive instead of two per frame. A frame larger than the buffer is received
// straight into its body, which never passes through the buffer.
class FrameReader final {
public:
    explicit FrameReader(int fd) : fd_(fd), buffer_(kInitialBuffer) {}
    ReadResult next(Frame& out, const FrameLimits& limits = {});
    // Whether a whole frame is already buffered (next() will not wait for the socket).
    bool hasBufferedFrame() const;
    // The bytes held for reading now (what a connection's reader costs in memory).
    size_t reservedBytes() const { return buffer_.capacity(); }

private:
    static constexpr size_t kInitialBuffer = 16 * 1024;
    // Makes `n` bytes (at most the buffer's size) available from start_; the count available
    // when the stream ends first, or -1 on an error.
    ssize_t fill(size_t n);

    int fd_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0, end_ = 0;
};

// How a write waits for a peer that takes its bytes slowly. Without one, a write waits as long
// as the peer does not read. With one, it gives up (false) once the peer has taken nothing for
// `stallLimit`, or when `abandon` (asked a few times a second while it waits) says so;
// `progressed` runs whenever the peer took bytes that the write had to wait for (it reads).
struct SendPacing {
    std::chrono::milliseconds stallLimit{0};
    std::function<bool()> abandon;
    std::function<void()> progressed;
};

// Writes one whole frame, looping on partial writes and EINTR, never raising SIGPIPE.
// False when the peer is gone, stalled past the pacing's limit or the body is over the limit
// (nothing is written then).
bool writeFrame(int fd, FrameType type, uint64_t id, const std::vector<uint8_t>& body,
                const SendPacing* pacing = nullptr);

// Makes `frame`, whose first kFrameHeaderSize bytes were left for it and whose body follows,
// a whole frame by writing its header there: a body encoded in place is sent without a copy.
// False when the body is over the limit.
bool sealFrame(std::vector<uint8_t>& frame, FrameType type, uint64_t id);
// Writes bytes whole, as writeFrame does.
bool writeBytes(int fd, const uint8_t* data, size_t size, const SendPacing* pacing = nullptr);
// Writes the buffers whole, one after the other, in as few calls as the system takes.
bool writeBuffers(int fd, const std::vector<std::vector<uint8_t>>& buffers, const SendPacing* pacing = nullptr);

}  // namespace kw::xpc
