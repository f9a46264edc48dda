/*
 * Declares the Metadata subclass for FLAC audio in an Ogg container: static functions state which
 * extensions and MIME types it takes and create instances, while reading and writing go through
 * the protected overrides.
 */
#pragma once
// Ogg FLAC files and their Vorbis comment.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class OggFLACMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit OggFLACMetadata(CFURLRef url);
    ~OggFLACMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
