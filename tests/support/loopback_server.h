// A web server on 127.0.0.1 for the tests and benchmarks that stream over the network.
//
//   LoopbackServer server(handler);            one connection at a time, on the server's thread
//   LoopbackServer server(handler, LoopbackServer::eachOnItsOwnThread);
//                                              every connection served at once (a client that
//                                              opens a second one while the first is open)
//   server.url("/a.flac"), server.connections(), server.stopping()
//
// A handler gets the connection's socket and the request as read up to its blank line, and
// answers it: by hand with sendAll/sendInPieces, or with serveBody() for a file's bytes with
// or without a Content-Length, chunked, with or without ranges, paced or falling silent. An
// endless ICY station is in radio_stream.h.
//
// When the server goes (its destructor), it stops accepting and shuts down every connection
// still open, so that a handler blocked in a send or a wait for the server's stop returns; it
// waits for every handler to return. A handler that loops checks stopping() or the result of
// its sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kw::test {

// The bytes of a file, to serve (empty when it cannot be read).
inline std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Sends all of `data`; false once the peer has gone.
inline bool sendAll(int fd, std::string_view data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Sends `data` in pieces cut at `cuts` (ascending offsets), each on its own with a pause
// between, so that the reader gets them in separate reads.
inline bool sendInPieces(int fd, std::string_view data, const std::vector<size_t>& cuts) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t at = 0;
    for (size_t cut : cuts) {
        if (cut <= at || cut >= data.size()) continue;
        if (!sendAll(fd, data.substr(at, cut - at))) return false;
        at = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sendAll(fd, data.substr(at));
}

// The path of a request ("/a.flac" of "GET /a.flac HTTP/1.1").
inline std::string requestPath(const std::string& request) {
    const size_t start = request.find(' ');
    if (start == std::string::npos) return "";
    const size_t end = request.find_first_of(" \r\n", start + 1);
    return request.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// The value of a request's header (the name in any case), without the blanks around it.
inline std::optional<std::string> requestHeader(const std::string& request, std::string_view name) {
    for (size_t line = request.find("\r\n"); line != std::string::npos; line = request.find("\r\n", line + 2)) {
        const size_t start = line + 2, end = std::min(request.find("\r\n", start), request.size());
        const size_t colon = request.find(':', start);
        if (colon >= end || colon - start != name.size()) continue;
        if (!std::equal(name.begin(), name.end(), request.begin() + std::ptrdiff_t(start), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            continue;
        std::string value = request.substr(colon + 1, end - colon - 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        return value;
    }
    return std::nullopt;
}

// Holds a connection open without a word until `resume` says so (polled every millisecond),
// `limit` passes, the client goes or the server stops. True when the connection is still
// there to be answered.
inline bool holdSilent(int fd, const std::function<bool()>& resume = nullptr,
                       std::chrono::milliseconds limit = std::chrono::hours(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(resume && resume())) {
        if (std::chrono::steady_clock::now() >= deadline) return true;
        pollfd watched{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&watched, 1, 1) <= 0) continue;
        if (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
        char ignored[512];  // whatever more the client sends is read and dropped
        if (::recv(fd, ignored, sizeof ignored, MSG_DONTWAIT) == 0) return false;
    }
    return true;
}

class LoopbackServer {
public:
    using Handler = std::function<void(int fd, const std::string& request)>;
    enum Connections { oneAtATime, eachOnItsOwnThread };

    explicit LoopbackServer(Handler handler, Connections connections = oneAtATime)
        : handler_(std::move(handler)), concurrent_(connections == eachOnItsOwnThread) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~LoopbackServer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            for (int client : open_) ::shutdown(client, SHUT_RDWR);
        }
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& thread : served_) thread.join();
        ::close(fd_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    // Connections accepted so far (counted before their request is read).
    int connections() const { return connections_; }
    bool stopping() const { return stop_; }

    // A port on 127.0.0.1 that nobody listens on at the moment.
    static int unusedPort() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // Whether something accepts connections on `port` of 127.0.0.1.
    static bool listening(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return up;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void accept() {
        for (;;) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            {
                std::lock_guard lock(mutex_);
                if (stop_) {
                    ::close(client);
                    return;
                }
                open_.push_back(client);
            }
            connections_++;
            if (concurrent_)
                served_.emplace_back([this, client] { serve(client); });
            else
                serve(client);
        }
    }

    void serve(int client) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, size_t(n));
        }
        if (!stop_) handler_(client, request);
        {
            std::lock_guard lock(mutex_);
            open_.erase(std::find(open_.begin(), open_.end(), client));
        }
        ::close(client);
    }

    Handler handler_;
    const bool concurrent_;
    int fd_ = -1, port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::vector<int> open_;            // connections being served
    std::vector<std::thread> served_;  // their threads, with eachOnItsOwnThread
    std::thread acceptor_;
};

// A file's bytes served to a request, the way a web server may send them.
struct ServedBody {
    enum Length {
        contentLength,  // a Content-Length header
        chunked,        // Transfer-Encoding: chunked
        untilClosed,    // neither: the body ends when the connection does
    };
    std::string bytes;
    std::string contentType;  // none when empty
    Length length = contentLength;
    // "Accept-Ranges: bytes", and a request "Range: bytes=N-" (or "bytes=N-M") answered with 206
    // and those bytes.
    // Without, the header is not sent and a range request is answered in full with 200.
    bool ranges = false;
    std::string extraHeaders;  // whole lines, each ending in "\r\n"
    // Sent in pieces of `piece` bytes with `pause` between them (0: all at once).
    size_t piece = 0;
    std::chrono::milliseconds pause{0};
    // After this many bytes of the body (counted from the first byte sent), the server falls
    // silent (holdSilent) until `resume` says so or `stallLimit` passes; without `resume`,
    // until the client goes or the server stops.
    size_t stallAfter = std::string::npos;
    std::function<bool()> resume;
    std::chrono::milliseconds stallLimit = std::chrono::hours(1);
};

// Answers one request with `body`. False once the client has gone.
inline bool serveBody(int fd, const std::string& request, const ServedBody& body) {
    size_t from = 0, to = body.bytes.size();  // the bytes [from, to) are sent
    std::optional<std::string> range = body.ranges ? requestHeader(request, "Range") : std::nullopt;
    if (range && range->rfind("bytes=", 0) == 0) {
        char* end = nullptr;
        from = std::strtoull(range->c_str() + 6, &end, 10);
        if (*end == '-' && std::isdigit(static_cast<unsigned char>(end[1])))
            to = std::min<size_t>(to, std::strtoull(end + 1, nullptr, 10) + 1);
        if (from >= to)
            return sendAll(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                   std::to_string(body.bytes.size()) + "\r\nContent-Length: 0\r\n\r\n");
    } else {
        range.reset();
    }
    const std::string_view sent = std::string_view(body.bytes).substr(from, to - from);
    std::string head = range ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (!body.contentType.empty()) head += "Content-Type: " + body.contentType + "\r\n";
    if (body.ranges) head += "Accept-Ranges: bytes\r\n";
    if (range)
        head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                std::to_string(body.bytes.size()) + "\r\n";
    if (body.length == ServedBody::contentLength) head += "Content-Length: " + std::to_string(sent.size()) + "\r\n";
    if (body.length == ServedBody::chunked) head += "Transfer-Encoding: chunked\r\n";
    head += body.extraHeaders + "Connection: close\r\n\r\n";
    if (!sendAll(fd, head)) return false;

    const size_t piece = body.piece ? body.piece : sent.size();
    for (size_t at = 0; at < sent.size();) {
        if (at == body.stallAfter && !holdSilent(fd, body.resume, body.stallLimit)) return false;
        size_t end = std::min(at + piece, sent.size());
        if (at < body.stallAfter && end > body.stallAfter) end = body.stallAfter;
        const std::string_view part = sent.substr(at, end - at);
        if (body.length == ServedBody::chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            if (!sendAll(fd, std::string(size) + std::string(part) + "\r\n")) return false;
        } else if (!sendAll(fd, part)) {
            return false;
        }
        at = end;
        if (body.pause.count() && at < sent.size()) std::this_thread::sleep_for(body.pause);
    }
    return body.length != ServedBody::chunked || sendAll(fd, "0\r\n\r\n");
}

// A handler that answers every request with `body`.
inline LoopbackServer::Handler serving(ServedBody body) {
    return [body = std::move(body)](int fd, const std::string& request) { serveBody(fd, request, body); };
}

}  // namespace kw::test
