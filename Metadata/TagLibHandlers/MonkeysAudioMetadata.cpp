/*
 * Describes Monkey's Audio to the shared handler template and compiles that template for it here.
 * The tags to read and write come from the base layout, the rest from the descriptor's constants.
 */
#include "Metadata/TagLibHandlers/MonkeysAudioMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/apefile.h>

namespace Trellum::Audio {

struct MonkeysAudioFormat : TagLayout::APEOverID3v1 {
    using File = TagLib::APE::File;
    static constexpr CFStringRef kFormatName = CFSTR("Monkey's Audio");
    static constexpr CFStringRef kExtensions[] = {CFSTR("ape")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/monkeys-audio")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid Monkey's Audio file."),
        CFSTR("Not a Monkey's Audio file"),
    };
    // Compiles in the step that stores a positive bit depth.
    static constexpr bool kBitsPerChannel = true;
    static constexpr FramesType kTotalFrames = FramesType::Int;
};

template class FormatHandler<MonkeysAudioFormat>;

}  // namespace Trellum::Audio
