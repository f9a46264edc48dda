// The waveform overview of an audio file: one level per position, at evenly spaced byte
// positions through the whole file, each 0 or more; after the final normalisation the largest
// is 1. The file is decoded on a stream of the builder's own (playback is not disturbed), on a
// concurrent queue of its own per build ("histo_build_queue"), and the levels found so far reach
// the update callback on the main queue about every 0.06 s.
//
// Threads: started and stopped from the host's main queue (stop and release from any thread).
// The worker sleeps 2 ms per position so that it takes little processor time next to playback.
// Updates run on the main queue; the completion runs on the build's own queue.
#pragma once

#include "platform/foundation/object.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KWBassHistogramBuilder final : public kw::Object {
public:
    // A copy of the levels made for one call; null for "none".
    using Levels = std::shared_ptr<const std::vector<float>>;
    // (the count given at the start, the levels so far); (0, none) when no build could start.
    using UpdateBlock = std::function<void(int64_t count, const Levels& levels)>;
    using CompletionBlock = std::function<void()>;

    static std::shared_ptr<KWBassHistogramBuilder> init();
    // Release runs stop.
    ~KWBassHistogramBuilder() override;

    // Starts a build of about `count` levels (at least 2) of the file at `path`. NO while a
    // build runs (neither callback is called). NO, with both callbacks called at once on this
    // thread with (0, none), when the file cannot be opened, has no length or the count is
    // below 2. Either callback may be empty.
    bool startCreatingHistoForPath(const std::string& path, int64_t count, UpdateBlock updateBlock,
                                   CompletionBlock completionBlock);
    // Ends the running build at its next step: its stream is freed, and no further update
    // (including one already posted) and no completion is delivered. Any thread.
    void stop();

    bool isBuilding() const;
    // The count asked for by the last started build.
    int64_t totalBarCount() const;
    // The file of the last started build.
    std::string currentPath() const;
    // The levels of the last finished (or stopped) build: normalised when it had an update
    // callback, raw otherwise.
    std::vector<float> levels() const;

    std::string className() const override { return "KWBassHistogramBuilder"; }

private:
    struct Build;
    struct State;

    KWBassHistogramBuilder();
    // Reads the stream's length and dispatches the worker; NO (callbacks called at once) when
    // there is nothing to build.
    bool _createHistoForChannel(uint32_t ch, int64_t count, UpdateBlock updateBlock, CompletionBlock completionBlock);
    static void runBuild(const std::shared_ptr<State>& state, const std::shared_ptr<Build>& build, uint32_t ch,
                         int64_t count, uint64_t step, const CompletionBlock& completionBlock);

    // Shared with the worker, which may outlive the builder.
    const std::shared_ptr<State> state_;
};
