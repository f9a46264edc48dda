/*
 * Checks and stores the library's process-wide options and reads them back through the C calls.
 * Both directions go through one Config object whose fields are atomics, so threads may set and
 * read options without a lock. A refused value leaves the old one in place, and each call records
 * its outcome as the calling thread's last error.
 */
#include "platform/audio/core/config.h"

#include "platform/audio/audiolib.h"
#include "platform/audio/core/errors.h"
#include "platform/audio/output/device.h"

namespace kw::audio {

Config& Config::shared() {
    // Never deleted, so threads still running at process exit can go on reading options.
    static Config* config = new Config;
    return *config;
}

}  // namespace kw::audio

using namespace kw::audio;

// The shift binds tighter than the OR: a BASSVERSION of 0x204 would give 0x02041100.
extern "C" DWORD BASS_GetVersion(void) { return succeed(DWORD(BASSVERSION) << 16 | 0x1100); }

extern "C" BOOL BASS_SetConfig(DWORD option, DWORD value) {
    return guarded(FALSE, [&]() -> BOOL {
        Config& c = Config::shared();
        switch (option) {
        case BASS_CONFIG_BUFFER:
            if (value < 10 || value > 5000) return fail(BASS_ERROR_ILLPARAM);
            c.bufferMs = value;
            break;
        case BASS_CONFIG_UPDATEPERIOD:
            // 0 passes as a special case; otherwise 5 to 100 is taken, so 4 and 101 are refused.
            if (value != 0 && (value < 5 || value > 100)) return fail(BASS_ERROR_ILLPARAM);
            c.updatePeriodMs = value;
            break;
        // Any nonzero value is stored as 1, so setting 5 reads back as 1.
        case BASS_CONFIG_CURVE_VOL: c.volumeCurveLog = value ? 1 : 0; break;
        case BASS_CONFIG_FLOATDSP: c.floatDsp = value ? 1 : 0; break;
        case BASS_CONFIG_UPDATETHREADS:
            if (value > 16) return fail(BASS_ERROR_ILLPARAM);
            c.updateThreads = value;
            // Comes after the store: the call carries no count, so the new one must already be in
            // Config.
            updateThreadsChanged();
            break;
        case BASS_CONFIG_SRC:
            if (value > 4) return fail(BASS_ERROR_ILLPARAM);
            c.resampleQuality = value;
            break;
        // The read-ahead and network options size buffers: a value that would ask for more than the
        // library ever holds for one stream is refused, so that no setting makes a later stream fail.
        case BASS_CONFIG_ASYNCFILE_BUFFER:
            if (value > Config::kMaxAsyncFileBuffer) return fail(BASS_ERROR_ILLPARAM);
            c.asyncFileBuffer = value;
            break;
        case BASS_CONFIG_NET_TIMEOUT: c.netTimeoutMs = value; break;
        case BASS_CONFIG_NET_BUFFER:
            if (value > Config::kMaxNetBufferMs) return fail(BASS_ERROR_ILLPARAM);
            c.netBufferMs = value;
            break;
        case BASS_CONFIG_NET_READTIMEOUT: c.netReadTimeoutMs = value; break;
        default: return fail(BASS_ERROR_ILLTYPE);
        }
        return succeed(TRUE);
    });
}

// 0xFFFFFFFF is the failure answer, but the two network timeouts accept that value too, so only
// the error code, which success resets, tells them apart.
extern "C" DWORD BASS_GetConfig(DWORD option) {
    return guarded(DWORD(-1), [&]() -> DWORD {
        Config& c = Config::shared();
        switch (option) {
        case BASS_CONFIG_BUFFER: return succeed(c.bufferMs.load());
        case BASS_CONFIG_UPDATEPERIOD: return succeed(c.updatePeriodMs.load());
        case BASS_CONFIG_CURVE_VOL: return succeed(c.volumeCurveLog.load());
        case BASS_CONFIG_FLOATDSP: return succeed(c.floatDsp.load());
        case BASS_CONFIG_UPDATETHREADS: return succeed(c.updateThreads.load());
        case BASS_CONFIG_SRC: return succeed(c.resampleQuality.load());
        case BASS_CONFIG_ASYNCFILE_BUFFER: return succeed(c.asyncFileBuffer.load());
        case BASS_CONFIG_NET_TIMEOUT: return succeed(c.netTimeoutMs.load());
        case BASS_CONFIG_NET_BUFFER: return succeed(c.netBufferMs.load());
        case BASS_CONFIG_NET_READTIMEOUT: return succeed(c.netReadTimeoutMs.load());
        default: return fail(BASS_ERROR_ILLTYPE, DWORD(-1));
        }
    });
}
