// A tag write, which makes the new file beside the original, reads it back, flushes it and
// renames it over the original, against what copying the file the same way costs (read it,
// write the copy, flush, rename). The write should cost about what the copy costs.

#include "Metadata/TagLibHandlers/WAVEMetadata.h"
#include "Utils/CFWrapper.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A WAVE file of `bytes` of 16-bit stereo silence.
fs::path MakeWave(std::size_t bytes) {
    // The process id and size keep parallel runs and different sizes apart. Both benchmarks use
    // the same name for a given size, so each removes its file at the end.
    const fs::path path = fs::temp_directory_path() /
                          ("kw-safewrite-bench-" + std::to_string(::getpid()) + "-" + std::to_string(bytes) + ".wav");
    // Appends the low size bytes of v, least significant first, as RIFF requires: 44100 (0xAC44)
    // in 4 bytes becomes 44 AC 00 00.
    const auto le = [](std::string& out, std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    std::string header = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the data header make 36. The total must fit in 32 bits.
    le(header, static_cast<std::uint32_t>(36 + bytes), 4);
    header += "WAVEfmt ";
    le(header, 16, 4);
    // From here: PCM, 2 channels, the sample rate, bytes per second, 4 bytes per frame and 16 bits
    // per sample.
    le(header, 1, 2);
    le(header, 2, 2);
    le(header, 44100, 4);
    le(header, 44100 * 4, 4);
    le(header, 4, 2);
    le(header, 16, 2);
    header += "data";
    le(header, static_cast<std::uint32_t>(bytes), 4);
    // The stream is closed on return, so the data has been handed to the system before the caller
    // opens the file.
    std::ofstream out(path, std::ios::binary);
    out << header;
    const std::vector<char> zeros(1 << 20, '\0');
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, zeros.size());
        out.write(zeros.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return path;
}

void TagWrite(benchmark::State& state) {
    const fs::path path = MakeWave(static_cast<std::size_t>(state.range(0)));
    const std::string p = path.string();
    Trellum::CFWrapper<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(p.data()), static_cast<CFIndex>(p.size()), false));
    int n = 0;
    for (auto _ : state) {
        auto m = Trellum::Audio::WAVEMetadata::CreateMetadata(url);
        // Alternating titles make each pass change the tag instead of writing the value already
        // there.
        m->SetTitle((n++ % 2) ? CFSTR("One title") : CFSTR("Another title"));
        if (!m->WriteMetadata(nullptr)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    fs::remove(path);
}

void CopyFile(benchmark::State& state) {
    const fs::path path = MakeWave(static_cast<std::size_t>(state.range(0)));
    const fs::path copy = path.string() + ".copy";
    for (auto _ : state) {
        const int in = ::open(path.c_str(), O_RDONLY);
        // Allocating the buffer and reading the file are inside the timed loop, as part of the
        // copy's cost.
        std::vector<char> bytes(fs::file_size(path));
        if (::pread(in, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            state.SkipWithError("read failed");
        ::close(in);
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The fsync matches the flush in the tag write; without it the copy would look far
        // cheaper.
        if (::pwrite(out, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) || ::fsync(out) != 0)
            state.SkipWithError("write failed");
        ::close(out);
        // The copy replaces the original, so the next pass reads what this one wrote and one file
        // is left to remove.
        fs::rename(copy, path);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    fs::remove(path);
}

}  // namespace

// 1, 16 and 64 MiB, the same for both benchmarks so that their rows can be compared.
BENCHMARK(TagWrite)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyFile)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
