#pragma once
// FLAC files: ID3v1, ID3v2 and Vorbis comment, then the picture blocks.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct FLACFormat;
using FLACMetadata = FormatHandler<FLACFormat>;
extern template class FormatHandler<FLACFormat>;

}  // namespace Trellum::Audio
