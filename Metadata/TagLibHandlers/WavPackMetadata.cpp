/*
 * Ties the WavPack format to the shared handler template and instantiates it for the header's
 * extern declaration.
 */
#include "Metadata/TagLibHandlers/WavPackMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/wavpackfile.h>

namespace Trellum::Audio {

// Declares no read order, write order or tag family of its own, unlike the True Audio and WAVE
// descriptions; the tag layout is left to the base.
struct WavPackFormat : TagLayout::APEOverID3v1 {
    using File = TagLib::WavPack::File;
    static constexpr CFStringRef kFormatName = CFSTR("WavPack");
    static constexpr CFStringRef kExtensions[] = {CFSTR("wv")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/wavpack")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid WavPack file."),
        CFSTR("Not a WavPack file"),
    };
    static constexpr bool kBitsPerChannel = true;
    static constexpr FramesType kTotalFrames = FramesType::Int;
};

template class FormatHandler<WavPackFormat>;

}  // namespace Trellum::Audio
