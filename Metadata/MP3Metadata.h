#pragma once
// MP3 files: APE, ID3v1 and ID3v2 tags, in that order of precedence from lowest.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class MP3Metadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit MP3Metadata(CFURLRef url);
    ~MP3Metadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
