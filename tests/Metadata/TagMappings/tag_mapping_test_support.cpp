/*
 * Supplies the tag-mapping tests with inputs and with typed lookups for checking results. A test
 * puts values from the small creators into the object from NewMetadata, runs a writer or reader,
 * and checks the dictionary through the lookups. These return an empty optional both for a missing
 * key and for a value of another type, so one comparison checks presence, type and value.
 */
#include "tag_mapping_test_support.h"

#include "Metadata/TagLibHandlers/FLACMetadata.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace kw::test {

Trellum::Audio::Metadata::unique_ptr NewMetadata() {
    const char path[] = "/nonexistent/for-writers.flac";
    // sizeof counts the terminating zero, which is not part of the path, hence the minus 1.
    Trellum::CFWrapper<CFURLRef> url(
        CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path), sizeof path - 1, false));
    return Trellum::Audio::FLACMetadata::CreateMetadata(url);
}

std::optional<std::string> Text(CFDictionaryRef dictionary, CFStringRef key) {
    auto v = CFDictionaryGetValue(dictionary, key);
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return std::nullopt;
    return kw::cf::ToUTF8(static_cast<CFStringRef>(v));
}

namespace {
// Demands the exact stored type, even where a conversion would work. The result is borrowed from
// the dictionary and must not be released or outlive it.
CFNumberRef NumberOfType(CFDictionaryRef dictionary, CFStringRef key, CFNumberType type) {
    auto v = CFDictionaryGetValue(dictionary, key);
    if (!v || CFGetTypeID(v) != CFNumberGetTypeID() || CFNumberGetType(static_cast<CFNumberRef>(v)) != type)
        return nullptr;
    return static_cast<CFNumberRef>(v);
}
}  // namespace

// The number's value as T, when it is stored as `stored`.
template <class T>
std::optional<T> NumberValue(CFDictionaryRef dictionary, CFStringRef key, CFNumberType stored, CFNumberType as) {
    CFNumberRef n = NumberOfType(dictionary, key, stored);
    T value = 0;
    if (!n) return std::nullopt;
    // CFNumberGetValue writes through an untyped pointer, so `as` must match the size of T.
    CFNumberGetValue(n, as, &value);
    return value;
}

std::optional<int> Int(CFDictionaryRef dictionary, CFStringRef key) {
    return NumberValue<int>(dictionary, key, kCFNumberSInt32Type, kCFNumberIntType);
}

std::optional<double> Double(CFDictionaryRef dictionary, CFStringRef key) {
    return NumberValue<double>(dictionary, key, kCFNumberFloat64Type, kCFNumberDoubleType);
}

std::optional<float> Float(CFDictionaryRef dictionary, CFStringRef key) {
    return NumberValue<float>(dictionary, key, kCFNumberFloat32Type, kCFNumberFloatType);
}

std::optional<bool> Bool(CFDictionaryRef dictionary, CFStringRef key) {
    auto v = CFDictionaryGetValue(dictionary, key);
    // A CFBoolean is its own type, so a stored number 1 gives an empty optional, not true.
    if (!v || CFGetTypeID(v) != CFBooleanGetTypeID()) return std::nullopt;
    return CFBooleanGetValue(static_cast<CFBooleanRef>(v)) != 0;
}

using Trellum::CFWrapper;

CFWrapper<CFMutableDictionaryRef> NewDictionary() {
    // These callbacks retain keys and values, so callers may release theirs after adding them.
    return CFWrapper<CFMutableDictionaryRef>(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

CFWrapper<CFStringRef> Str(const char* utf8) {
    return CFWrapper<CFStringRef>(CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8));
}

CFWrapper<CFNumberRef> IntNumber(int value) {
    return CFWrapper<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberIntType, &value));
}

CFWrapper<CFNumberRef> DoubleNumber(double value) {
    return CFWrapper<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberDoubleType, &value));
}

CFWrapper<CFDataRef> Data(const char* bytes, CFIndex length) {
    // CFDataCreate copies the bytes, which lets FixtureData pass a local vector.
    return CFWrapper<CFDataRef>(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes), length));
}

CFWrapper<CFDataRef> FixtureData(const char* name) {
    // Without KW_FIXTURES the path is relative to the working directory.
    const char* dir = std::getenv("KW_FIXTURES");
    std::ifstream in(std::string(dir ? dir : "fixtures") + "/" + name, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    return Data(bytes.data(), static_cast<CFIndex>(bytes.size()));
}

}  // namespace kw::test
