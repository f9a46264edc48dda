#pragma once
// Tracker modules (Impulse Tracker, Extended Module, ScreamTracker III, Protracker), chosen by
// the file's extension. Reading only: their tags cannot be written.

#include "Metadata/Core/FormatHandler.h"

namespace Trellum::Audio {

struct MODFormat;
using MODMetadata = FormatHandler<MODFormat>;
// Read through TagLib with a parser chosen by the extension, not through the TagLib rows.
template <>
bool MODMetadata::_ReadMetadata(CFErrorRef* error);
template <>
bool MODMetadata::_WriteMetadata(CFErrorRef* error);
extern template class FormatHandler<MODFormat>;

}  // namespace Trellum::Audio
