#pragma once
// True Audio files: ID3v1 then ID3v2 tags, ID3v2 winning; the ID3v2 tag takes the edits.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class TrueAudioMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit TrueAudioMetadata(CFURLRef url);
    ~TrueAudioMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
