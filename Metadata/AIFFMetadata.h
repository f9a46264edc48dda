/*
 * Supplies the look-up and factory functions and the two overrides behind the base class's
 * ReadMetadata and WriteMetadata; callers go through those two, which catch exceptions and merge
 * pending changes after a write.
 */
#pragma once
// AIFF files and their ID3v2 chunk.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class AIFFMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit AIFFMetadata(CFURLRef url);
    ~AIFFMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
