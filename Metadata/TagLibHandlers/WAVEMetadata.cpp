/*
 * Ties the WAVE format to the shared handler template through a struct of compile-time constants,
 * and holds the one explicit instantiation that the header's extern declaration refers to. The
 * struct is incomplete in the header, so its constants are visible in this unit alone.
 */
#include "Metadata/TagLibHandlers/WAVEMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/wavfile.h>

namespace Trellum::Audio {

struct WAVEFormat {
    using File = TagLib::RIFF::WAV::File;
    static constexpr CFStringRef kFormatName = CFSTR("WAVE");
    static constexpr CFStringRef kExtensions[] = {CFSTR("wave"), CFSTR("wav")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/wave")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid WAVE file."),
        CFSTR("Not a WAVE file"),
    };
    static constexpr bool kBitsPerChannel = true;
    static constexpr FramesType kTotalFrames = FramesType::Int;
    // The INFO tag comes first so that values from the ID3v2 chunk win.
    static constexpr TagKind kReadOrder[] = {TagKind::RIFFInfo, TagKind::ID3v2};
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::RIFFInfo, TagUpdate::IfPresent, false},
                                                {TagKind::ID3v2, TagUpdate::Always, true}};
    static constexpr TagFamily kFamily = TagFamily::ID3v2;
    // INFO fields are text, so pictures come from the ID3v2 chunk alone and cannot arrive twice.
    static constexpr bool kDropDuplicatePictures = false;
};

template class FormatHandler<WAVEFormat>;

}  // namespace Trellum::Audio
