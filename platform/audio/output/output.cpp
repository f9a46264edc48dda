/*
 * Reads the clock choice from the environment afresh on each call.
 */
#include "platform/audio/output/output.h"

#include <cstdlib>
#include <cstring>

namespace kw::audio {

bool fastClockRequested() {
    const char* v = std::getenv("KWAUDIO_CLOCK");
    // An unset variable gives null, which strcmp cannot take.
    return v && std::strcmp(v, "fast") == 0;
}

}  // namespace kw::audio
