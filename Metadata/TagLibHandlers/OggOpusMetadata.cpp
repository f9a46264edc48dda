#include "Metadata/TagLibHandlers/OggOpusMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/opusfile.h>

namespace Trellum::Audio {

struct OggOpusFormat : TagLayout::XiphCommentOnly {
    using File = TagLib::Ogg::Opus::File;
    static constexpr CFStringRef kFormatName = CFSTR("Ogg Opus");
    static constexpr CFStringRef kExtensions[] = {CFSTR("opus")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/opus")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid Ogg Opus file."),
        CFSTR("Not an Ogg Opus file"),
    };
    static constexpr bool kBitsPerChannel = false;
    static constexpr FramesType kTotalFrames = FramesType::None;
};

template class TagLibFormatHandler<OggOpusFormat>;

}  // namespace Trellum::Audio
