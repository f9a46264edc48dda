#pragma once
// A metadata object's values (and, when asked, its pictures) into a Vorbis comment.

#include <taglib/xiphcomment.h>

namespace Trellum::Audio {

class Metadata;

/// False when a picture could not be written (it is skipped; the others are written).
bool SetXiphCommentFromMetadata(const Metadata& metadata, TagLib::Ogg::XiphComment* tag, bool setAlbumArt);

}  // namespace Trellum::Audio
