#pragma once
// Base64 of TagLib byte vectors through the platform's transforms.

#include <taglib/tbytevector.h>

namespace TagLib {

// The decoded bytes, or TagLib's null byte vector when decoding fails.
ByteVector DecodeBase64(const ByteVector &input);
// The base64 text (no line breaks), or TagLib's null byte vector on failure.
ByteVector EncodeBase64(const ByteVector &input);

}  // namespace TagLib
