/*
 * Keeps the last error code per thread, so concurrent calls never overwrite each other's.
 */
#include "platform/audio/core/errors.h"

namespace kw::audio {

namespace {
thread_local int t_error = BASS_OK;
}

void setError(int code) { t_error = code; }
int lastError() { return t_error; }

}  // namespace kw::audio

extern "C" int BASS_ErrorGetCode(void) { return kw::audio::lastError(); }
