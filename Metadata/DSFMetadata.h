/*
 * Declares the DSF handler: static functions that say which files it takes and create it, and the
 * overrides that read and write one.
 */
#pragma once
// DSD Stream Files, with the ID3v2 tag at their end.

#include "Metadata/AudioMetadata.h"

namespace Trellum::Audio {

class DSFMetadata final : public Metadata {
public:
    // By Core Foundation's naming rule, the caller releases the array.
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit DSFMetadata(CFURLRef url);
    ~DSFMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef *error) override;
    bool _WriteMetadata(CFErrorRef *error) override;
};

} // namespace Trellum::Audio
