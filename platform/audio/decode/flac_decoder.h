// Native FLAC files (not Ogg FLAC) decoded with libFLAC's stream decoder: the same samples,
// length, positions and channel type as through the demuxers, at less cost, and without
// loading them.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/decode/decoder.h"

namespace kw::audio {

// Opens a local file if it is native FLAC ("fLaC", after any ID3v2 tags). Answers null with
// *error 0 when it is not (another decoder is to try it), and null with the library error code
// in *error when it is but cannot be decoded.
std::unique_ptr<Decoder> openFlacFileDecoder(const std::string& path, int* error);
// The same for a byte source, which it decodes by the rules of openStreamDecoder. Telling the
// format of a source read once takes its first bytes: *source is then replaced by one that
// gives them again, for the decoder tried next.
std::unique_ptr<Decoder> openFlacStreamDecoder(std::shared_ptr<ByteSource>* source, int* error);

}  // namespace kw::audio
