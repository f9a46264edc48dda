#pragma once
// Image sources over encoded picture bytes: the format's type identifier and the first
// image's pixel size and depth, read from the file header. PNG, JPEG, GIF, BMP, TIFF and
// WebP are recognised; other bytes are not an image.

#include "platform/corefoundation/CoreFoundation.h"

struct CGImageSource;
using CGImageSourceRef = const CGImageSource*;

extern const CFStringRef kCGImagePropertyPixelWidth;
extern const CFStringRef kCGImagePropertyPixelHeight;
extern const CFStringRef kCGImagePropertyDepth;

CFTypeID CGImageSourceGetTypeID();
// Null when the data is missing or is not a picture of a known format with a valid header.
CGImageSourceRef CGImageSourceCreateWithData(CFDataRef data, CFDictionaryRef options);
// The format's uniform type identifier ("public.png", "public.jpeg", ...), borrowed.
CFStringRef CGImageSourceGetType(CGImageSourceRef isrc);
size_t CGImageSourceGetCount(CGImageSourceRef isrc);
// Width, height (SInt32 numbers) and depth in bits per component of image 0; null for
// another index. The caller releases the dictionary.
CFDictionaryRef CGImageSourceCopyPropertiesAtIndex(CGImageSourceRef isrc, size_t index, CFDictionaryRef options);
