// kwmeta --flat: what the service pushed for one file as one object keyed by property name,
// units in the key names, every key of the groups asked for present (null when the file has
// no such value). The keys are listed in `kwmeta --help` and the README.
#pragma once

#include "service/KWMetaInfoClient.h"
#include "tools/kwmeta/values.h"

#include <cstdint>
#include <vector>

namespace kw::kwmeta {

// The properties of the groups in `options`, in the service's push order; `cover` (the front
// cover's type, MIME type, pixel size, byte size and SHA-256) is null when there is none.
json flatten(const std::vector<KWMetaInfoCall>& calls, int64_t options);

// The property names and what each one holds, as `--help` prints them.
const char* flatKeysHelp();

}  // namespace kw::kwmeta
