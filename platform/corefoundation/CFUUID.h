/*
 * Declares an immutable, reference-counted identifier object and the plain 16-byte value it wraps.
 */
#pragma once
// Universally unique identifiers.

#include "platform/corefoundation/CFBase.h"

// Single bytes only, in printed order, so there is no padding and the code can copy and compare
// the struct as a 16-byte block.
struct CFUUIDBytes {
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

struct __CFUUID final : kw::cf::Object {
    explicit __CFUUID(const CFUUIDBytes& bytes);
    // Constant, so the hash cannot change during the object's life.
    const CFUUIDBytes bytes;

    bool equal(const kw::cf::Object& other) const override;
    CFHashCode hash() const override;
    CFStringRef copyDescription() const override;

private:
    void destroy() const override;
};
using CFUUIDRef = const __CFUUID*;

CFTypeID CFUUIDGetTypeID();
CFUUIDRef CFUUIDCreate(CFAllocatorRef alloc);  // random (version 4)
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
// Null unless the text has the exact hyphenated form; either letter case is accepted.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidStr);
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);  // upper-case 8-4-4-4-12
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
