// The image header readers: type, pixel size and depth of whatever bytes a tag calls a picture.
#include <cstdint>

#include "platform/imageio/ImageIO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFDataRef bytes = CFDataCreate(kCFAllocatorDefault, data, CFIndex(size));
    if (!bytes) return 0;
    if (CGImageSourceRef source = CGImageSourceCreateWithData(bytes, nullptr)) {
        CGImageSourceGetType(source);
        for (size_t i = 0; i < 2; i++)
            if (CFDictionaryRef properties = CGImageSourceCopyPropertiesAtIndex(source, i, nullptr)) CFRelease(properties);
        CFRelease(source);
    }
    CFRelease(bytes);
    return 0;
}
