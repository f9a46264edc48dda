#pragma once
// The field names shared by Vorbis comments and APE text items, with the metadata key each
// fills and how its text reads and is written.

#include "platform/corefoundation/CoreFoundation.h"

#include <span>

namespace Trellum::Audio::TagMapping {

enum class FieldKind { Text, Integer, Compilation, ReplayGain };

struct TagField {
    const char* name;  // as written; matched without regard to case
    CFStringRef key;   // the metadata key
    FieldKind kind;
    const char* format;  // printf format of replay-gain values
};

/// From "ALBUM" to "REPLAYGAIN_ALBUM_PEAK", in the order readers compare and writers write.
std::span<const TagField> TagFields();

/// The first field whose name equals `name` without regard to case, or null.
const TagField* FindTagField(CFStringRef name);

/// The value of a Compilation field: true when its leading integer is non-zero.
CFBooleanRef CompilationValue(CFStringRef text);

/// Stores one text field of a Vorbis comment or an APE tag: under its key, read as the table
/// says, when the table names it; in `additional` under its own name otherwise.
void AddTagField(CFMutableDictionaryRef dictionary, CFMutableDictionaryRef additional, CFStringRef name,
                 CFStringRef value);

/// Stores a replay-gain number read from text, only when it is finite: "nan" and "inf" read as
/// numbers but are none that a gain or peak can be. False when nothing was stored.
bool AddReplayGain(CFMutableDictionaryRef dictionary, CFStringRef key, double value);

}  // namespace Trellum::Audio::TagMapping
