/*
 * Describes Monkey's Audio through compile-time constants and explicitly instantiates the shared
 * TagLib handler template with them, so the format has no procedural code of its own here.
 */
#include "Metadata/MonkeysAudioMetadata.h"

#include "Metadata/TagLibFormatImpl.h"

#include <taglib/apefile.h>

namespace Trellum::Audio {

struct MonkeysAudioFormat {
    using File = TagLib::APE::File;
    static constexpr CFStringRef kFormatName = CFSTR("Monkey's Audio");
    static constexpr CFStringRef kExtensions[] = {CFSTR("ape")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/monkeys-audio")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid Monkey's Audio file."),
        CFSTR("Not a Monkey's Audio file"),
    };
    static constexpr bool kBitsPerChannel = true;
    static constexpr FramesType kTotalFrames = FramesType::Int;
    // The order matters: APE comes after ID3v1 so that its values win.
    static constexpr TagKind kReadOrder[] = {TagKind::ID3v1, TagKind::APE};
    // ID3v1 is updated only where a file already has it, while the APE tag is written every time.
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::ID3v1, TagUpdate::IfPresent, false},
                                                {TagKind::APE, TagUpdate::Always, true}};
    static constexpr TagFamily kFamily = TagFamily::APE;
    static constexpr bool kDropDuplicatePictures = true;
};

template class TagLibFormatHandler<MonkeysAudioFormat>;

}  // namespace Trellum::Audio
