#pragma once
// Base types and the object runtime of our reference-counted value layer.
//
// Every value is an object with an atomic reference count. Objects made by a Create or
// Copy call start at one and belong to the caller; getters hand out borrowed references.
// Constants (string literals, booleans, the null object, the infinity numbers) are
// immortal: they are built by constant initialisation, so they can be used by static
// initialisers in any translation unit, and retain/release leave them untouched.

#include <atomic>
#include <cstddef>
#include <cstdint>

using Boolean = unsigned char;
using UInt8 = std::uint8_t;
using SInt8 = std::int8_t;
using UInt16 = std::uint16_t;
using SInt16 = std::int16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using SInt64 = std::int64_t;
using Float32 = float;
using Float64 = double;
using UniChar = char16_t;
using OSStatus = SInt32;
using OSType = UInt32;
using FourCharCode = UInt32;

using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
using CFOptionFlags = unsigned long;
using CFTypeRef = const void*;

struct CFRange {
    CFIndex location;
    CFIndex length;
};
constexpr CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

enum : CFIndex { kCFNotFound = -1 };

enum CFComparisonResult : CFIndex {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
};
using CFComparatorFunction = CFComparisonResult (*)(const void* val1, const void* val2, void* context);

struct __CFString;
using CFStringRef = const __CFString*;
using CFMutableStringRef = __CFString*;
struct __CFAllocator;
using CFAllocatorRef = const __CFAllocator*;
struct __CFNull;
using CFNullRef = const __CFNull*;
struct __CFBoolean;
using CFBooleanRef = const __CFBoolean*;

namespace kw::cf {

// Type ids of the built-in kinds; other platform layers register theirs at run time.
enum : CFTypeID {
    kTypeNull = 1,
    kTypeAllocator,
    kTypeBoolean,
    kTypeNumber,
    kTypeString,
    kTypeData,
    kTypeArray,
    kTypeDictionary,
    kTypeURL,
    kTypeError,
    kTypeUUID,
    kTypeBundle,
    kFirstRegisteredType = 64,
};

// The common part of every object. Concrete kinds derive from it, override what they
// compare, hash and describe, and free themselves in destroy(). The destructor stays
// trivial so that immortal constants never run one at exit.
class Object {
public:
    // An immortal constant (constant initialisation, never counted or freed).
    constexpr explicit Object(CFTypeID type, bool immortal) : type_(type), immortal_(immortal), refs_(1) {}
    // A counted object: adds itself to the live-object count.
    explicit Object(CFTypeID type);

    CFTypeID typeID() const { return type_; }
    bool immortal() const { return immortal_; }
    CFIndex retainCount() const;
    void retain() const;
    void release() const;

    // Called only with another object of the same type id.
    virtual bool equal(const Object& other) const;
    virtual CFHashCode hash() const;
    // The text that "%@" prints. The caller releases it.
    virtual CFStringRef copyDescription() const;

protected:
    ~Object() = default;
    // Frees the object (delete this on the most derived class).
    virtual void destroy() const;

private:
    const CFTypeID type_;
    const bool immortal_;
    mutable std::atomic<std::intptr_t> refs_;
};

inline const Object* object(CFTypeRef cf) { return static_cast<const Object*>(cf); }

// A new type id for a kind defined outside this layer (image sources, transforms...).
CFTypeID RegisterType(const char* name);

// Number of counted objects alive in the process: leak and over-release tests compare it
// before and after a case.
std::int64_t LiveObjectCount();

}  // namespace kw::cf

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);
CFStringRef CFCopyDescription(CFTypeRef cf);
CFStringRef CFCopyTypeIDDescription(CFTypeID type);

// Allocators: only the default one (null) and the one that frees nothing are in use.
struct __CFAllocator final : kw::cf::Object {
    constexpr explicit __CFAllocator(int kind) : Object(kw::cf::kTypeAllocator, true), kind(kind) {}
    const int kind;  // 0 = malloc/free, 1 = frees nothing
};
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
extern const CFAllocatorRef kCFAllocatorSystemDefault;
extern const CFAllocatorRef kCFAllocatorMalloc;
extern const CFAllocatorRef kCFAllocatorNull;
CFTypeID CFAllocatorGetTypeID();

// The null object: a placeholder value in collections.
struct __CFNull final : kw::cf::Object {
    constexpr __CFNull() : Object(kw::cf::kTypeNull, true) {}
    CFStringRef copyDescription() const override;
};
extern const CFNullRef kCFNull;
CFTypeID CFNullGetTypeID();

// Booleans are a kind of their own, never numbers.
struct __CFBoolean final : kw::cf::Object {
    constexpr explicit __CFBoolean(bool value) : Object(kw::cf::kTypeBoolean, true), value(value) {}
    CFHashCode hash() const override;
    CFStringRef copyDescription() const override;
    const bool value;
};
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
CFTypeID CFBooleanGetTypeID();
Boolean CFBooleanGetValue(CFBooleanRef boolean);
