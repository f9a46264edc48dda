#pragma once
// Ogg Vorbis files and their Vorbis comment.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct OggVorbisFormat;
using OggVorbisMetadata = FormatHandler<OggVorbisFormat>;
extern template class FormatHandler<OggVorbisFormat>;

}  // namespace Trellum::Audio
