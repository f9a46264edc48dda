#pragma once
// WAVE files: the RIFF INFO tag, then the ID3v2 chunk, ID3v2 winning.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class WAVEMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit WAVEMetadata(CFURLRef url);
    ~WAVEMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
