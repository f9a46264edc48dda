#pragma once
// The one class every format handler is: FormatHandler<Format>, over a descriptor that names
// the format. What the registry asks of a handler (its extension and MIME-type lists, whether
// it takes an extension or a type, its factory) is answered here from the descriptor's
//   static constexpr CFStringRef kExtensions[], kMIMETypes[];   in their order
// so that each list is written once, in the descriptor. The read and the write are the
// format's own: the TagLib formats share theirs (TagLibHandlers/TagLibFormatHandlerImpl.h,
// over the descriptor of TagLibFormatHandler.h); a format read some other way (the tracker
// modules, MPEG-4) specialises _ReadMetadata and _WriteMetadata in its source.
//
// A handler's header declares `using <Format>Metadata = FormatHandler<<Format>Format>` and the
// instantiation extern; its source defines the descriptor and instantiates the class once.

#include "Metadata/Core/AudioMetadata.h"

#include <span>

namespace Trellum::Audio {

namespace FormatNames {
/// A new immutable array of the strings (caller releases).
CFArrayRef CreateArray(std::span<const CFStringRef> strings);
/// Whether `value` equals one of `strings` without regard to case; false for null.
bool ContainsIgnoringCase(std::span<const CFStringRef> strings, CFStringRef value);
}  // namespace FormatNames

template <class Format>
class FormatHandler final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit FormatHandler(CFURLRef url);
    ~FormatHandler() override;

protected:
    bool _ReadMetadata(CFErrorRef* error) override;
    bool _WriteMetadata(CFErrorRef* error) override;
};

// Out of the class body, so that a unit that sees only the declaration and the extern
// instantiation (where the descriptor is incomplete) never instantiates them.
template <class Format>
CFArrayRef FormatHandler<Format>::CreateSupportedFileExtensions() {
    return FormatNames::CreateArray(Format::kExtensions);
}

template <class Format>
CFArrayRef FormatHandler<Format>::CreateSupportedMIMETypes() {
    return FormatNames::CreateArray(Format::kMIMETypes);
}

template <class Format>
bool FormatHandler<Format>::HandlesFilesWithExtension(CFStringRef extension) {
    return FormatNames::ContainsIgnoringCase(Format::kExtensions, extension);
}

template <class Format>
bool FormatHandler<Format>::HandlesMIMEType(CFStringRef mimeType) {
    return FormatNames::ContainsIgnoringCase(Format::kMIMETypes, mimeType);
}

template <class Format>
Metadata::unique_ptr FormatHandler<Format>::CreateMetadata(CFURLRef url) {
    return Metadata::unique_ptr(new FormatHandler(url));
}

template <class Format>
FormatHandler<Format>::FormatHandler(CFURLRef url) : Metadata(url) {}

template <class Format>
FormatHandler<Format>::~FormatHandler() = default;

}  // namespace Trellum::Audio
