/*
 * Describes AIFF to the shared handler template, which opens files through the TagLib class named
 * here; the tag layout is inherited from TagLayout::ID3v2Only.
 */
#include "Metadata/TagLibHandlers/AIFFMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/aifffile.h>

namespace Trellum::Audio {

struct AIFFFormat : TagLayout::ID3v2Only {
    using File = TagLib::RIFF::AIFF::File;
    static constexpr CFStringRef kFormatName = CFSTR("AIFF");
    static constexpr CFStringRef kExtensions[] = {CFSTR("aiff"), CFSTR("aif")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/aiff")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid AIFF file."),
        CFSTR("Not an AIFF file"),
    };
    static constexpr bool kBitsPerChannel = true;
    static constexpr FramesType kTotalFrames = FramesType::LongLong;
};

// The header's extern template keeps other files from instantiating this handler, so its members
// are emitted here.
template class FormatHandler<AIFFFormat>;

}  // namespace Trellum::Audio
