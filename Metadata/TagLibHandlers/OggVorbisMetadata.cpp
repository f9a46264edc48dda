/*
 * Describes Ogg Vorbis to the shared handler template, with the Vorbis comment as its one tag, and
 * compiles the handler here.
 */
#include "Metadata/TagLibHandlers/OggVorbisMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/vorbisfile.h>

namespace Trellum::Audio {

struct OggVorbisFormat : TagLayout::XiphCommentOnly {
    using File = TagLib::Ogg::Vorbis::File;
    static constexpr CFStringRef kFormatName = CFSTR("Ogg Vorbis");
    // The Ogg FLAC descriptor lists the same two extensions, so the extension alone does not tell
    // the two formats apart.
    static constexpr CFStringRef kExtensions[] = {CFSTR("ogg"), CFSTR("oga")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/ogg-vorbis")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid Ogg Vorbis file."),
        CFSTR("Not an Ogg Vorbis file"),
    };
    static constexpr bool kBitsPerChannel = false;
    static constexpr FramesType kTotalFrames = FramesType::None;
};

template class FormatHandler<OggVorbisFormat>;

}  // namespace Trellum::Audio
