#pragma once
// Shared by the tag-mapping tests: a metadata object to feed the writers, dictionary lookups
// that give plain C++ values, and the cover images of the fixtures.

#include "Metadata/AudioMetadata.h"
#include "platform/corefoundation/CoreFoundation.h"

#include <optional>
#include <string>

namespace TagMappingTest {

/// A fresh metadata object (a FLAC handler on a path that is never opened) for the writers.
Trellum::Audio::Metadata::unique_ptr NewMetadata();

std::optional<std::string> Text(CFDictionaryRef dictionary, CFStringRef key);
std::optional<int> Int(CFDictionaryRef dictionary, CFStringRef key);       // only an SInt32 number
std::optional<double> Double(CFDictionaryRef dictionary, CFStringRef key); // only a Float64 number
std::optional<float> Float(CFDictionaryRef dictionary, CFStringRef key);   // only a Float32 number
std::optional<bool> Bool(CFDictionaryRef dictionary, CFStringRef key);

CFMutableDictionaryRef NewDictionary(); // caller releases
CFStringRef Str(const char *utf8);      // caller releases
CFNumberRef IntNumber(int value);       // caller releases
CFNumberRef DoubleNumber(double value); // caller releases
CFDataRef FixtureData(const char *name); // a fixture file's bytes; caller releases

} // namespace TagMappingTest
