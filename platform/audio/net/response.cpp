/*
 * Turns the text of a server's answer into status, length, title interval and range support.
 * Header lines go one at a time through addLine(), which keeps them for tags() and picks out the
 * fields it knows. When the head arrives as body bytes, BodyHead gathers them across calls, then
 * replays its lines through the same addLine().
 */
#include "platform/audio/net/response.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kw::audio::net {

namespace {

bool startsWithNoCase(std::string_view s, const char* prefix) {
    size_t n = std::strlen(prefix);
    // The size check comes first: a view has no closing NUL to stop the comparison.
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

std::string headerValue(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    size_t at = line.find_first_not_of(" \t", colon + 1);
    return at == std::string_view::npos ? std::string() : std::string(line.substr(at));
}

// The status code of "HTTP/1.1 200 OK" or "ICY 200 OK"; 0 when there is none.
int statusOf(std::string_view line) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    int code = 0;
    // Three digits at most; a shorter line ends the loop early, and a non-digit among them gives
    // 0.
    for (size_t i = space + 1; i < line.size() && i < space + 4; i++) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

}  // namespace

bool ResponseHead::addLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/") || line.starts_with("ICY ")) {
        lines_.clear();
        icy_ = line.starts_with("ICY ");
        status_ = statusOf(line);
        contentLength_ = -1;
        metaInterval_ = 0;
        acceptsRanges_ = false;
    }
    // Not stored, as an empty string would end the list in tags() early.
    if (line.empty()) return true;
    lines_.emplace_back(line);
    if (startsWithNoCase(line, "icy-metaint:"))
        metaInterval_ = size_t(std::strtoull(headerValue(line).c_str(), nullptr, 10));
    if (startsWithNoCase(line, "content-length:"))
        contentLength_ = std::max<int64_t>(-1, std::strtoll(headerValue(line).c_str(), nullptr, 10));
    if (startsWithNoCase(line, "accept-ranges:")) acceptsRanges_ = startsWithNoCase(headerValue(line), "bytes");
    return false;
}

std::vector<char> ResponseHead::tags() const {
    std::vector<char> out;
    for (const auto& l : lines_) out.insert(out.end(), l.c_str(), l.c_str() + l.size() + 1);
    out.push_back('\0');
    return out;
}

BodyHead::Result BodyHead::feed(const char* data, size_t size, ResponseHead& head, std::string* rest) {
    raw_.append(data, size);
    // Under four bytes the prefix cannot be judged yet, so a short first piece waits for more.
    if (raw_.size() >= 4 && !raw_.starts_with("ICY ")) return Result::invalid;  // not a response we know
    size_t end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return raw_.size() > kMaxHead ? Result::invalid : Result::more;
    // For "ICY 200 OK\r\n\r\n" end is 10: the line at 0 is taken, at becomes 12 and the loop
    // stops.
    for (size_t at = 0; at <= end;) {
        size_t eol = raw_.find("\r\n", at);
        head.addLine(std::string_view(raw_).substr(at, eol - at));
        at = eol + 2;
    }
    head.addLine("");
    *rest = raw_.substr(end + 4);
    raw_.clear();
    return Result::done;
}

}  // namespace kw::audio::net
