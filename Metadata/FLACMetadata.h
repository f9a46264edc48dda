#pragma once
// FLAC files: ID3v1, ID3v2 and Vorbis comment, then the picture blocks.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class FLACMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit FLACMetadata(CFURLRef url);
    ~FLACMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
