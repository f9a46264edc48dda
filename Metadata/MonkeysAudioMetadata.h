#pragma once
// Monkey's Audio files: ID3v1 then APE tags, APE winning; the APE tag takes the edits.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class MonkeysAudioMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit MonkeysAudioMetadata(CFURLRef url);
    ~MonkeysAudioMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
