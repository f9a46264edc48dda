/*
 * Supplies the Musepack descriptor and compiles the shared handler template for it. Tag order and
 * write rules are inherited from the layout it derives from.
 */
#include "Metadata/TagLibHandlers/MusepackMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/mpcfile.h>

namespace Trellum::Audio {

struct MusepackFormat : TagLayout::APEOverID3v1 {
    using File = TagLib::MPC::File;
    static constexpr CFStringRef kFormatName = CFSTR("Musepack");
    static constexpr CFStringRef kExtensions[] = {CFSTR("mpc")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/musepack")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid Musepack file."),
        CFSTR("Not a Musepack file"),
    };
    // With false, the template's step that reads the bit depth is compiled out.
    static constexpr bool kBitsPerChannel = false;
    static constexpr FramesType kTotalFrames = FramesType::Int;
};

template class FormatHandler<MusepackFormat>;

}  // namespace Trellum::Audio
