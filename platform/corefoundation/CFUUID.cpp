/*
 * Makes, parses, prints and compares 16-byte identifiers. Each way of creating one ends in a
 * CFUUIDBytes value copied into a new object, and text and raw bytes are read back from that
 * value.
 */
#include "platform/corefoundation/CFUUID.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "platform/corefoundation/CFString.h"

using namespace kw::cf;

__CFUUID::__CFUUID(const CFUUIDBytes& value) : Object(kTypeUUID), bytes(value) {}

void __CFUUID::destroy() const { delete this; }

bool __CFUUID::equal(const Object& other) const {
    return std::memcmp(&bytes, &static_cast<const __CFUUID&>(other).bytes, sizeof bytes) == 0;
}

// Uses the leading bytes as the hash; equal identifiers share them, so they hash alike.
CFHashCode __CFUUID::hash() const {
    CFHashCode h;
    std::memcpy(&h, &bytes, sizeof h);
    return h;
}

CFStringRef __CFUUID::copyDescription() const { return CFUUIDCreateString(nullptr, this); }

CFTypeID CFUUIDGetTypeID() { return kTypeUUID; }

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
    std::random_device device;
    UInt8 raw[16];
    for (int k = 0; k < 16; k += 4) {
        const unsigned v = device();
        std::memcpy(raw + k, &v, 4);
    }
    // These two lines set the version and variant bits after the random fill: 0xAB in byte 6
    // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    raw[6] = static_cast<UInt8>((raw[6] & 0x0F) | 0x40);
    raw[8] = static_cast<UInt8>((raw[8] & 0x3F) | 0x80);
    CFUUIDBytes b;
    std::memcpy(&b, raw, sizeof b);
    return new __CFUUID(b);
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) { return new __CFUUID(bytes); }

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef uuidStr) {
    const std::string text = ToUTF8(uuidStr);
    // Null text arrives as "" and fails here too. Of 36 characters 4 are hyphens, leaving 32
    // digits, which exactly fill raw.
    if (text.size() != 36) return nullptr;
    UInt8 raw[16];
    std::size_t n = 0;
    for (std::size_t k = 0; k < text.size();) {
        if (k == 8 || k == 13 || k == 18 || k == 23) {
            if (text[k] != '-') return nullptr;
            ++k;
            continue;
        }
        unsigned v;
        // sscanf alone would accept a space or sign, as in "+a", so both characters are checked as
        // hex digits.
        if (std::sscanf(text.c_str() + k, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(text[k])) ||
            !std::isxdigit(static_cast<unsigned char>(text[k + 1])))
            return nullptr;
        raw[n++] = static_cast<UInt8>(v);
        k += 2;
    }
    CFUUIDBytes b;
    std::memcpy(&b, raw, sizeof b);
    return new __CFUUID(b);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
    if (!uuid) return nullptr;
    UInt8 r[16];
    std::memcpy(r, &uuid->bytes, sizeof r);
    // Room for 36 characters and the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", r[0], r[1],
                  r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
    return CreateString(text);
}

// Null gives sixteen zero bytes.
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid ? uuid->bytes : CFUUIDBytes{}; }
