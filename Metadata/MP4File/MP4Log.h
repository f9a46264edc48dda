#pragma once
// The layer's own diagnostics and TagLib's, under one process-wide level: the metadata
// library logs through its own logger and silences both (MP4Metadata.cpp).

#include <string_view>

namespace kw::mp4 {

/// Verbosity of the layer's own diagnostics and of TagLib's debug output, process-wide.
/// `None` silences both; messages go to standard error otherwise.
enum class LogLevel : int {
    None = 0,
    Error = 1,
    Warning = 2,
    Info = 3,
    Verbose = 4,
};

void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();

/// Writes one diagnostic line when the current level admits it.
void Log(LogLevel level, std::string_view message);

}  // namespace kw::mp4
