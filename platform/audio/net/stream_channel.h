// Channels decoded from bytes that arrive over time (a download, a caller's read procedure).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/decode/decoder.h"

namespace kw::audio {

// A byte source that fills in the background and can run dry.
class Feed : public ByteSource {
public:
    virtual int64_t downloaded() const = 0;  // bytes taken in so far
    virtual bool dry() const = 0;            // nothing buffered and more to come
    // The decoding waits for bytes that a slow read is still fetching: whoever waits for the
    // decoding should stop waiting and let the channel stall.
    virtual bool stuck() const { return dry(); }
    virtual bool buffered(size_t bytes) const = 0;  // that many bytes ready, or nothing more to come
    virtual void abort() = 0;                       // ends the filling and wakes a waiting reader
    // Reads from `deadline` on answer 0 at once (time_point::max() for none), so that the
    // opening of a stream is bounded however slowly the bytes arrive; and whether one did.
    virtual void setReadDeadline(std::chrono::steady_clock::time_point deadline) {}
    virtual bool readDeadlinePassed() const { return false; }
    // Ends the filling for good and waits for the caller's procedures running on the feed's
    // thread; none is called afterwards (the close procedure, where there is one, has run).
    virtual void stop() { abort(); }
    // Tags of the kind (HTTP, ICY, META), null where there are none. META with the number of
    // title blocks whose syncs have fired.
    virtual const char* tags(DWORD type, uint32_t metasFired) const { return nullptr; }
    virtual uint32_t metaCount() const { return 0; }
    // From now on read once, in order, from the start: another() gives no further readers.
    virtual void readAsStream() {}
};

// Opens the decoder on the feed and makes a channel of it, waiting until half the buffer is
// decoded or the whole stream is; answers the handle, or 0 with the error set. The opening and
// the wait end by `deadline` (max() for an opening that waits as long as the bytes take; the
// wait then ends after `prebufferMs`).
DWORD createFeedStream(std::shared_ptr<Feed> feed, DWORD flags, const std::string& name,
                       std::chrono::steady_clock::time_point deadline, uint32_t prebufferMs);

}  // namespace kw::audio
