#pragma once
// Ogg FLAC files and their Vorbis comment.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct OggFLACFormat;
using OggFLACMetadata = TagLibFormatHandler<OggFLACFormat>;
extern template class TagLibFormatHandler<OggFLACFormat>;

}  // namespace Trellum::Audio
