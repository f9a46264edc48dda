#pragma once
// The formats read and written through TagLib, as rows. Each format is described once, by a
// descriptor (its names, extensions, MIME types and error texts, its TagLib file class, the
// tags it reads and writes in their order, and the number types of its properties); one class
// template, TagLibFormatHandler, makes a format handler of it. Adding a format is one row.
//
// A descriptor is a struct with:
//   using File = the TagLib file class (constructed with a frame factory where it takes one);
//   static constexpr CFStringRef kFormatName;
//   static constexpr CFStringRef kExtensions[], kMIMETypes[];           in their order
//   static constexpr TagLibHandler::FormatTexts kTexts;                 the not-valid texts
//   static constexpr bool kBitsPerChannel;                             stores "Bits per Channel"
//   static constexpr FramesType kTotalFrames;                          how "Total Frames" is stored
//   static constexpr TagKind kReadOrder[];                             later tags win key by key
//   static constexpr TagUpdate kWriteOrder[];
//   static constexpr TagFamily kFamily;                                where the values live
//   static constexpr bool kDropDuplicatePictures;                      the same picture in two tags
// and, where the format departs from the template:
//   static void ReadMore(File &, CFMutableDictionaryRef values, Pictures &)   after the tags
//   static void WriteMore(File &, const Metadata &)                           after the tags
//   static bool Save(File &, TagKinds updated)                                instead of save()

#include "Metadata/AudioMetadata.h"
#include "Metadata/TagLibHandlerSupport.h"
#include "Metadata/WriteCheck.h"

#include <memory>
#include <vector>

namespace Trellum::Audio {

/// A tag as a TagLib file holds it.
enum class TagKind : unsigned { ID3v1 = 1, ID3v2 = 2, APE = 4, XiphComment = 8, RIFFInfo = 16 };
/// A set of tag kinds (their bits or'ed).
using TagKinds = unsigned;

/// One tag a write updates: only when the file has it, only when it has it and it holds a
/// value, or always (created when the file has none); `pictures` asks the writer for them too.
struct TagUpdate {
    enum When { IfPresent, IfNotEmpty, Always };
    TagKind tag;
    When when;
    bool pictures;
};

/// How a format stores "Total Frames": not at all, as an int, or as a 64-bit number.
enum class FramesType { None, Int, LongLong };

using Pictures = std::vector<std::shared_ptr<AttachedPicture>>;

template <class Format>
class TagLibFormatHandler final : public Metadata {
public:
    static CFArrayRef CreateSupportedFileExtensions();
    static CFArrayRef CreateSupportedMIMETypes();
    static bool HandlesFilesWithExtension(CFStringRef extension);
    static bool HandlesMIMEType(CFStringRef mimeType);
    static Metadata::unique_ptr CreateMetadata(CFURLRef url);

    explicit TagLibFormatHandler(CFURLRef url);
    ~TagLibFormatHandler() override;

protected:
    bool _ReadMetadata(CFErrorRef* error) override;
    bool _WriteMetadata(CFErrorRef* error) override;
};

}  // namespace Trellum::Audio
