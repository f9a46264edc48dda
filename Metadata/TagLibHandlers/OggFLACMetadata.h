#pragma once
// Ogg FLAC files and their Vorbis comment.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct OggFLACFormat;
using OggFLACMetadata = FormatHandler<OggFLACFormat>;
extern template class FormatHandler<OggFLACFormat>;

}  // namespace Trellum::Audio
