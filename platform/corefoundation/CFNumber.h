#pragma once
// Numbers keep the storage type they were made with (8/16/32/64-bit integer, 32/64-bit
// float); readers convert on request and say whether the conversion was exact.

#include "platform/corefoundation/CFBase.h"

using CFNumberType = CFIndex;
enum : CFNumberType {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberCharType = 7,
    kCFNumberShortType = 8,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13,
    kCFNumberCFIndexType = 14,
    kCFNumberNSIntegerType = 15,
    kCFNumberCGFloatType = 16,
    kCFNumberMaxType = 16,
};

struct __CFNumber final : kw::cf::Object {
    // The immortal infinity and NaN constants.
    constexpr __CFNumber(double value, int constant)
        : Object(kw::cf::kTypeNumber, true), type(kCFNumberFloat64Type), i(0), d(value) {}
    __CFNumber(CFNumberType storage, SInt64 integer, double real);

    bool isFloat() const { return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type; }
    bool equal(const kw::cf::Object& other) const override;
    CFHashCode hash() const override;
    CFStringRef copyDescription() const override;

    const CFNumberType type;  // one of the six storage types (SInt8 ... Float64)
    const SInt64 i;           // the value for integer storage
    const double d;           // the value for float storage

private:
    void destroy() const override;
};
using CFNumberRef = const __CFNumber*;

extern const CFNumberRef kCFNumberPositiveInfinity;
extern const CFNumberRef kCFNumberNegativeInfinity;
extern const CFNumberRef kCFNumberNaN;

CFTypeID CFNumberGetTypeID();
// A float value that is NaN or infinite gives the matching constant.
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType theType, const void* valuePtr);
// The storage type (SInt8/16/32/64 or Float32/64).
CFNumberType CFNumberGetType(CFNumberRef number);
CFIndex CFNumberGetByteSize(CFNumberRef number);
Boolean CFNumberIsFloatType(CFNumberRef number);
// Stores the value converted to theType; false when the conversion lost something.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void* context);
