// Reading a file's tags and properties through our format handler against a direct TagLib read
// of the same file (the handler should cost at most 1.3 times as much).

#include "Metadata/TagLibHandlers/FLACMetadata.h"
#include "Metadata/TagLibHandlers/MP3Metadata.h"

#include <benchmark/benchmark.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>

#include <cstdlib>
#include <string>

namespace {

std::string fixture(const char* name) {
    const char* dir = std::getenv("KW_FIXTURES");
    return std::string(dir ? dir : KW_DEFAULT_FIXTURES) + "/" + name;
}

template <class Handler>
void ThroughHandler(benchmark::State& state, const char* name) {
    const std::string path = fixture(name);
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                           static_cast<CFIndex>(path.size()), false);
    for (auto _ : state) {
        auto m = Handler::CreateMetadata(url);
        if (!m->ReadMetadata(nullptr)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(m->GetTitle());
    }
    CFRelease(url);
}

// What a caller of TagLib alone does for the same answers: open, parse, ask for the values.
template <class File>
void DirectTagLib(benchmark::State& state, const char* name) {
    const std::string path = fixture(name);
    for (auto _ : state) {
        TagLib::FileStream stream(path.c_str(), true);
        File f(&stream, TagLib::ID3v2::FrameFactory::instance(), true, TagLib::AudioProperties::Average);
        if (!f.isValid()) state.SkipWithError("not valid");
        benchmark::DoNotOptimize(f.tag()->title());
        benchmark::DoNotOptimize(f.tag()->artist());
        benchmark::DoNotOptimize(f.audioProperties()->sampleRate());
    }
}

void FLACHandler(benchmark::State& s) { ThroughHandler<Trellum::Audio::FLACMetadata>(s, "tone-44k-2ch.flac"); }
void FLACDirect(benchmark::State& s) { DirectTagLib<TagLib::FLAC::File>(s, "tone-44k-2ch.flac"); }
void MP3Handler(benchmark::State& s) { ThroughHandler<Trellum::Audio::MP3Metadata>(s, "tone-44k-2ch.vbr.mp3"); }
void MP3Direct(benchmark::State& s) { DirectTagLib<TagLib::MPEG::File>(s, "tone-44k-2ch.vbr.mp3"); }

}  // namespace

BENCHMARK(FLACHandler);
BENCHMARK(FLACDirect);
BENCHMARK(MP3Handler);
BENCHMARK(MP3Direct);
BENCHMARK_MAIN();
