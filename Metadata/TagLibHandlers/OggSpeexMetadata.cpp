#include "Metadata/TagLibHandlers/OggSpeexMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/speexfile.h>

namespace Trellum::Audio {

struct OggSpeexFormat : TagLayout::XiphCommentOnly {
    using File = TagLib::Ogg::Speex::File;
    static constexpr CFStringRef kFormatName = CFSTR("Ogg Speex");
    static constexpr CFStringRef kExtensions[] = {CFSTR("spx")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/speex")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid Ogg Speex file."),
        CFSTR("Not an Ogg Speex file"),
    };
    static constexpr bool kBitsPerChannel = false;
    static constexpr FramesType kTotalFrames = FramesType::None;
};

template class TagLibFormatHandler<OggSpeexFormat>;

}  // namespace Trellum::Audio
