#pragma once
// Ogg Vorbis files and their Vorbis comment.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct OggVorbisFormat;
using OggVorbisMetadata = TagLibFormatHandler<OggVorbisFormat>;
extern template class TagLibFormatHandler<OggVorbisFormat>;

}  // namespace Trellum::Audio
