#pragma once
// Musepack files: ID3v1 then APE tags, APE winning; the APE tag takes the edits.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct MusepackFormat;
using Musepack = FormatHandler<MusepackFormat>;
extern template class FormatHandler<MusepackFormat>;

}  // namespace Trellum::Audio
