// One HTTP(S) transfer: the part of a download (download.h) that stands on libcurl. It lives in
// the library's network module, which is loaded on the first URL, so that a process playing
// local files never maps libcurl and the TLS and name-service libraries under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/core/modules.h"

namespace kw::audio::net {

class Transfer {
public:
    // Takes what arrives, on the thread that runs the transfer: each header line, or the
    // body's bytes. Answers the bytes it took; fewer end the transfer.
    using Receive = size_t (*)(const char* data, size_t size, void* user);

    virtual ~Transfer() = default;
    // Runs the transfer to its end, or until `stop` answers true: it is asked between steps, at
    // least every quarter of a second and at once after wake(). Answers 0, or the library's error
    // code of the failure.
    virtual int run(const std::function<bool()>& stop) = 0;
    // Wakes a running run() from another thread.
    virtual void wake() = 0;
    // The status code of the response being received (0 before one).
    virtual long responseCode() = 0;
};

inline constexpr char kNetModule[] = "libKWBass-net.so";
inline constexpr char kNetEntry[] = "kw_audio_net_calls";
struct NetCalls {
    static constexpr uint32_t kAbi = 1;
    uint32_t abi;
    // Sets up the HTTP library for the process; false when it cannot be.
    bool (*init)();
    // A transfer of `url` (http and https only, redirects followed, peers verified), asking for
    // the body from `from` on where that is not 0. Null, with the library's error code in
    // *error, when it cannot be set up.
    std::unique_ptr<Transfer> (*open)(const std::string& url, uint32_t connectTimeoutMs, int64_t from,
                                      Transfer::Receive header, Transfer::Receive data, void* user, int* error);
};

}  // namespace kw::audio::net
