#pragma once
// Monkey's Audio files: ID3v1 then APE tags, APE winning; the APE tag takes the edits.

#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"

namespace Trellum::Audio {

struct MonkeysAudioFormat;
using MonkeysAudioMetadata = FormatHandler<MonkeysAudioFormat>;
extern template class FormatHandler<MonkeysAudioFormat>;

}  // namespace Trellum::Audio
