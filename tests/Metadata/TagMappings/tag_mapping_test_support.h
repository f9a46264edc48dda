#pragma once
// Shared by the tag-mapping tests: a metadata object to feed the writers, dictionary lookups
// that give plain C++ values, and the cover images of the fixtures.

#include "Metadata/Core/AudioMetadata.h"
#include "Utils/CFWrapper.h"
#include "platform/corefoundation/CoreFoundation.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::test {

/// A fresh metadata object (a FLAC handler on a path that is never opened) for the writers.
Trellum::Audio::Metadata::unique_ptr NewMetadata();

std::optional<std::string> Text(CFDictionaryRef dictionary, CFStringRef key);
std::optional<int> Int(CFDictionaryRef dictionary, CFStringRef key);        // only an SInt32 number
std::optional<double> Double(CFDictionaryRef dictionary, CFStringRef key);  // only a Float64 number
std::optional<float> Float(CFDictionaryRef dictionary, CFStringRef key);    // only a Float32 number
std::optional<bool> Bool(CFDictionaryRef dictionary, CFStringRef key);

using Text_ = std::optional<std::string>;
using Pictures = std::vector<std::shared_ptr<Trellum::Audio::AttachedPicture>>;

// New objects, each in its one holder: released however the test ends.
Trellum::CFWrapper<CFMutableDictionaryRef> NewDictionary();
Trellum::CFWrapper<CFStringRef> Str(const char* utf8);
Trellum::CFWrapper<CFNumberRef> IntNumber(int value);
Trellum::CFWrapper<CFNumberRef> DoubleNumber(double value);
Trellum::CFWrapper<CFDataRef> Data(const char* bytes, CFIndex length);
Trellum::CFWrapper<CFDataRef> FixtureData(const char* name);  // a fixture file's bytes

/// What a tag reader (AddAPETagToDictionary and its kind) stores for `tag`: its values in a new
/// dictionary, and its pictures in `pictures` where given. The reader must succeed.
template <class Tag>
Trellum::CFWrapper<CFMutableDictionaryRef> ReadTag(bool (*reader)(CFMutableDictionaryRef, Pictures&, const Tag*),
                                                   const Tag& tag, Pictures* pictures = nullptr) {
    auto d = NewDictionary();
    Pictures scratch;
    EXPECT_TRUE(reader(d, pictures ? *pictures : scratch, &tag));
    return d;
}

}  // namespace kw::test
