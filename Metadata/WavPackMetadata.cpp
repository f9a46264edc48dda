/*
 * Describes the WavPack format to the shared TagLib handler as compile-time constants, with no
 * state or code of its own, and then instantiates the handler with that description.
 */
#include "Metadata/WavPackMetadata.h"

#include "Metadata/TagLibFormatImpl.h"

#include <taglib/wavpackfile.h>

namespace Trellum::Audio {

struct WavPackFormat {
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
    static constexpr TagKind kReadOrder[] = {TagKind::ID3v1, TagKind::APE};
    // The order matches kReadOrder, ID3v1 before APE, and APE is the kind marked to be written
    // even where the file has none.
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::ID3v1, TagUpdate::IfPresent, false},
                                                {TagKind::APE, TagUpdate::Always, true}};
    static constexpr TagFamily kFamily = TagFamily::APE;
    static constexpr bool kDropDuplicatePictures = true;
};

// Emits the handler's members in this translation unit, so the format description can stay private
// to it.
template class TagLibFormatHandler<WavPackFormat>;

}  // namespace Trellum::Audio
