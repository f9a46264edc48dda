// Replays files through a fuzz harness without the fuzzer: the plain test suite runs every kept
// reproducer and seed through each harness with whatever compiler builds the tree, so a fault
// found once stays found. Arguments are files or folders (walked recursively);
// --max-bytes=N skips larger files (long clips add time, not cases).
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    uintmax_t maxBytes = UINTMAX_MAX;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--max-bytes=", 12) == 0) {
            maxBytes = strtoumax(argv[i] + 12, nullptr, 10);
            continue;
        }
        std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (std::filesystem::is_regular_file(p, ec)) {
            files.push_back(p);
        } else {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    size_t run = 0;
    for (const auto& f : files) {
        std::error_code ec;
        if (std::filesystem::file_size(f, ec) > maxBytes) continue;
        std::vector<uint8_t> data = readFile(f);
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), data.size());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        run++;
    }
    std::printf("replayed %zu inputs\n", run);
    // A harness that finds nothing to replay has lost its corpus.
    return run > 0 ? 0 : 1;
}
