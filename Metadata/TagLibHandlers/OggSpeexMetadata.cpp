/*
 * Fills in Ogg Speex's names and compiles the shared handler for it.
 */
#include "Metadata/TagLibHandlers/OggSpeexMetadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/speexfile.h>

namespace Trellum::Audio {

constexpr OggCodecNames kSpeexNames = {
    CFSTR("Ogg Speex"),
    CFSTR("spx"),
    CFSTR("audio/speex"),
    {CFSTR("The file “%@” is not a valid Ogg Speex file."), CFSTR("Not an Ogg Speex file")},
};

// A struct rather than an alias, because the header forward-declares it as one.
struct OggSpeexFormat : OggCodecFormat<TagLib::Ogg::Speex::File, kSpeexNames> {};

template class FormatHandler<OggSpeexFormat>;

}  // namespace Trellum::Audio
