/*
 * Converts TagLib byte vectors to and from base64 through the Security framework's transforms.
 * Both public functions call Run, whose flag picks the encoder or the decoder. Run wraps the input
 * as CFData, sets it as the transform's input, executes the transform and waits for its result,
 * then returns the output as a new vector. A step that fails ends the run early with TagLib's null
 * vector.
 */
#include "Metadata/Core/Base64Utilities.h"

#include "Utils/CFWrapper.h"
#include "Utils/Logger.h"
#include "platform/security/SecTransform.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace Trellum::Audio {
namespace {

constexpr const char* kFacility = "org.velmor.Vantrel";

void Warn(const char* what, CFErrorRef error) {
    Trellum::Logger::Write(Trellum::Logger::warning, kFacility, [&](std::ostream& s) { s << what << error; });
}

TagLib::ByteVector Run(const TagLib::ByteVector& input, bool encode) {
    CFErrorRef error = nullptr;
    Trellum::CFWrapper<SecTransformRef> transform(encode ? SecEncodeTransformCreate(kSecBase64Encoding, &error)
                                                         : SecDecodeTransformCreate(kSecBase64Encoding, &error));
    if (!transform) {
        Warn(encode ? "SecEncodeTransformCreate failed: " : "SecDecodeTransformCreate failed: ", error);
        CFRelease(error);
        return TagLib::ByteVector::null;
    }
    // The vector keeps the bytes; the data object only borrows them.
    Trellum::CFWrapper<CFDataRef> data(
        CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(input.data()),
                                    static_cast<CFIndex>(input.size()), kCFAllocatorNull));
    if (!data) return TagLib::ByteVector::null;
    // The transform reads input's bytes through data, so input must stay alive and unchanged until
    // SecTransformExecute returns.
    if (!SecTransformSetAttribute(transform, kSecTransformInputAttributeName, data, &error)) {
        Warn("SecTransformSetAttribute failed: ", error);
        CFRelease(error);
        return TagLib::ByteVector::null;
    }
    Trellum::CFWrapper<CFTypeRef> output(SecTransformExecute(transform, &error));
    // The result arrives as a plain CFTypeRef, so its type is checked before the cast to CFDataRef
    // below.
    if (!output || CFGetTypeID(output) != CFDataGetTypeID()) {
        if (encode) Warn("SecTransformExecute failed: ", error);
        CFRelease(error);
        return TagLib::ByteVector::null;
    }
    CFDataRef bytes = static_cast<CFDataRef>(output.get());
    // This constructor copies the bytes, so the returned vector does not depend on output.
    // Encoding the three bytes "Man" gives the four characters "TWFu".
    return TagLib::ByteVector(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                              static_cast<unsigned int>(CFDataGetLength(bytes)));
}

}  // namespace

TagLib::ByteVector DecodeBase64(const TagLib::ByteVector& input) { return Run(input, false); }

TagLib::ByteVector EncodeBase64(const TagLib::ByteVector& input) { return Run(input, true); }

}  // namespace Trellum::Audio
