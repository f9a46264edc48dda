/*
 * Implements byte buffers as counted objects in two forms: bytes owned in a vector, or an external
 * buffer that is used in place. The create functions choose the form, and readers go through
 * bytes() and length() for either one. Mutable objects are made only in the vector form, so the
 * editing functions work directly on storage() once they have checked isMutable(). Invalid
 * arguments make a create function return null and an edit do nothing.
 */
#include "platform/corefoundation/CFData.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/corefoundation/CFString.h"

using namespace kw::cf;

__CFData::__CFData(std::vector<UInt8>&& bytes, bool isMutable)
    : Object(kTypeData), storage_(std::move(bytes)), mutable_(isMutable) {}

// Keeps the pointer without copying, so the buffer must stay valid and unchanged for the life of
// this object.
__CFData::__CFData(const UInt8* borrowed, CFIndex length, CFAllocatorRef deallocator)
    : Object(kTypeData), external_(borrowed), externalLength_(length), deallocator_(deallocator) {}

void __CFData::destroy() const {
    // Any deallocator other than kCFAllocatorNull, including the null default, leads to free(), so
    // the buffer must then come from malloc().
    if (external_ && deallocator_ != kCFAllocatorNull) std::free(const_cast<UInt8*>(external_));
    delete this;
}

bool __CFData::equal(const Object& other) const {
    const auto& o = static_cast<const __CFData&>(other);
    // The length test comes first, so memcmp() never reads past the shorter buffer and is not
    // called for empty data, whose pointer may be null.
    return length() == o.length() && (length() == 0 || std::memcmp(bytes(), o.bytes(), length()) == 0);
}

CFHashCode __CFData::hash() const {
    std::uint64_t h = 1469598103934665603ULL;
    const CFIndex n = length() < 80 ? length() : 80;  // a prefix and the length are enough
    for (CFIndex k = 0; k < n; ++k) {
        h ^= bytes()[k];
        h *= 1099511628211ULL;
    }
    // Mixing in the length separates data that share their first 80 bytes but differ in size. Data
    // of equal length that differ only after those bytes collide, and equal() decides.
    return static_cast<CFHashCode>(h ^ static_cast<std::uint64_t>(length()));
}

CFStringRef __CFData::copyDescription() const {
    std::string text = "<";
    char hex[4];
    for (CFIndex k = 0; k < length(); ++k) {
        std::snprintf(hex, sizeof hex, "%02x", bytes()[k]);
        text += hex;
        // Puts a space after every fourth byte except at the end: five bytes 01 to 05 give
        // "<01020304 05>", and the first four alone give "<01020304>".
        if (k % 4 == 3 && k + 1 < length()) text += ' ';
    }
    text += '>';
    return CreateString(text);
}

CFTypeID CFDataGetTypeID() { return kTypeData; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    return new __CFData(std::vector<UInt8>(bytes, bytes + length), false);
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) {
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    // A null pointer gets here only with length zero and becomes an ordinary empty object with
    // nothing external to free.
    if (!bytes) return new __CFData(std::vector<UInt8>(), false);
    return new __CFData(bytes, length, bytesDeallocator);
}

CFDataRef CFDataCreateCopy(CFAllocatorRef alloc, CFDataRef data) {
    if (!data) return nullptr;
    // Copies the bytes even when the source is immutable, so the result does not depend on an
    // external buffer the source may use.
    return CFDataCreate(alloc, data->bytes(), data->length());
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) {
    std::vector<UInt8> bytes;
    // The capacity only reserves memory; the length starts at zero and may grow past it.
    if (capacity > 0) bytes.reserve(static_cast<std::size_t>(capacity));
    return new __CFData(std::move(bytes), true);
}

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef data) {
    if (!data) return nullptr;
    return new __CFData(std::vector<UInt8>(data->bytes(), data->bytes() + data->length()), true);
}

CFIndex CFDataGetLength(CFDataRef data) { return data ? data->length() : 0; }

const UInt8* CFDataGetBytePtr(CFDataRef data) { return data ? data->bytes() : nullptr; }

UInt8* CFDataGetMutableBytePtr(CFMutableDataRef data) {
    // The pointer leads into the vector, so a later call that changes the length may invalidate
    // it.
    return data && data->isMutable() ? data->storage().data() : nullptr;
}

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer) {
    // Subtracting avoids overflow in location + length. For 10 bytes, {8, 2} passes, while {8, 3}
    // copies nothing and leaves the buffer untouched.
    if (!data || !buffer || range.location < 0 || range.length < 0 || range.location > data->length() ||
        range.length > data->length() - range.location)
        return;
    if (range.length) std::memcpy(buffer, data->bytes() + range.location, static_cast<std::size_t>(range.length));
}

void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length) {
    if (!data || !data->isMutable() || !bytes || length <= 0) return;
    data->storage().insert(data->storage().end(), bytes, bytes + length);
}

void CFDataSetLength(CFMutableDataRef data, CFIndex length) {
    // Shrinking cuts off the tail, and growing fills the new bytes with zero.
    if (data && data->isMutable() && length >= 0) data->storage().resize(static_cast<std::size_t>(length), 0);
}

void CFDataIncreaseLength(CFMutableDataRef data, CFIndex extraLength) {
    if (data && data->isMutable() && extraLength > 0)
        data->storage().resize(data->storage().size() + static_cast<std::size_t>(extraLength), 0);
}

void CFDataReplaceBytes(CFMutableDataRef data, CFRange range, const UInt8* newBytes, CFIndex newLength) {
    if (!data || !data->isMutable() || range.location < 0 || range.length < 0 || newLength < 0 ||
        range.location > data->length() || range.length > data->length() - range.location || (!newBytes && newLength))
        return;
    auto& v = data->storage();
    const std::vector<UInt8> replacement(newBytes, newBytes + newLength);  // newBytes may point into v
    // Erasing and then inserting lets the two lengths differ: replacing {1, 2} of "abcdef" with
    // "XYZ" leaves "adef", then gives "aXYZdef". An empty range only inserts, and a newLength of
    // zero only deletes.
    v.erase(v.begin() + range.location, v.begin() + range.location + range.length);
    v.insert(v.begin() + range.location, replacement.begin(), replacement.end());
}
