#pragma once
// The ID3v2 frames each metadata key lives in, one row a key (a number and its total share one),
// in the order the writer sets them. The reader and the writer both walk this table, so that a
// key is added to the family in one row.

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/tag.h>

#include <span>
#include <string>

namespace Trellum::Audio::TagMapping {

enum class FrameKind {
    TagText,         // through the tag's own accessors, which keep a frame where it stands
    Date,            // TDRC: read as its whole text, written as the year it starts with
    Text,            // a text frame, read from the first one, written as one new frame
    Integer,         // a text frame holding a whole decimal integer
    NumberAndTotal,  // "7/12", "7" or "/12"; the total under `totalKey`
    Compilation,     // "1" or "0"
    Rating,          // POPM: the popularimeter's rating
    Lyrics,          // USLT
    UserText,        // TXXX frames whose description is `id`
    ReplayGain,      // TXXX `id`, or its lower-case form; written lower-case with `format`
};

struct ID3v2Frame {
    const char* id;  // the frame identifier, or a TXXX description
    CFStringRef key;
    FrameKind kind;
    CFStringRef totalKey = nullptr;                             // NumberAndTotal
    TagLib::String (TagLib::Tag::*get)() const = nullptr;       // TagText
    void (TagLib::Tag::*set)(const TagLib::String&) = nullptr;  // TagText
    const char* format = nullptr;                               // ReplayGain: printf format
    const char* relativeVolume = nullptr;  // ReplayGain: the RVA2 identification that also holds a gain
};

/// From the album (TALB) to the album peak, in the order the writer sets them.
std::span<const ID3v2Frame> ID3v2Frames();

/// A row's `id` in lower case: the spelling of a replay-gain description that the writer uses
/// and the reader takes when the upper-case one is missing.
std::string LowerCaseID(const ID3v2Frame& row);

}  // namespace Trellum::Audio::TagMapping
