#pragma once
// Monkey's Audio files: ID3v1 then APE tags, APE winning; the APE tag takes the edits.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct MonkeysAudioFormat;
using MonkeysAudioMetadata = TagLibFormatHandler<MonkeysAudioFormat>;
extern template class TagLibFormatHandler<MonkeysAudioFormat>;

}  // namespace Trellum::Audio
