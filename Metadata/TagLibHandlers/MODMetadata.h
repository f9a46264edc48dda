#pragma once
// Tracker modules (Impulse Tracker, Extended Module, ScreamTracker III, Protracker), chosen by
// the file's extension. Reading only: their tags cannot be written.

#include "Metadata/Core/AudioMetadata.h"

namespace Trellum::Audio {

class MODMetadata final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit MODMetadata(CFURLRef url);
    ~MODMetadata() override;

protected:
    bool _ReadMetadata(CFErrorRef* error) override;
    bool _WriteMetadata(CFErrorRef* error) override;
};

}  // namespace Trellum::Audio
