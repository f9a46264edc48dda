/*
 * Boxes a C number into an immutable, reference-counted object and reads it back as another type,
 * reporting whether the value survived. CFNumberCreate and CFNumberGetValue both pass the
 * requested type through Canonical, so aliases collapse into six storage types before a switch
 * picks the width. Integers are held in i as SInt64 and floats in d as double, and isFloat tells
 * which one counts. Equality is decided by CFNumberCompare, so an integer can equal a float, and
 * hash sends whole floats of moderate size down the integer path to agree with it.
 */
#include "platform/corefoundation/CFNumber.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/corefoundation/CFString.h"

using namespace kw::cf;

namespace {

// These are constant-initialized, so they are ready before dynamic initializers run in other
// files. CFNumberCreate hands them out instead of allocating.
constinit const __CFNumber gPositiveInfinity{std::numeric_limits<double>::infinity(), 0};
constinit const __CFNumber gNegativeInfinity{-std::numeric_limits<double>::infinity(), 0};
constinit const __CFNumber gNaN{std::numeric_limits<double>::quiet_NaN(), 0};

// The storage type that a requested type maps to (0 when unknown).
CFNumberType Canonical(CFNumberType type) {
    // The 0 for an unknown type matches no case in the callers' switches, so creation then yields
    // null and reading yields false.
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType: return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType: return kCFNumberFloat64Type;
    default: return 0;
    }
}

bool IsFloat(CFNumberType canonical) { return canonical == kCFNumberFloat32Type || canonical == kCFNumberFloat64Type; }

// The value of type T at p, which need not be aligned.
template <class T>
T Load(const void* p) {
    // Copying the bytes avoids dereferencing a cast pointer, which would be undefined for a
    // misaligned address.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
bool StoreInteger(SInt64 value, void* out) {
    // The low bytes are written even when the value does not fit, and the result tells the caller:
    // 300 stored as SInt8 leaves 44 (0x12C cut to 0x2C) and returns false.
    const T v = static_cast<T>(value);
    std::memcpy(out, &v, sizeof v);
    return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
}

// Rounds toward zero and clamps what lies outside T: -3.7 stores -3 and returns false, and 1000
// stored as SInt8 leaves 127. The limit tests must come before the cast, because casting a double
// that T cannot represent is undefined behaviour. NaN has no integer counterpart and stores 0.
template <class T>
bool StoreIntegerFromDouble(double value, void* out) {
    T v;
    bool exact;
    if (std::isnan(value)) {
        v = 0, exact = false;
    } else if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
        v = std::numeric_limits<T>::min(), exact = value == static_cast<double>(v);
    } else if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
        v = std::numeric_limits<T>::max(), exact = false;
    } else {
        v = static_cast<T>(value), exact = static_cast<double>(v) == value;
    }
    std::memcpy(out, &v, sizeof v);
    return exact;
}

// Gives mixed integer and float storage a common type for comparison. Where long double has a
// 64-bit mantissa, it holds any SInt64 exactly.
long double AsLongDouble(const __CFNumber* n) { return n->isFloat() ? static_cast<long double>(n->d) : n->i; }

}  // namespace

constinit const CFNumberRef kCFNumberPositiveInfinity = &gPositiveInfinity;
constinit const CFNumberRef kCFNumberNegativeInfinity = &gNegativeInfinity;
constinit const CFNumberRef kCFNumberNaN = &gNaN;

// The storage argument must already be canonical: isFloat and CFNumberGetByteSize do not recognise
// the aliases.
__CFNumber::__CFNumber(CFNumberType storage, SInt64 integer, double real)
    : Object(kTypeNumber), type(storage), i(integer), d(real) {}

void __CFNumber::destroy() const { delete this; }

bool __CFNumber::equal(const Object& other) const {
    // The cast relies on the other object being a number too; CFEqual compares type IDs before it
    // calls here. The comparison is numeric, so integer 3 equals double 3.0 whatever their storage
    // types.
    const auto& o = static_cast<const __CFNumber&>(other);
    return CFNumberCompare(this, &o, nullptr) == kCFCompareEqualTo;
}

CFHashCode __CFNumber::hash() const {
    if (!isFloat()) return static_cast<CFHashCode>(i) * 2654435761UL;
    // NaNs compare equal whatever their bit patterns, so they must share one hash.
    if (std::isnan(d)) return 0x7ff8;
    // Whole values reuse the integer formula with the same multiplier, so 3.0 hashes like 3 and
    // -0.0 like 0. The bound lies just under 2^63 (about 9.223e18) and keeps the cast to SInt64
    // defined. Infinities fail it and are hashed by their bits.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18)
        return static_cast<CFHashCode>(static_cast<SInt64>(d)) * 2654435761UL;
    UInt64 bits;
    std::memcpy(&bits, &d, sizeof bits);
    return static_cast<CFHashCode>(bits ^ (bits >> 29));
}

CFStringRef __CFNumber::copyDescription() const {
    char text[64];
    if (!isFloat()) {
        // to_chars writes no terminator, so the length comes from r.ptr. The longest SInt64 takes
        // 20 characters and fits easily.
        auto r = std::to_chars(text, text + sizeof text, i);
        return CreateString(std::string_view(text, r.ptr - text));
    }
    if (std::isnan(d)) return CFSTR("nan");
    if (std::isinf(d)) return d > 0 ? CFSTR("+infinity") : CFSTR("-infinity");
    // Narrowing back to float yields the shortest text for that precision: a stored 0.1f prints as
    // 0.1 rather than 0.10000000149011612.
    auto r = type == kCFNumberFloat32Type ? std::to_chars(text, text + sizeof text, static_cast<float>(d))
                                          : std::to_chars(text, text + sizeof text, d);
    return CreateString(std::string_view(text, r.ptr - text));
}

CFTypeID CFNumberGetTypeID() { return kTypeNumber; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    if (!valuePtr) return nullptr;
    const CFNumberType storage = Canonical(theType);
    double real = 0;
    SInt64 integer = 0;
    switch (storage) {
    case kCFNumberSInt8Type: integer = Load<SInt8>(valuePtr); break;
    case kCFNumberSInt16Type: integer = Load<SInt16>(valuePtr); break;
    case kCFNumberSInt32Type: integer = Load<SInt32>(valuePtr); break;
    case kCFNumberSInt64Type: integer = Load<SInt64>(valuePtr); break;
    case kCFNumberFloat32Type: real = Load<Float32>(valuePtr); break;
    case kCFNumberFloat64Type: real = Load<Float64>(valuePtr); break;
    default: return nullptr;
    }
    if (IsFloat(storage)) {
        // Non-finite input returns a shared constant, so its storage type reads as Float64 even
        // when Float32 was requested. The constants are immortal, which makes the caller's later
        // CFRelease a no-op.
        if (std::isnan(real)) return kCFNumberNaN;
        if (std::isinf(real)) return real > 0 ? kCFNumberPositiveInfinity : kCFNumberNegativeInfinity;
    }
    return new __CFNumber(storage, integer, real);
}

CFNumberType CFNumberGetType(CFNumberRef number) { return number ? number->type : 0; }

CFIndex CFNumberGetByteSize(CFNumberRef number) {
    // A null number reports type 0 and so ends in the default case with size 0.
    switch (CFNumberGetType(number)) {
    case kCFNumberSInt8Type: return 1;
    case kCFNumberSInt16Type: return 2;
    case kCFNumberSInt32Type:
    case kCFNumberFloat32Type: return 4;
    case kCFNumberSInt64Type:
    case kCFNumberFloat64Type: return 8;
    default: return 0;
    }
}

Boolean CFNumberIsFloatType(CFNumberRef number) { return number && number->isFloat(); }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
    if (!number || !valuePtr) return false;
    const CFNumberType target = Canonical(theType);
    if (!number->isFloat()) {
        const SInt64 v = number->i;
        switch (target) {
        case kCFNumberSInt8Type: return StoreInteger<SInt8>(v, valuePtr);
        case kCFNumberSInt16Type: return StoreInteger<SInt16>(v, valuePtr);
        case kCFNumberSInt32Type: return StoreInteger<SInt32>(v, valuePtr);
        case kCFNumberSInt64Type: return StoreInteger<SInt64>(v, valuePtr);
        case kCFNumberFloat32Type: {
            // The rounded value is stored even when inexact: 16777217 becomes 16777216 and the
            // result is false. The check widens both sides instead of casting f back, since a
            // float rounded up to 2^63 would overflow SInt64.
            const Float32 f = static_cast<Float32>(v);
            std::memcpy(valuePtr, &f, sizeof f);
            return static_cast<long double>(f) == static_cast<long double>(v);
        }
        case kCFNumberFloat64Type: {
            const Float64 f = static_cast<Float64>(v);
            std::memcpy(valuePtr, &f, sizeof f);
            return static_cast<long double>(f) == static_cast<long double>(v);
        }
        default: return false;
        }
    }
    const double v = number->d;
    switch (target) {
    case kCFNumberSInt8Type: return StoreIntegerFromDouble<SInt8>(v, valuePtr);
    case kCFNumberSInt16Type: return StoreIntegerFromDouble<SInt16>(v, valuePtr);
    case kCFNumberSInt32Type: return StoreIntegerFromDouble<SInt32>(v, valuePtr);
    case kCFNumberSInt64Type: return StoreIntegerFromDouble<SInt64>(v, valuePtr);
    case kCFNumberFloat32Type: {
        const Float32 f = static_cast<Float32>(v);
        std::memcpy(valuePtr, &f, sizeof f);
        // NaN differs from itself, so it needs its own test to count as preserved. Otherwise 0.5
        // survives the narrowing and 0.1 does not.
        return std::isnan(v) || static_cast<double>(f) == v;
    }
    case kCFNumberFloat64Type: std::memcpy(valuePtr, &v, sizeof v); return true;
    default: return false;
    }
}

CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void*) {
    // Null sorts below a number and equal to another null.
    if (!a || !b) return a == b ? kCFCompareEqualTo : (a ? kCFCompareGreaterThan : kCFCompareLessThan);
    // Two integers are compared without conversion, so neighbours such as 2^53 and 2^53 + 1 stay
    // distinct whatever the precision of long double.
    if (!a->isFloat() && !b->isFloat())
        return a->i < b->i ? kCFCompareLessThan : a->i > b->i ? kCFCompareGreaterThan : kCFCompareEqualTo;
    const long double x = AsLongDouble(a), y = AsLongDouble(b);
    // NaN sorts below every other value and equal to itself.
    const bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return nx && ny ? kCFCompareEqualTo : (nx ? kCFCompareLessThan : kCFCompareGreaterThan);
    return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
