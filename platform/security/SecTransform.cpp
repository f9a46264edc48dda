/*
 * Converts byte buffers to base64 and back through a reference-counted transform object. Creation
 * checks the encoding name and fixes the direction, SecTransformSetAttribute gives the object its
 * input, and SecTransformExecute runs Encode or Decode and wraps the bytes in new data. The input
 * must therefore be set before executing; it stays in place, so a transform can be executed again.
 * Failures are reported through Fail, which does nothing when the caller passed no error pointer.
 */
#include "platform/security/SecTransform.h"

#include <string>
#include <vector>

constinit const CFStringRef kSecBase64Encoding = CFSTR("base64");
constinit const CFStringRef kSecTransformInputAttributeName = CFSTR("INPUT");
constinit const CFStringRef kSecTransformErrorDomain = CFSTR("SecTransformErrorDomain");

namespace {

CFTypeID TransformType() {
    static const CFTypeID type = kw::cf::RegisterType("SecTransform");
    return type;
}

struct Transform final : kw::cf::Object {
    explicit Transform(bool encode) : Object(TransformType()), encode(encode) {}
    const bool encode;
    // Null until SecTransformSetAttribute stores data here; the transform then holds one reference
    // to it.
    CFDataRef input = nullptr;

private:
    void destroy() const override {
        CFRelease(input);
        delete this;
    }
};

void Fail(CFErrorRef* error, CFIndex code, const char* text) {
    if (!error) return;
    CFStringRef description = kw::cf::CreateString(text);
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {description};
    *error = CFErrorCreateWithUserInfoKeysAndValues(nullptr, kSecTransformErrorDomain, code, keys, values, 1);
    CFRelease(description);
}

// The type check must come before the cast, as a SecTransformRef is a plain CFTypeRef and could be
// any object. The const is removed so that the input can be replaced.
Transform* AsTransform(SecTransformRef ref) {
    if (!ref || CFGetTypeID(ref) != TransformType()) return nullptr;
    return const_cast<Transform*>(static_cast<const Transform*>(kw::cf::object(ref)));
}

SecTransformRef Create(CFTypeRef type, bool encode, CFErrorRef* error) {
    if (!type || !CFEqual(type, kSecBase64Encoding)) {
        Fail(error, kSecTransformErrorInvalidType, "Unsupported encoding type");
        return nullptr;
    }
    return new Transform(encode);
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::vector<UInt8> Encode(const UInt8* in, CFIndex n) {
    std::vector<UInt8> out;
    // Rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve(static_cast<std::size_t>((n + 2) / 3 * 4));
    CFIndex k = 0;
    for (; k + 2 < n; k += 3) {
        // Three bytes form 24 bits, sent as four 6-bit digits from the top. "Man" is 0x4D616E,
        // giving 19, 22, 5, 46 and so "TWFu".
        const unsigned v = (in[k] << 16) | (in[k + 1] << 8) | in[k + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(static_cast<UInt8>(kAlphabet[(v >> s) & 63]));
    }
    if (n - k == 1) {
        // One byte left: "M" becomes 0x4D0000, digits 19 and 16, hence "TQ==".
        const unsigned v = in[k] << 16;
        out.insert(out.end(),
                   {static_cast<UInt8>(kAlphabet[v >> 18]), static_cast<UInt8>(kAlphabet[(v >> 12) & 63]), '=', '='});
    } else if (n - k == 2) {
        // Two bytes left: "Ma" becomes 0x4D6100, digits 19, 22 and 4, hence "TWE=".
        const unsigned v = (in[k] << 16) | (in[k + 1] << 8);
        out.insert(out.end(), {static_cast<UInt8>(kAlphabet[v >> 18]), static_cast<UInt8>(kAlphabet[(v >> 12) & 63]),
                               static_cast<UInt8>(kAlphabet[(v >> 6) & 63]), '='});
    }
    return out;
}

// The inverse of kAlphabet: 0 to 63, or -1 for a character outside it.
int Value(UInt8 c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Gathers 6-bit digits and emits a byte whenever eight bits are waiting. For "TWFu" the waiting
// count runs 6, 4, 2, 0 and three bytes come out. "TQ" without padding still gives "M", its four
// spare bits being dropped. On failure out may hold a partial result, which SecTransformExecute
// discards.
bool Decode(const UInt8* in, CFIndex n, std::vector<UInt8>& out) {
    out.reserve(static_cast<std::size_t>(n / 4 * 3 + 3));
    unsigned acc = 0;
    int bits = 0, digits = 0, padding = 0;
    for (CFIndex k = 0; k < n; ++k) {
        const UInt8 c = in[k];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = Value(c);
        if (v < 0 || padding) return false;  // outside the alphabet, or data after the padding
        // Old bits may run off the top of acc without harm, since fewer than 14 low bits are in
        // use.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        ++digits;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<UInt8>((acc >> bits) & 0xFF));
        }
    }
    // A single digit left over cannot hold a byte; too much padding is malformed.
    return digits % 4 != 1 && padding <= 2;
}

}  // namespace

SecTransformRef SecEncodeTransformCreate(CFTypeRef encodeType, CFErrorRef* error) {
    return Create(encodeType, true, error);
}

SecTransformRef SecDecodeTransformCreate(CFTypeRef decodeType, CFErrorRef* error) {
    return Create(decodeType, false, error);
}

Boolean SecTransformSetAttribute(SecTransformRef transform, CFStringRef key, CFTypeRef value, CFErrorRef* error) {
    Transform* t = AsTransform(transform);
    if (!t || !key || !CFEqual(key, kSecTransformInputAttributeName)) {
        Fail(error, kSecTransformErrorAttributeNotFound, "Unknown attribute");
        return false;
    }
    // Checked before anything changes, so a refused value leaves the previous input in place.
    if (!value || CFGetTypeID(value) != CFDataGetTypeID()) {
        Fail(error, kSecTransformErrorInvalidInput, "The input must be data");
        return false;
    }
    // Retaining first matters when the same object is set again: releasing first could destroy it.
    CFRetain(value);
    CFRelease(t->input);
    t->input = static_cast<CFDataRef>(value);
    return true;
}

CFTypeRef SecTransformExecute(SecTransformRef transform, CFErrorRef* error) {
    Transform* t = AsTransform(transform);
    if (!t || !t->input) {
        Fail(error, kSecTransformErrorMissingParameter, "The transform has no input");
        return nullptr;
    }
    const UInt8* in = CFDataGetBytePtr(t->input);
    const CFIndex n = CFDataGetLength(t->input);
    std::vector<UInt8> out;
    if (t->encode) {
        out = Encode(in, n);
    } else if (!Decode(in, n, out)) {
        Fail(error, kSecTransformErrorInvalidInput, "The input is not valid base64");
        return nullptr;
    }
    return CFDataCreate(nullptr, out.data(), static_cast<CFIndex>(out.size()));
}
