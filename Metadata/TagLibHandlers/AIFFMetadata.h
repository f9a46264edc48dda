#pragma once
// AIFF files and their ID3v2 chunk.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct AIFFFormat;
using AIFFMetadata = FormatHandler<AIFFFormat>;
extern template class FormatHandler<AIFFFormat>;

}  // namespace Trellum::Audio
