#pragma once
// The handler for MPEG-4 audio files (AAC and Apple Lossless).

#include "Metadata/Core/AudioMetadata.h"

namespace Trellum::Audio {

// Reads the first track's audio properties, the iTunes-style tag record, the cover art and
// the seven free-form items of mean "com.apple.iTunes", and writes them back, through our
// MPEG-4 layer (Metadata/MP4File). Keeps no state; runs on the caller's thread.
class MP4Metadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();  // "m4a", "mp4"
    static CFArrayRef CreateSupportedMIMETypes();       // "audio/mpeg-4"
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit MP4Metadata(CFURLRef url);
    ~MP4Metadata() override;

protected:
    bool _ReadMetadata(CFErrorRef* error) override;
    bool _WriteMetadata(CFErrorRef* error) override;
};

}  // namespace Trellum::Audio
