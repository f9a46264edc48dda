// Values the metadata service sends, as JSON: strings as UTF-8, numbers and booleans as they
// are, binary data as its length and SHA-256, errors as domain, code and user info.
#pragma once

#include "platform/corefoundation/CoreFoundation.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kw::kwmeta {

using json = nlohmann::ordered_json;

json toJSON(CFTypeRef v);
// An error of kwmeta's own (no answer, a file it could not name to the service) in the form
// toJSON gives the service's errors, its description as the user info's only entry.
json errorJSON(const char* domain, int code, const std::string& description);
// Output is UTF-8 whatever the input: bytes of a file name that are not UTF-8 are printed as
// U+FFFD rather than ending the run.
std::string dump(const json& j);

}  // namespace kw::kwmeta
