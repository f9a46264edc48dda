#pragma once
// WavPack files: ID3v1 then APE tags, APE winning; the APE tag takes the edits.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct WavPackFormat;
using WavPack = FormatHandler<WavPackFormat>;
extern template class FormatHandler<WavPackFormat>;

}  // namespace Trellum::Audio
