// Stopping a read from another thread. While a ReadCancellationScope lives on a thread, every
// file the library reads on that thread looks at the scope's flag before each block it reads;
// once the flag is set, the file reads as if it ended there, so whatever the handler was doing
// (a frame search through gigabytes, say) ends at its next read. The read then fails or gives
// values cut short: a caller that set the flag drops what it gives.
#pragma once

#include <atomic>

namespace Trellum::Audio {

class ReadCancellationScope final {
public:
    explicit ReadCancellationScope(const std::atomic<bool>& cancelled);
    ~ReadCancellationScope();
    ReadCancellationScope(const ReadCancellationScope&) = delete;
    ReadCancellationScope& operator=(const ReadCancellationScope&) = delete;

    // True when the innermost scope of this thread was cancelled.
    static bool Cancelled();

private:
    const std::atomic<bool>* outer;
};

}  // namespace Trellum::Audio
