/*
 * Asks ImageIO what a picture's bytes are and fills a FLAC picture block from the answer. The two
 * are separate steps, so that a caller can drop a picture that gives no image source before any
 * block is allocated.
 */
#include "Metadata/Core/PictureImageInfo.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/imageio/ImageIO.h"

#include <taglib/flacpicture.h>

namespace Trellum::Audio::TagMapping {

namespace {

// A property that is missing or is not a number gives nothing, which keeps an unknown size apart
// from a size of zero.
std::optional<int> IntProperty(CFDictionaryRef properties, CFStringRef key) {
    const auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(properties, key));
    if (!number || CFGetTypeID(number) != CFNumberGetTypeID()) return std::nullopt;
    int value = 0;
    CFNumberGetValue(number, kCFNumberIntType, &value);
    return value;
}

}  // namespace

std::optional<PictureImageInfo> ProbePicture(CFDataRef data) {
    if (!data) return std::nullopt;
    CGImageSourceRef source = CGImageSourceCreateWithData(data, nullptr);
    if (!source) return std::nullopt;
    PictureImageInfo info;
    // The type is borrowed from the source, while the MIME type is a copy that has to be released
    // here.
    if (CFStringRef type = CGImageSourceGetType(source)) {
        if (CFStringRef mime = UTTypeCopyPreferredTagWithClass(type, kUTTagClassMIMEType)) {
            info.mimeType = Trellum::Audio::StringFromCFString(mime);
            CFRelease(mime);
        }
    }
    // Only the first image (index 0) is looked at. Without properties the dimensions stay unset,
    // but the probe still succeeds.
    if (CFDictionaryRef properties = CGImageSourceCopyPropertiesAtIndex(source, 0, nullptr)) {
        info.width = IntProperty(properties, kCGImagePropertyPixelWidth);
        info.height = IntProperty(properties, kCGImagePropertyPixelHeight);
        info.depth = IntProperty(properties, kCGImagePropertyDepth);
        CFRelease(properties);
    }
    CFRelease(source);
    return info;
}

// The picture must have data, as one that passed ProbePicture does: the bytes are read here
// without a null check.
TagLib::FLAC::Picture* NewPictureBlock(const AttachedPicture& picture, const PictureImageInfo& image) {
    CFDataRef data = picture.GetData();
    auto* block = new TagLib::FLAC::Picture();
    block->setData(TagLib::ByteVector(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                                      static_cast<unsigned>(CFDataGetLength(data))));
    block->setType(static_cast<TagLib::FLAC::Picture::Type>(picture.GetType()));
    if (CFStringRef description = picture.GetDescription()) block->setDescription(StringFromCFString(description));
    if (!image.mimeType.isEmpty()) block->setMimeType(image.mimeType);
    // A dimension the probe did not find is left at the block's own default.
    if (image.width) block->setWidth(*image.width);
    if (image.height) block->setHeight(*image.height);
    if (image.depth) block->setColorDepth(*image.depth);
    return block;
}

}  // namespace Trellum::Audio::TagMapping
