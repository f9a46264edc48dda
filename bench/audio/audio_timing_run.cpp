// The audio library's side of the whole-process timings in audio_peers_bench.py: one file
// decoded or played through the library and nothing else, so that the process costs what the
// library costs (and what loading it costs, as a peer program pays its own).
//
//   audio_timing_run decode FILE             decodes FILE to 32-bit float and drops it
//   audio_timing_run play FILE RATE VOLUME   plays FILE on "no sound" at RATE Hz with the
//                                            volume attribute VOLUME, on the virtual clock
//                                            (KWAUDIO_CLOCK=fast), as fast as it goes
//
// KW_AUDIO_PLUGINS names the plug-in folder (default: lib, from the build folder).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audiolib.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: audio_timing_run decode FILE | play FILE RATE VOLUME\n");
    return 2;
}

void loadPlugins() {
    const char* dir = std::getenv("KW_AUDIO_PLUGINS");
    const std::string d = dir ? dir : "lib";
    for (const char* p : {"libbassflac.so", "libbassopus.so", "libbass_mpc.so"})
        BASS_PluginLoad((d + "/" + p).c_str(), 0);
}

int decode(const char* path) {
    if (!BASS_Init(0, 44100, 0, nullptr, nullptr)) return 1;
    loadPlugins();
    const DWORD ch = BASS_StreamCreateFile(FALSE, path, 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (!ch) {
        std::fprintf(stderr, "audio_timing_run: %s: error %d\n", path, BASS_ErrorGetCode());
        return 1;
    }
    std::vector<float> buffer(16384);
    QWORD bytes = 0;
    for (;;) {
        const DWORD got = BASS_ChannelGetData(ch, buffer.data(), DWORD(buffer.size() * sizeof(float)));
        if (got == DWORD(-1) || got == 0) break;
        bytes += got;
    }
    const bool whole = bytes == BASS_ChannelGetLength(ch, BASS_POS_BYTE);
    BASS_StreamFree(ch);
    BASS_Free();
    return whole ? 0 : 1;
}

int play(const char* path, DWORD rate, float volume) {
    setenv("KWAUDIO_CLOCK", "fast", 1);
    if (!BASS_Init(0, rate, 0, nullptr, nullptr)) return 1;
    loadPlugins();
    const DWORD ch = BASS_StreamCreateFile(FALSE, path, 0, 0, BASS_SAMPLE_FLOAT);
    if (!ch) {
        std::fprintf(stderr, "audio_timing_run: %s: error %d\n", path, BASS_ErrorGetCode());
        return 1;
    }
    BASS_ChannelSetAttribute(ch, BASS_ATTRIB_VOL, volume);
    if (!BASS_ChannelPlay(ch, FALSE)) return 1;
    while (BASS_ChannelIsActive(ch) == BASS_ACTIVE_PLAYING) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    BASS_StreamFree(ch);
    BASS_Free();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && !std::strcmp(argv[1], "decode")) return decode(argv[2]);
    if (argc == 5 && !std::strcmp(argv[1], "play"))
        return play(argv[2], DWORD(std::atoi(argv[3])), float(std::atof(argv[4])));
    return usage();
}
