// The metadata library's read path: the same bytes handed to every format handler (by the
// extension that picks it), with the values and pictures it reads looked at.
#include <unistd.h>

#include "tests/fuzz/metadata_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* extension : kw::fuzz::kHandlerExtensions) {
        std::string path = kw::fuzz::scratchPath(extension);
        if (!kw::fuzz::writeScratch(path, data, size)) continue;
        if (auto metadata = kw::fuzz::readWithFactory(path)) {
            for (const auto& picture : metadata->GetAttachedPictures()) (void)picture;
            (void)metadata->GetTitle();
        }
        unlink(path.c_str());
    }
    return 0;
}
