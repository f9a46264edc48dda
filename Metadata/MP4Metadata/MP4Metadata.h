#pragma once
// The handler for MPEG-4 audio files (AAC and Apple Lossless).

#include "Metadata/Core/FormatHandler.h"

namespace Trellum::Audio {

// Reads the first track's audio properties, the iTunes-style tag record, the cover art and
// the seven free-form items of mean "com.apple.iTunes", and writes them back, through our
// MPEG-4 layer (Metadata/MP4File). Keeps no state; runs on the caller's thread.
struct MP4Format;
using MP4Metadata = FormatHandler<MP4Format>;
template <>
bool MP4Metadata::_ReadMetadata(CFErrorRef* error);
template <>
bool MP4Metadata::_WriteMetadata(CFErrorRef* error);
extern template class FormatHandler<MP4Format>;

}  // namespace Trellum::Audio
