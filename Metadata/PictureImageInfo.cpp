/*
 * Finds the MIME type, pixel size and depth of encoded picture data by asking ImageIO, without
 * relying on what a tag says about the picture.
 */
#include "Metadata/PictureImageInfo.h"

#include "Metadata/TagLibStringUtilities.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/imageio/ImageIO.h"

namespace Trellum::Audio::TagMapping {

namespace {

std::optional<int> IntProperty(CFDictionaryRef properties, CFStringRef key) {
    const auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(properties, key));
    // Dictionary values are untyped, so a missing value or one that is not a number gives no
    // result.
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
    // From here on, whatever ImageIO cannot tell leaves its own field unset and the probe still
    // succeeds.
    PictureImageInfo info;
    // A Get function returns a borrowed reference, so type is not released; the Copy results below
    // are.
    if (CFStringRef type = CGImageSourceGetType(source)) {
        if (CFStringRef mime = UTTypeCopyPreferredTagWithClass(type, kUTTagClassMIMEType)) {
            info.mimeType = Trellum::Audio::StringFromCFString(mime);
            CFRelease(mime);
        }
    }
    if (CFDictionaryRef properties = CGImageSourceCopyPropertiesAtIndex(source, 0, nullptr)) {
        info.width = IntProperty(properties, kCGImagePropertyPixelWidth);
        info.height = IntProperty(properties, kCGImagePropertyPixelHeight);
        info.depth = IntProperty(properties, kCGImagePropertyDepth);
        CFRelease(properties);
    }
    CFRelease(source);
    return info;
}

}  // namespace Trellum::Audio::TagMapping
