#pragma once
// AIFF files and their ID3v2 chunk.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct AIFFFormat;
using AIFFMetadata = TagLibFormatHandler<AIFFFormat>;
extern template class TagLibFormatHandler<AIFFFormat>;

}  // namespace Trellum::Audio
