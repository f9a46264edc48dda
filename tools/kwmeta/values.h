// Values the metadata service sends, as JSON: strings as UTF-8, numbers and booleans as they
// are, binary data as its length and SHA-256, errors as domain, code and user info.
#pragma once

#include "platform/corefoundation/CoreFoundation.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kw::kwmeta {

using json = nlohmann::ordered_json;

std::string utf8(CFStringRef s);
json toJSON(CFTypeRef v);
// Output is UTF-8 whatever the input: bytes of a file name that are not UTF-8 are printed as
// U+FFFD rather than ending the run.
std::string dump(const json& j);

}  // namespace kw::kwmeta
