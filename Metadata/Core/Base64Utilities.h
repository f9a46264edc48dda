#pragma once
// Base64 of TagLib byte vectors through the platform's transforms.

#include <taglib/tbytevector.h>

namespace Trellum::Audio {

// Failure gives TagLib's null byte vector. TagLib 1.13 does not keep a copy of its null
// byte vector null (isNull() is false on the copy), so callers test isEmpty(): an empty
// result is either a failure or an empty input.

// The decoded bytes. White space is skipped and missing padding accepted.
TagLib::ByteVector DecodeBase64(const TagLib::ByteVector& input);
// The base64 text, without line breaks.
TagLib::ByteVector EncodeBase64(const TagLib::ByteVector& input);

}  // namespace Trellum::Audio
