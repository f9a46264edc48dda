/*
 * Declares the Speex counterpart of the other Ogg handlers: static functions for matching and
 * creation, and protected overrides that carry out the work.
 */
#pragma once
// Ogg Speex files and their Vorbis comment.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class OggSpeexMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    // Serves both callers that need a handler and _WriteMetadata, which passes it on as a factory.
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit OggSpeexMetadata(CFURLRef url);
    ~OggSpeexMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
