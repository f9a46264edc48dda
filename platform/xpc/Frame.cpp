#include "platform/xpc/Frame.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kwxpc {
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

}  // namespace

ReadResult readFrame(int fd, Frame& out) {
    uint8_t header[kFrameHeaderSize];
    ssize_t got = readAll(fd, header, sizeof header);
    if (got == 0) return ReadResult::closed;
    if (got != ssize_t(sizeof header)) return ReadResult::malformed;
    uint32_t magic = loadLE<uint32_t>(header);
    uint32_t length = loadLE<uint32_t>(header + 4);
    uint8_t type = header[8];
    if (magic != kFrameMagic || length > kMaxFrameBody || type < 1 || type > 4 || header[9] || header[10] ||
        header[11])
        return ReadResult::malformed;
    out.type = FrameType(type);
    out.id = loadLE<uint64_t>(header + 12);
    out.body.resize(length);
    if (length && readAll(fd, out.body.data(), length) != ssize_t(length)) return ReadResult::malformed;
    return ReadResult::frame;
}

bool writeFrame(int fd, FrameType type, uint64_t id, const std::vector<uint8_t>& body) {
    if (body.size() > kMaxFrameBody) return false;
    uint8_t header[kFrameHeaderSize] = {};
    storeLE<uint32_t>(header, kFrameMagic);
    storeLE<uint32_t>(header + 4, uint32_t(body.size()));
    header[8] = uint8_t(type);
    storeLE<uint64_t>(header + 12, id);
    iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(body.data()), body.size()}};
    size_t total = sizeof header + body.size();
    size_t sent = 0;
    while (sent < total) {
        // Skip what is already out, then send the rest in one call.
        iovec part[2];
        int n = 0;
        size_t skip = sent;
        for (auto& v : iov) {
            if (skip >= v.iov_len) {
                skip -= v.iov_len;
                continue;
            }
            part[n].iov_base = static_cast<uint8_t*>(v.iov_base) + skip;
            part[n].iov_len = v.iov_len - skip;
            skip = 0;
            ++n;
        }
        msghdr msg{};
        msg.msg_iov = part;
        msg.msg_iovlen = size_t(n);
        ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += size_t(r);
    }
    return true;
}

}  // namespace kwxpc
