/*
 * Fills in the names of Ogg Opus and compiles the shared handler for them.
 */
#include "Metadata/TagLibHandlers/OggOpusMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/opusfile.h>

namespace Trellum::Audio {

// Must stay constexpr, as it is passed as a template argument.
constexpr OggCodecNames kOpusNames = {
    CFSTR("Ogg Opus"),
    CFSTR("opus"),
    CFSTR("audio/opus"),
    {CFSTR("The file “%@” is not a valid Ogg Opus file."), CFSTR("Not an Ogg Opus file")},
};

struct OggOpusFormat : OggCodecFormat<TagLib::Ogg::Opus::File, kOpusNames> {};

template class FormatHandler<OggOpusFormat>;

}  // namespace Trellum::Audio
