/*
 * Ties the True Audio format to the shared handler template: a struct of compile-time constants
 * names the TagLib file class, the texts and the tag order, and the template is instantiated with
 * it here. The header declares that instantiation extern, so units that include it link to this
 * one.
 */
#include "Metadata/TagLibHandlers/TrueAudioMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/trueaudiofile.h>

namespace Trellum::Audio {

struct TrueAudioFormat {
    using File = TagLib::TrueAudio::File;
    static constexpr CFStringRef kFormatName = CFSTR("True Audio");
    static constexpr CFStringRef kExtensions[] = {CFSTR("tta")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/x-tta")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid True Audio file."),
        CFSTR("Not a True Audio file"),
    };
    static constexpr bool kBitsPerChannel = true;
    static constexpr FramesType kTotalFrames = FramesType::Int;
    // ID3v1 is read first so that ID3v2 values win for keys held by both.
    static constexpr TagKind kReadOrder[] = {TagKind::ID3v1, TagKind::ID3v2};
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::ID3v1, TagUpdate::IfPresent, false},
                                                {TagKind::ID3v2, TagUpdate::Always, true}};
    static constexpr TagFamily kFamily = TagFamily::ID3v2;
    // Of the two tags read, just ID3v2 can carry pictures, so no second family can repeat them.
    static constexpr bool kDropDuplicatePictures = false;
};

template class FormatHandler<TrueAudioFormat>;

}  // namespace Trellum::Audio
