#pragma once
// DSD Stream Files, with the ID3v2 tag at their end.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct DSFFormat;
using DSFMetadata = FormatHandler<DSFFormat>;
extern template class FormatHandler<DSFFormat>;

}  // namespace Trellum::Audio
