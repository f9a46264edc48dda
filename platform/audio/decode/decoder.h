// A source of decoded sound: interleaved 32-bit float frames with an exact length and
// sample-accurate seeking. Channels read their data from one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/audiolib.h"

namespace kw::audio {

// The most a file may declare: rates and channel counts beyond these are header damage (and
// would size buffers by gigabytes), refused with the format error.
inline constexpr uint32_t kMaxFileRate = 768000;
inline constexpr uint32_t kMaxFileChannels = 32;

struct DecoderInfo {
    uint32_t rate = 0;
    uint32_t channels = 0;
    DWORD ctype = 0;
    DWORD origres = 0;  // bit depth of a lossless source, 0 for lossy ones
    HPLUGIN plugin = 0;
    std::string musicName;
    bool hasCodecTag = false;
    TAG_CA_CODEC codecTag{};
    std::string codecName;  // backs codecTag.name
};

class Decoder {
public:
    virtual ~Decoder() = default;

    const DecoderInfo& info() const { return info_; }
    // Frames in the whole source, exact; -1 when unknown.
    virtual int64_t length() const = 0;
    // Fills up to `frames` frames; fewer only at the end of the source.
    virtual size_t read(float* out, size_t frames) = 0;
    // Moves to frame `frame` (0 ≤ frame ≤ length); the next read starts exactly there.
    virtual bool seek(int64_t frame) = 0;
    // File offsets for BASS_StreamGetFilePosition; -1 where the source has none.
    virtual int64_t filePosition(DWORD mode) const { return -1; }

protected:
    DecoderInfo info_;
};

// Opens a file with the decoders (native FLAC with its own, anything else with the demuxers);
// the format must be built in or claimed by a loaded plug-in. On failure answers null and
// stores the library error code in *error.
std::unique_ptr<Decoder> openFileDecoder(const std::string& path, int* error);
// A local file opened for reading without waiting (a named pipe or a device would hold the
// opening for ever): a descriptor of a regular file, blocking reads, or -1 for anything else.
int openRegularFile(const std::string& path);
// Bytes of a file that arrive in order (a download, a caller's read procedure).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes, waiting for them; 0 at the end (or after a failure).
    virtual size_t read(uint8_t* out, size_t size) = 0;
    // The whole size in bytes, -1 when unknown.
    virtual int64_t size() const = 0;
    // A further reader of the same bytes, from the start, that can seek; null where the bytes
    // can be read only once, in order.
    virtual std::shared_ptr<ByteSource> another() { return nullptr; }
    virtual bool seek(int64_t pos) { return false; }
    virtual int64_t tell() const { return -1; }
    // Bytes fetched over a network as they are asked for: decoding them as a file reads no
    // more at opening than the container needs to state its length (no scan of all of it).
    virtual bool remote() const { return false; }
};
// Decodes a byte source. One that offers further readers is decoded like a file (exact length,
// any position); a remote one with the length its container states, and BASS_ERROR_NOTAVAIL
// where it states none. Otherwise from its start without seeking back: the length is reported
// only where the container states it exactly and the size is known; positions move forward only.
std::unique_ptr<Decoder> openStreamDecoder(std::shared_ptr<ByteSource> source, int* error);
// Loads what openStreamDecoder decodes with (once; it does so itself otherwise), for a caller
// whose bytes arrive on a clock.
void loadStreamDecoding();
// Packets (FLAC: frames) that the decoders of the process have read (the length scan at opening
// not counted): what decoding has cost, as a count that a loaded machine does not change.
uint64_t packetsDemuxed();
void countPacketsDemuxed(uint64_t packets);
// Opens tracker module music, rendered at `rate` Hz in stereo.
std::unique_ptr<Decoder> openMusicDecoder(const std::string& path, uint32_t rate, int* error);

}  // namespace kw::audio
