#pragma once
// Ogg Opus files and their Vorbis comment.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct OggOpusFormat;
using OggOpusMetadata = TagLibFormatHandler<OggOpusFormat>;
extern template class TagLibFormatHandler<OggOpusFormat>;

}  // namespace Trellum::Audio
