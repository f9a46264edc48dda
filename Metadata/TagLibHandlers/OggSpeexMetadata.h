#pragma once
// Ogg Speex files and their Vorbis comment.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct OggSpeexFormat;
using OggSpeexMetadata = FormatHandler<OggSpeexFormat>;
extern template class FormatHandler<OggSpeexFormat>;

}  // namespace Trellum::Audio
