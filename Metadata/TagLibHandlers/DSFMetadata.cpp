/*
 * Describes DSD Stream Files to the shared handler template, pairing the DSF::File class with the
 * tag layout inherited from TagLayout::ID3v2Only.
 */
#include "Metadata/TagLibHandlers/DSFMetadata.h"

#include "Metadata/TagLibDSF/DSFFile.h"
#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

namespace Trellum::Audio {

struct DSFFormat : TagLayout::ID3v2Only {
    using File = DSF::File;
    static constexpr CFStringRef kFormatName = CFSTR("DSD Stream File");
    static constexpr CFStringRef kExtensions[] = {CFSTR("dsf")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/dsf")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid DSF file."),
        CFSTR("Not a DSF file"),
    };
    static constexpr bool kBitsPerChannel = true;
    // The DSF sample count is a 64-bit field, so an int could not hold every value.
    static constexpr FramesType kTotalFrames = FramesType::LongLong;
};

template class FormatHandler<DSFFormat>;

}  // namespace Trellum::Audio
