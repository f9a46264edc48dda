#pragma once
// Ogg Speex files and their Vorbis comment.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct OggSpeexFormat;
using OggSpeexMetadata = TagLibFormatHandler<OggSpeexFormat>;
extern template class TagLibFormatHandler<OggSpeexFormat>;

}  // namespace Trellum::Audio
