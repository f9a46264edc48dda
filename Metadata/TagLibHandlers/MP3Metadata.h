#pragma once
// MP3 files: APE, ID3v1 and ID3v2 tags, in that order of precedence from lowest.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct MP3Format;
using MP3Metadata = FormatHandler<MP3Format>;
extern template class FormatHandler<MP3Format>;

}  // namespace Trellum::Audio
