/*
 * Supplies the constants that adapt the shared TagLib handler template to Ogg Vorbis and
 * instantiates it; the Vorbis comment is the only tag read or written.
 */
#include "Metadata/OggVorbisMetadata.h"

#include "Metadata/TagLibFormatImpl.h"

#include <taglib/vorbisfile.h>

namespace Trellum::Audio {

struct OggVorbisFormat {
    using File = TagLib::Ogg::Vorbis::File;
    static constexpr CFStringRef kFormatName = CFSTR("Ogg Vorbis");
    // The Ogg FLAC handler claims both extensions too, and registration order offers such files
    // here first. The MIME types of the two differ.
    static constexpr CFStringRef kExtensions[] = {CFSTR("ogg"), CFSTR("oga")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/ogg-vorbis")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid Ogg Vorbis file."),
        CFSTR("Not an Ogg Vorbis file"),
    };
    static constexpr bool kBitsPerChannel = false;
    static constexpr FramesType kTotalFrames = FramesType::None;
    static constexpr TagKind kReadOrder[] = {TagKind::XiphComment};
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::XiphComment, TagUpdate::Always, true}};
    static constexpr TagFamily kFamily = TagFamily::VorbisComment;
    static constexpr bool kDropDuplicatePictures = false;
};

template class TagLibFormatHandler<OggVorbisFormat>;

}  // namespace Trellum::Audio
