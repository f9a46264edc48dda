#pragma once
// WAVE files: the RIFF INFO tag, then the ID3v2 chunk, ID3v2 winning.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct WAVEFormat;
using WAVEMetadata = TagLibFormatHandler<WAVEFormat>;
extern template class TagLibFormatHandler<WAVEFormat>;

}  // namespace Trellum::Audio
