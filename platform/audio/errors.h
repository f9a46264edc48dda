// The last error code of each thread: a failing call stores its reason, a successful one 0.
#pragma once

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

}  // namespace kw::audio
