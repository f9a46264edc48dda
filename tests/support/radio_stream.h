// ICY streams for the tests: a title block as a station sends it, a whole body of audio with
// title blocks at their interval, and an endless station served on a loopback connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"

namespace kw::test {

// The head of an ICY answer: "ICY 200 OK" and the header lines given, each ending in "\r\n"
// ("icy-name: One\r\nicy-metaint: 8192\r\n").
inline std::string icyHead(const std::string& lines) { return "ICY 200 OK\r\n" + lines + "\r\n"; }

// A title block: a byte that counts 16-byte units, then the text padded with zeros to them
// (an empty text is the single byte 0).
inline std::string icyMetadata(const std::string& text) {
    const size_t units = (text.size() + 15) / 16;
    std::string block(1, char(units));
    block += text;
    block.resize(1 + units * 16, '\0');
    return block;
}

// Where a title block stands in an ICY body: its first byte and the byte after it.
struct IcyBlockPlace {
    size_t start, end;
};

// `audio` with a title block after every `interval` bytes of it but the last; the text of the
// n-th block (from 0) is `titleAt(n)`. `places`, when given, receives where the blocks stand.
inline std::string icyBody(const std::string& audio, size_t interval, const std::function<std::string(size_t)>& titleAt,
                           std::vector<IcyBlockPlace>* places = nullptr) {
    std::string body;
    for (size_t at = 0, n = 0; at < audio.size(); at += interval, n++) {
        body += audio.substr(at, interval);
        if (at + interval >= audio.size()) break;
        const size_t start = body.size();
        body += icyMetadata(titleAt(n));
        if (places) places->push_back({start, body.size()});
    }
    return body;
}

// A station that never ends: `audio` in a loop, `blockBytes` of it at a time with `pause`
// between, each followed by a title block when `titled` (the head then says icy-metaint).
// Runs until the client goes or the server stops.
struct RadioStation {
    std::string head;  // the whole ICY head, blank line included (icyHead)
    std::string audio;
    size_t blockBytes = 8192;
    bool titled = true;
    // The title text of the n-th block (from 0); none: empty blocks.
    std::function<std::string(int)> titleAt;
    std::chrono::milliseconds pause{2};
    // Falls silent before the block of that number until `release` (or the client goes).
    std::atomic<int> pauseBeforeBlock{-1};
    std::atomic<bool> release{false};

    void serve(int fd) {
        if (!sendAll(fd, head)) return;
        size_t at = 0;
        for (int block = 0;; block++) {
            if (block == pauseBeforeBlock && !holdSilent(fd, [this] { return release.load(); })) return;
            std::string data;
            while (data.size() < blockBytes) {
                const size_t n = std::min(blockBytes - data.size(), audio.size() - at);
                data.append(audio, at, n);
                at = (at + n) % audio.size();
            }
            if (titled) data += icyMetadata(titleAt ? titleAt(block) : "");
            if (!sendAll(fd, data)) return;
            std::this_thread::sleep_for(pause);
        }
    }
};

}  // namespace kw::test
