#include "engine/KWBassHistogramBuilder.h"

#include "platform/audio/holders.h"
#include "platform/dispatch/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

constexpr auto kUpdateInterval = std::chrono::milliseconds(60);
constexpr auto kPauseBetweenPositions = std::chrono::microseconds(2000);

}  // namespace

// One build: what stop() ends. Each build has its own, so that an update posted by a stopped
// build can never reach the callback of a later one.
struct KWBassHistogramBuilder::Build {
    std::atomic<bool> shouldStop{false};

    // A copy of the update callback, or empty once stop() dropped it.
    UpdateBlock update() const {
        std::lock_guard lock(mutex);
        return updateBlock;
    }
    void setUpdate(UpdateBlock block) {
        std::lock_guard lock(mutex);
        updateBlock = std::move(block);
    }
    void stop() {
        shouldStop.store(true);
        UpdateBlock dropped;
        std::lock_guard lock(mutex);
        std::swap(dropped, updateBlock);
    }
    // Hands `levels` to the update callback on the main queue, unless the build was stopped by
    // the time that runs.
    void post(int64_t count, std::vector<float> levels, const std::shared_ptr<Build>& self) {
        auto copy = std::make_shared<const std::vector<float>>(std::move(levels));
        dispatch_async(dispatch_get_main_queue(), [self, count, copy] {
            if (self->shouldStop.load()) return;
            if (UpdateBlock update = self->update()) update(count, copy);
        });
    }

private:
    mutable std::mutex mutex;
    UpdateBlock updateBlock;
};

struct KWBassHistogramBuilder::State {
    std::atomic<bool> isBuilding{false};
    mutable std::mutex mutex;  // guards the fields below
    int64_t totalBarCount = 0;
    std::string currentPath;
    std::vector<float> levels;
    std::shared_ptr<Build> build;
    // The running build's stream, freed by whichever of the build's end and stop() comes first.
    kw::bass::Channel stream;

    // Frees the running build's stream, if it was not freed yet (outside the lock).
    void freeStream() {
        kw::bass::Channel taken;
        {
            std::lock_guard lock(mutex);
            taken = std::move(stream);
        }
    }
};

std::shared_ptr<KWBassHistogramBuilder> KWBassHistogramBuilder::init() {
    return std::shared_ptr<KWBassHistogramBuilder>(new KWBassHistogramBuilder());
}

KWBassHistogramBuilder::KWBassHistogramBuilder() : state_(std::make_shared<State>()) {}

KWBassHistogramBuilder::~KWBassHistogramBuilder() { stop(); }

bool KWBassHistogramBuilder::startCreatingHistoForPath(const std::string& path, int64_t count, UpdateBlock updateBlock,
                                                       CompletionBlock completionBlock) {
    // Claimed before anything else, so that the flag is set before the worker runs (a worker
    // that ends at once clears it for good) and a second start is refused meanwhile.
    bool idle = false;
    if (!state_->isBuilding.compare_exchange_strong(idle, true)) return false;

    // The decoding stream belongs to the silent device 0, which no device switch of the engine
    // frees; the calling thread's own device is left as it was.
    const DWORD callersDevice = BASS_GetDevice();
    BASS_Init(0, 0, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    kw::bass::Channel stream(
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN));
    if (callersDevice != DWORD(-1)) BASS_SetDevice(callersDevice);
    if (!stream) {
        state_->isBuilding.store(false);
        if (updateBlock) updateBlock(0, nullptr);
        if (completionBlock) completionBlock();
        return false;
    }
    const DWORD ch = stream.get();
    {
        std::lock_guard lock(state_->mutex);
        state_->currentPath = path;
        state_->totalBarCount = count;
        state_->build = std::make_shared<Build>();
        state_->stream = std::move(stream);
    }
    return _createHistoForChannel(ch, count, std::move(updateBlock), std::move(completionBlock));
}

bool KWBassHistogramBuilder::_createHistoForChannel(uint32_t ch, int64_t count, UpdateBlock updateBlock,
                                                    CompletionBlock completionBlock) {
    const QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
    // A count below 2 has no step between positions: refused like a file without length.
    if (count < 2 || length == 0 || length == QWORD(-1)) {
        state_->freeStream();
        state_->isBuilding.store(false);
        if (updateBlock) updateBlock(0, nullptr);
        if (completionBlock) completionBlock();
        return false;
    }
    // At least a byte, so that a count beyond the length still walks to the end (and stops).
    const QWORD step = std::max<QWORD>(1, length / QWORD(count - 1));
    std::shared_ptr<Build> build;
    {
        std::lock_guard lock(state_->mutex);
        build = state_->build;
    }
    build->setUpdate(std::move(updateBlock));
    dispatch_queue_t queue = dispatch_queue_create("histo_build_queue", DISPATCH_QUEUE_CONCURRENT);
    dispatch_async(queue, [state = state_, build, ch, count, step, completionBlock = std::move(completionBlock)] {
        runBuild(state, build, ch, count, step, completionBlock);
    });
    return true;
}

void KWBassHistogramBuilder::runBuild(const std::shared_ptr<State>& state, const std::shared_ptr<Build>& build,
                                      uint32_t ch, int64_t count, uint64_t step,
                                      const CompletionBlock& completionBlock) {
    // Levels are taken in single precision throughout: log10(65535) / 4 maps an energy of 65535
    // to 1 and anything below about 4096 to 0.
    const float d = std::log10(65535.0f) / 4.0f;
    std::vector<float> list;
    auto mark = std::chrono::steady_clock::now();
    float e = 0, m = 0;
    QWORD p = 0;
    if (BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE)) {
        for (;;) {
            if (build->shouldStop.load()) break;
            const DWORD level = BASS_ChannelGetLevel(ch);  // 0 when the read fails
            e = e + float((level & 0xFFFF) + (level >> 16)) * 0.8f;
            float v = std::log10(e) / d - 3.0f;
            if (!std::isfinite(v) || v < 0) v = 0;
            list.push_back(v);
            p += step;
            auto now = std::chrono::steady_clock::now();
            if (now - mark > kUpdateInterval && build->update()) {
                build->post(count, list, build);
                mark = now;
            }
            m = std::max(v, m);
            std::this_thread::sleep_for(kPauseBetweenPositions);
            e = e * 0.2f;
            // Refused beyond the end, and once stop() freed the stream.
            if (!BASS_ChannelSetPosition(ch, p, BASS_POS_BYTE)) break;
        }
    }
    if (build->update()) {
        // A silent file keeps its zeros: there is nothing to scale by.
        if (m > 0)
            for (float& v : list) v /= m;
        build->post(count, list, build);
    }
    if (!build->shouldStop.load() && completionBlock) completionBlock();
    {
        std::lock_guard lock(state->mutex);
        state->levels = std::move(list);
    }
    state->freeStream();
    state->isBuilding.store(false);
}

void KWBassHistogramBuilder::stop() {
    std::shared_ptr<Build> build;
    {
        std::lock_guard lock(state_->mutex);
        build = state_->build;
    }
    // The flag first: a worker whose next call fails on the freed stream then finds it set,
    // and delivers nothing more.
    if (build) build->stop();
    state_->freeStream();
}

bool KWBassHistogramBuilder::isBuilding() const { return state_->isBuilding.load(); }

int64_t KWBassHistogramBuilder::totalBarCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->totalBarCount;
}

std::string KWBassHistogramBuilder::currentPath() const {
    std::lock_guard lock(state_->mutex);
    return state_->currentPath;
}

std::vector<float> KWBassHistogramBuilder::levels() const {
    std::lock_guard lock(state_->mutex);
    return state_->levels;
}
