#pragma once
// True Audio files: ID3v1 then ID3v2 tags, ID3v2 winning; the ID3v2 tag takes the edits.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct TrueAudioFormat;
using TrueAudioMetadata = FormatHandler<TrueAudioFormat>;
extern template class FormatHandler<TrueAudioFormat>;

}  // namespace Trellum::Audio
