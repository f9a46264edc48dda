#pragma once
// Whether a written file reads back with what was written: the check a tag write must pass
// before the new file may replace the old one.

#include "Metadata/Core/AudioMetadata.h"

namespace Trellum::Audio {

/// The tag family a format keeps its values in (the one its handler reads last and always
/// writes); it decides which keys and pictures the file can hold at all.
enum class TagFamily { ID3v2, VorbisComment, APE, MP4 };

/// True when `readBack` (the new file, read by the same handler) has the audio properties of
/// `before` (the file before the write) and holds every value and picture of `written` that
/// the family keeps: texts equal (a genre or date only kept, as families respell them), whole
/// numbers in the range every family stores equal, replay gain within the precision of its
/// text, a compilation flag that is set, and pictures with the same bytes. The bit rate is not
/// compared: some formats derive it from the file's length, which tags change.
bool ReadsBackAsWritten(const Metadata& written, const Metadata& before, const Metadata& readBack, TagFamily family);

}  // namespace Trellum::Audio
