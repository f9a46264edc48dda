#include "Metadata/MP4File/MP4Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <taglib/tdebuglistener.h>
#include <taglib/tstring.h>

namespace kw::mp4 {
namespace {

std::atomic<int> gLevel{static_cast<int>(LogLevel::Warning)};

// TagLib reports through one process-wide listener; ours applies the layer's level, so that
// silencing the layer also silences TagLib's parser warnings about odd files.
class LevelledListener final : public TagLib::DebugListener {
public:
    // TagLib keeps the pointer: hand it back its own listener when ours goes at exit.
    ~LevelledListener() override { TagLib::setDebugListener(nullptr); }

    void printMessage(const TagLib::String& msg) override { Log(LogLevel::Warning, msg.to8Bit(true)); }
};

void InstallListener() {
    // Made on first use, since the level may be set from static initialisers of other files.
    static LevelledListener listener;
    static std::once_flag once;
    std::call_once(once, [] { TagLib::setDebugListener(&listener); });
}

}  // namespace

void SetLogLevel(LogLevel level) {
    InstallListener();
    gLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel GetLogLevel() { return static_cast<LogLevel>(gLevel.load(std::memory_order_relaxed)); }

void Log(LogLevel level, std::string_view message) {
    if (level == LogLevel::None || static_cast<int>(level) > gLevel.load(std::memory_order_relaxed)) return;
    std::fprintf(stderr, "mp4: %.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace kw::mp4
