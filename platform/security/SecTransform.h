#pragma once
// Data transforms: base64 encoding and decoding of byte buffers. A transform is a
// reference-counted object (release it with CFRelease); its input is set as an attribute
// and executing it gives a new data object.

#include "platform/corefoundation/CoreFoundation.h"

using SecTransformRef = CFTypeRef;

extern const CFStringRef kSecBase64Encoding;
extern const CFStringRef kSecTransformInputAttributeName;
extern const CFStringRef kSecTransformErrorDomain;

enum : CFIndex {
    kSecTransformErrorAttributeNotFound = 1,
    kSecTransformErrorInvalidInput = 3,
    kSecTransformErrorInvalidType = 4,
    kSecTransformErrorMissingParameter = 6,
};

// Null (with *error set when error is given) for an encoding other than base64.
SecTransformRef SecEncodeTransformCreate(CFTypeRef encodeType, CFErrorRef* error);
SecTransformRef SecDecodeTransformCreate(CFTypeRef decodeType, CFErrorRef* error);
// Only the input attribute exists; it must be a data object.
Boolean SecTransformSetAttribute(SecTransformRef transform, CFStringRef key, CFTypeRef value, CFErrorRef* error);
// The encoded or decoded bytes (caller releases), or null with *error set. Encoding
// writes no line breaks. Decoding skips white space and accepts missing padding; any
// other character outside the alphabet, or data after the padding, is an error.
CFTypeRef SecTransformExecute(SecTransformRef transform, CFErrorRef* error);
