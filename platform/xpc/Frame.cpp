#include "platform/xpc/Frame.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kw::xpc {
namespace {

template <typename T>
T loadLE(const uint8_t* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(p[i]) << (8 * i);
    return v;
}

template <typename T>
void storeLE(uint8_t* p, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}

// Reads exactly n bytes; returns the count read before the end of the stream (n when whole),
// or -1 on an error.
ssize_t readAll(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, p + got, n - got, 0);
        if (r > 0) {
            got += size_t(r);
        } else if (r == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else {
            return got == 0 && (errno == ECONNRESET || errno == EPIPE) ? 0 : -1;
        }
    }
    return ssize_t(got);
}

// Reads the rest of a body of `length` bytes, after the `body.size()` already there. Room
// grows with the bytes that came, never far ahead of what the header claims: at most twice
// what was received, or a first step that holds a usual picture whole.
bool readBody(int fd, std::vector<uint8_t>& body, size_t length) {
    constexpr size_t kFirstStep = 256 * 1024;
    while (body.size() < length) {
        size_t have = body.size();
        body.resize(std::min<size_t>(length, std::max<size_t>(have * 2, kFirstStep)));
        size_t want = body.size() - have;
        if (readAll(fd, body.data() + have, want) != ssize_t(want)) return false;
    }
    return true;
}

}  // namespace

namespace {

void storeHeader(uint8_t* header, FrameType type, uint64_t id, uint32_t length) {
    storeLE<uint32_t>(header, kFrameMagic);
    storeLE<uint32_t>(header + 4, length);
    header[8] = uint8_t(type);
    header[9] = header[10] = header[11] = 0;
    storeLE<uint64_t>(header + 12, id);
}

// Checks a header and takes its fields; false for anything but a frame of ours within the limits.
bool parseHeader(const uint8_t* header, const FrameLimits& limits, Frame& out, uint32_t& length) {
    uint32_t magic = loadLE<uint32_t>(header);
    length = loadLE<uint32_t>(header + 4);
    uint8_t type = header[8];
    if (magic != kFrameMagic || type < 1 || type > 4 || length > limits.of(type) || header[9] || header[10] ||
        header[11])
        return false;
    out.type = FrameType(type);
    out.id = loadLE<uint64_t>(header + 12);
    return true;
}

}  // namespace

uint32_t FrameLimits::of(uint8_t type) const {
    switch (FrameType(type)) {
    case FrameType::hello: return std::min(hello, kMaxFrameBody);
    case FrameType::send:
    case FrameType::call: return std::min(message, kMaxFrameBody);
    case FrameType::reply: return std::min(reply, kMaxFrameBody);
    }
    return 0;
}

ssize_t FrameReader::fill(size_t n) {
    if (end_ - start_ >= n) return ssize_t(n);
    if (start_ + n > buffer_.size() && start_ > 0) {
        // Move what is left to the front to make room.
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (end_ - start_ < n) {
        ssize_t r = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (r > 0) {
            end_ += size_t(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            return end_ == start_ && (errno == ECONNRESET || errno == EPIPE) ? 0 : -1;
        }
    }
    return ssize_t(std::min(n, end_ - start_));
}

bool FrameReader::hasBufferedFrame() const {
    if (end_ - start_ < kFrameHeaderSize) return false;
    return end_ - start_ >= kFrameHeaderSize + loadLE<uint32_t>(buffer_.data() + start_ + 4);
}

ReadResult FrameReader::next(Frame& out, const FrameLimits& limits) {
    ssize_t got = fill(kFrameHeaderSize);
    if (got == 0) return ReadResult::closed;
    uint32_t length = 0;
    if (got != ssize_t(kFrameHeaderSize) || !parseHeader(buffer_.data() + start_, limits, out, length))
        return ReadResult::malformed;
    const size_t whole = kFrameHeaderSize + length;
    if (whole <= buffer_.size() || end_ - start_ >= whole) {
        if (fill(whole) != ssize_t(whole)) return ReadResult::malformed;
        const uint8_t* body = buffer_.data() + start_ + kFrameHeaderSize;
        out.body.assign(body, body + length);
        start_ += whole;
        if (start_ == end_) start_ = end_ = 0;
        return ReadResult::frame;
    }
    // A frame larger than the buffer (a picture) is read into its body straight from the
    // socket, after what came with its header.
    const uint8_t* buffered = buffer_.data() + start_ + kFrameHeaderSize;
    out.body.assign(buffered, buffered + (end_ - start_ - kFrameHeaderSize));
    start_ = end_ = 0;
    return readBody(fd_, out.body, length) ? ReadResult::frame : ReadResult::malformed;
}

ReadResult readFrame(int fd, Frame& out, const FrameLimits& limits) {
    uint8_t header[kFrameHeaderSize];
    ssize_t got = readAll(fd, header, sizeof header);
    if (got == 0) return ReadResult::closed;
    uint32_t length = 0;
    if (got != ssize_t(sizeof header) || !parseHeader(header, limits, out, length)) return ReadResult::malformed;
    out.body.clear();
    return readBody(fd, out.body, length) ? ReadResult::frame : ReadResult::malformed;
}

bool sealFrame(std::vector<uint8_t>& frame, FrameType type, uint64_t id) {
    if (frame.size() < kFrameHeaderSize || frame.size() - kFrameHeaderSize > kMaxFrameBody) return false;
    storeHeader(frame.data(), type, id, uint32_t(frame.size() - kFrameHeaderSize));
    return true;
}

namespace {

// Sends the buffers whole (`iov` is used up as they go); see SendPacing.
bool sendAll(int fd, iovec* iov, size_t count, const SendPacing* pacing) {
    // How often a paced write that waits looks at its limit and its abandon test.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    size_t first = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    bool waited = false;
    for (;;) {
        // Skip what is already out, then send the rest in one call.
        while (first < count && iov[first].iov_len == 0) ++first;
        if (first == count) break;
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
        ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (pacing ? MSG_DONTWAIT : 0));
        if (r < 0) {
            if (errno == EINTR) continue;
            if (!pacing || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            // The peer's buffer is full: wait for room a slice at a time.
            auto now = std::chrono::steady_clock::now();
            if (now - lastProgress >= pacing->stallLimit || (pacing->abandon && pacing->abandon())) return false;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(pacing->stallLimit - (now - lastProgress));
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, int(std::min(left, std::chrono::milliseconds(kSlice)).count()));
            waited = true;
            continue;
        }
        for (size_t done = size_t(r); done > 0; ++first) {
            const size_t part = std::min(done, iov[first].iov_len);
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + part;
            iov[first].iov_len -= part;
            done -= part;
            if (iov[first].iov_len > 0) break;
        }
        if (pacing && r > 0) {
            lastProgress = std::chrono::steady_clock::now();
            if (waited && pacing->progressed) pacing->progressed();
            waited = false;
        }
    }
    return true;
}

}  // namespace

bool writeBytes(int fd, const uint8_t* data, size_t size, const SendPacing* pacing) {
    iovec iov{const_cast<uint8_t*>(data), size};
    return sendAll(fd, &iov, 1, pacing);
}

bool writeBuffers(int fd, const std::vector<std::vector<uint8_t>>& buffers, const SendPacing* pacing) {
    std::vector<iovec> iov;
    iov.reserve(buffers.size());
    for (const auto& b : buffers) iov.push_back({const_cast<uint8_t*>(b.data()), b.size()});
    return sendAll(fd, iov.data(), iov.size(), pacing);
}

bool writeFrame(int fd, FrameType type, uint64_t id, const std::vector<uint8_t>& body, const SendPacing* pacing) {
    if (body.size() > kMaxFrameBody) return false;
    uint8_t header[kFrameHeaderSize];
    storeHeader(header, type, id, uint32_t(body.size()));
    iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(body.data()), body.size()}};
    return sendAll(fd, iov, 2, pacing);
}

}  // namespace kw::xpc
