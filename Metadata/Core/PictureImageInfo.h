#pragma once
// What the platform's image source says about a picture's bytes, for the writers that record
// a MIME type and dimensions along with the picture (ID3v2, Vorbis comment, FLAC blocks).

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/tstring.h>

#include <optional>

namespace TagLib::FLAC {
class Picture;
}

namespace Trellum::Audio {
class AttachedPicture;
}

namespace Trellum::Audio::TagMapping {

struct PictureImageInfo {
    TagLib::String mimeType;  // empty when the platform has none for the image type
    std::optional<int> width, height, depth;
};

/// Nothing when no image source can be made from the bytes (no data, or not an image).
std::optional<PictureImageInfo> ProbePicture(CFDataRef data);

/// A new FLAC picture block (FLAC files and Vorbis comments both hold pictures as these): the
/// picture's bytes, type and description, with the MIME type and dimensions `image` found.
/// Whoever it is added to owns it.
TagLib::FLAC::Picture* NewPictureBlock(const AttachedPicture& picture, const PictureImageInfo& image);

}  // namespace Trellum::Audio::TagMapping
