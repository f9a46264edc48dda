// WAV files that the library reads itself, without the FFmpeg module.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/decode/decoder.h"

namespace kw::audio {

// A decoder of a WAV file of plain integer or float PCM; null for any other file, which the
// FFmpeg module then opens (as it does every file this leaves to it: see wav_decoder.cpp).
std::unique_ptr<Decoder> openWavFile(const std::string& path);

}  // namespace kw::audio
