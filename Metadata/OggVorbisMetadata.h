/*
 * Declares the Metadata subclass for Vorbis audio in an Ogg container, with static functions for
 * matching and creation and protected overrides for reading and writing.
 */
#pragma once
// Ogg Vorbis files and their Vorbis comment.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class OggVorbisMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    // Also reached through CreateOggVorbisMetadata, defined beside the handler registration.
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit OggVorbisMetadata(CFURLRef url);
    ~OggVorbisMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
