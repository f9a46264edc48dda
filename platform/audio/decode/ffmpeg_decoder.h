// Files of every format the demuxers and decoders read, and the format plug-ins claim.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/decode/decoder.h"

namespace kw::audio {

// openFileDecoder and openStreamDecoder through the demuxers, for any format.
std::unique_ptr<Decoder> openFfmpegFileDecoder(const std::string& path, int* error);
std::unique_ptr<Decoder> openFfmpegStreamDecoder(std::shared_ptr<ByteSource> source, int* error);

}  // namespace kw::audio
