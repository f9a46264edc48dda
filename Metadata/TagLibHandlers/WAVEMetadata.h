#pragma once
// WAVE files: the RIFF INFO tag, then the ID3v2 chunk, ID3v2 winning.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct WAVEFormat;
using WAVEMetadata = FormatHandler<WAVEFormat>;
extern template class FormatHandler<WAVEFormat>;

}  // namespace Trellum::Audio
