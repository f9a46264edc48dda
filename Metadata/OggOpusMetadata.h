/*
 * Declares a Metadata subclass whose static functions describe the format and build instances, and
 * whose protected overrides do the reading and writing.
 */
#pragma once
// Ogg Opus files and their Vorbis comment.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class OggOpusMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    // _WriteMetadata also hands this to WriteFile as its factory.
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit OggOpusMetadata(CFURLRef url);
    ~OggOpusMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
