// Builders for wire values and a comparison that is stricter than equality: the same kind at
// every level, numbers of the same storage type, booleans never confused with numbers.
#pragma once

#include "platform/xpc/Codec.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kw::xpc::testing {

// Polls until `done`, or false after `timeout`.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The steady clock keeps the deadline independent of changes to the system time.
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and once more after a sleep that crosses the deadline.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The byte length is passed along, so embedded zero bytes are kept. Bytes that are not valid UTF-8
// give a nil Object.
inline Object str(const std::string& s) {
    return Object::adopt(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()),
                                                 CFIndex(s.size()), kCFStringEncodingUTF8, false));
}
// T must have the width that type names, because CFNumberCreate reads that many bytes from &v.
// Callers therefore spell it out: num<int16_t>(kCFNumberSInt16Type, 3), where a plain 3 would
// deduce int.
template <typename T>
Object num(CFNumberType type, T v) {
    return Object::adopt(CFNumberCreate(kCFAllocatorDefault, type, &v));
}
// The two booleans are shared constants that this code doesn't own, so they are retained rather
// than adopted.
inline Object boolean(bool b) { return Object::retain(b ? kCFBooleanTrue : kCFBooleanFalse); }
inline Object data(const std::vector<uint8_t>& bytes) {
    return Object::adopt(CFDataCreate(kCFAllocatorDefault, bytes.data(), CFIndex(bytes.size())));
}
// The string must already be percent-escaped, as in "a%20b.flac"; one that is not a valid URL
// gives a nil Object.
inline Object url(const std::string& s) {
    Object text = str(s);
    return Object::adopt(CFURLCreateWithString(kCFAllocatorDefault, static_cast<CFStringRef>(text.get()), nullptr));
}
// refs only borrows the pointers. The kCFTypeArrayCallBacks retain each item, so the array stays
// valid after items is gone.
inline Object array(const std::vector<Object>& items) {
    std::vector<const void*> refs;
    for (auto& i : items) refs.push_back(i.get());
    return Object::adopt(CFArrayCreate(kCFAllocatorDefault, refs.data(), CFIndex(refs.size()), &kCFTypeArrayCallBacks));
}
inline Object dict(const std::vector<std::pair<std::string, Object>>& entries) {
    // Owns the key strings until the dictionary has retained them. k holds the CF pointers, not
    // addresses inside this vector, so its growth does no harm.
    std::vector<Object> keys;
    std::vector<const void*> k, v;
    for (auto& [key, value] : entries) {
        keys.push_back(str(key));
        k.push_back(keys.back().get());
        v.push_back(value.get());
    }
    return Object::adopt(CFDictionaryCreate(kCFAllocatorDefault, k.data(), v.data(), CFIndex(k.size()),
                                            &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}
// A nil userInfo passes a null dictionary, which CFErrorCreate accepts as no user info.
inline Object error(const std::string& domain, CFIndex code, const Object& userInfo) {
    Object d = str(domain);
    return Object::adopt(CFErrorCreate(kCFAllocatorDefault, static_cast<CFStringRef>(d.get()), code,
                                       static_cast<CFDictionaryRef>(userInfo.get())));
}

inline bool sameValue(CFTypeRef a, CFTypeRef b) {
    uint16_t kind = kindOf(a);
    // Equal kinds are settled first, which makes the casts below valid for both sides and keeps a
    // true boolean apart from the number 1.
    if (kind != kindOf(b)) return false;
    switch (kind) {
    case kNil:
    case kNull: return true;
    case kNumber:
        // CFEqual alone treats a 16-bit 3 and a 32-bit 3 as equal; comparing the types tells them
        // apart.
        return CFNumberGetType(static_cast<CFNumberRef>(a)) == CFNumberGetType(static_cast<CFNumberRef>(b)) &&
               CFEqual(a, b);
    case kArray: {
        auto x = static_cast<CFArrayRef>(a), y = static_cast<CFArrayRef>(b);
        // Counts must match before the loop, since it uses the indexes of x to read y. Order
        // matters: the same items in another order differ.
        if (CFArrayGetCount(x) != CFArrayGetCount(y)) return false;
        for (CFIndex i = 0; i < CFArrayGetCount(x); ++i)
            if (!sameValue(CFArrayGetValueAtIndex(x, i), CFArrayGetValueAtIndex(y, i))) return false;
        return true;
    }
    case kDictionary: {
        auto x = static_cast<CFDictionaryRef>(a), y = static_cast<CFDictionaryRef>(b);
        CFIndex n = CFDictionaryGetCount(x);
        // With equal counts, finding each key of x in y proves that the key sets are the same, so
        // y needs no pass of its own.
        if (n != CFDictionaryGetCount(y)) return false;
        std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        CFDictionaryGetKeysAndValues(x, keys.data(), values.data());
        for (CFIndex i = 0; i < n; ++i) {
            const void* other = nullptr;
            // Keys are matched by the dictionary's own equality; only the values get the stricter
            // comparison, by recursion.
            if (!CFDictionaryGetValueIfPresent(y, keys[size_t(i)], &other) || !sameValue(values[size_t(i)], other))
                return false;
        }
        return true;
    }
    case kError: {
        auto x = static_cast<CFErrorRef>(a), y = static_cast<CFErrorRef>(b);
        // The copied user info is owned here and released on return. It goes through sameValue, so
        // an underlying error inside it is compared just as strictly.
        Object ix = Object::adopt(CFErrorCopyUserInfo(x)), iy = Object::adopt(CFErrorCopyUserInfo(y));
        return CFEqual(CFErrorGetDomain(x), CFErrorGetDomain(y)) && CFErrorGetCode(x) == CFErrorGetCode(y) &&
               sameValue(ix.get(), iy.get());
    }
    // Strings, data, URLs and booleans have no storage type or nested values to tell apart, so
    // CFEqual is enough.
    default: return CFEqual(a, b);
    }
}

// One value of every kind and number type, nested containers and an error whose user info
// carries a URL and an underlying error.
inline std::vector<std::pair<std::string, Object>> valueTable() {
    std::vector<uint8_t> bytes(300);
    // The cast wraps modulo 256: index 36 gives 252 and index 37 gives 3. As 7 is odd, the first
    // 256 bytes take every byte value once.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    Object underlying = error("NSPOSIXErrorDomain", 22, dict({}));
    return {
        {"nil", Object()},
        {"null", Object::retain(kCFNull)},
        {"true", boolean(true)},
        {"false", boolean(false)},
        {"SInt8", num<int8_t>(kCFNumberSInt8Type, -7)},
        {"SInt16", num<int16_t>(kCFNumberSInt16Type, 120)},
        {"SInt32", num<int32_t>(kCFNumberSInt32Type, -2000000000)},
        {"SInt64", num<int64_t>(kCFNumberSInt64Type, INT64_MIN)},
        {"Float32", num<float>(kCFNumberFloat32Type, -6.25f)},
        {"Float64", num<double>(kCFNumberFloat64Type, 1.0 / 3.0)},
        {"string", str("Grüße, \xF0\x9F\x8E\xB5 and \"quotes\"")},
        {"empty string", str("")},
        {"data", kw::xpc::testing::data(bytes)},
        {"empty data", data({})},
        {"url", url("file:///tmp/a%20b.flac")},
        {"array", array({str("x"), num<int16_t>(kCFNumberSInt16Type, 3), boolean(true), array({})})},
        {"dictionary", dict({{"Title", str("Test Tone")},
                             {"Compilation", boolean(false)},
                             {"Nested", dict({{"BPM", num<int16_t>(kCFNumberSInt16Type, 128)}})}})},
        {"error", error("org.velmor.Vantrel.ErrorDomain.AudioMetadata", 2,
                        dict({{"NSLocalizedDescription", str("The file is not valid.")},
                              {"NSURL", url("file:///tmp/x.mp3")},
                              {"NSUnderlyingError", underlying}}))},
    };
}

}  // namespace kw::xpc::testing
