// The last error code of each thread: a failing call stores its reason, a successful one 0.
#pragma once

#include <new>

#include "platform/audio/audiolib.h"

namespace kw::audio {

void setError(int code);
int lastError();

// Stores the code and answers the failure value of the call (0, FALSE, -1, ...).
template <typename T = DWORD>
T fail(int code, T value = T{}) {
    setError(code);
    return value;
}

template <typename T>
T succeed(T value) {
    setError(BASS_OK);
    return value;
}

// Runs the body of a C entry point: no C++ exception crosses into a C caller. One that escapes
// the body becomes the library's error code (memory, or unknown) and the call's failure value.
template <typename T, typename Body>
T guarded(T failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(BASS_ERROR_MEM, failure);
    } catch (...) {
        return fail(BASS_ERROR_UNKNOWN, failure);
    }
}

}  // namespace kw::audio
