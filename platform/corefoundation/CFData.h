/*
 * Declares a reference-counted byte buffer with two kinds of backing: a vector the object owns, or
 * a pointer to outside bytes taken over or borrowed by the no-copy constructor. Readers go through
 * bytes() and length(), which pick the backing by whether external_ is set, so callers need not
 * know which one is in use.
 */
#pragma once
// Byte buffers, immutable or mutable. A no-copy buffer may borrow bytes that its creator
// keeps alive (deallocator kCFAllocatorNull).

#include <vector>

#include "platform/corefoundation/CFBase.h"

struct __CFData final : kw::cf::Object {
    __CFData(std::vector<UInt8>&& bytes, bool isMutable);
    __CFData(const UInt8* borrowed, CFIndex length, CFAllocatorRef deallocator);

    // A pointer into storage_ goes stale once the vector reallocates, so fetch it again after the
    // buffer grows.
    const UInt8* bytes() const { return external_ ? external_ : storage_.data(); }
    CFIndex length() const { return external_ ? externalLength_ : static_cast<CFIndex>(storage_.size()); }
    bool isMutable() const { return mutable_; }
    // Reaches the vector alone: while external_ is set, changes made here do not show in bytes()
    // or length(). Nor does it look at mutable_, so that check is the caller's job.
    std::vector<UInt8>& storage() { return storage_; }

    bool equal(const kw::cf::Object& other) const override;
    CFHashCode hash() const override;
    CFStringRef copyDescription() const override;

private:
    void destroy() const override;

    std::vector<UInt8> storage_;
    const UInt8* external_ = nullptr;
    // Has meaning only while external_ is set; otherwise the length is the size of storage_.
    CFIndex externalLength_ = 0;
    CFAllocatorRef deallocator_ = nullptr;
    bool mutable_ = false;
};
using CFDataRef = const __CFData*;
using CFMutableDataRef = __CFData*;

CFTypeID CFDataGetTypeID();
CFDataRef CFDataCreate(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length);
// bytesDeallocator: kCFAllocatorNull borrows the bytes; the default (null) or
// kCFAllocatorMalloc frees them with free() when the object goes.
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator);
CFDataRef CFDataCreateCopy(CFAllocatorRef alloc, CFDataRef data);
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef alloc, CFIndex capacity);
CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8* CFDataGetBytePtr(CFDataRef data);
UInt8* CFDataGetMutableBytePtr(CFMutableDataRef data);
void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer);
void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length);
void CFDataSetLength(CFMutableDataRef data, CFIndex length);
void CFDataIncreaseLength(CFMutableDataRef data, CFIndex extraLength);
void CFDataReplaceBytes(CFMutableDataRef data, CFRange range, const UInt8* newBytes, CFIndex newLength);
