#pragma once
// Ogg Opus files and their Vorbis comment.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct OggOpusFormat;
using OggOpusMetadata = FormatHandler<OggOpusFormat>;
extern template class FormatHandler<OggOpusFormat>;

}  // namespace Trellum::Audio
