// Metadata requests through the service process against the same reads in-process: the
// service's cost per request and its overhead over the library itself. Uses the test
// service (with its .kwt handler) until the bench's files can be real audio files of every
// format; KWXPC_SERVICES_DIR may point at another services folder.
#include "Metadata/Core/AudioMetadata.h"
#include "platform/foundation/Bookmark.h"
#include "service/KWMetaInfoClient.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using kw::xpc::Object;
using Trellum::Audio::Metadata;

namespace {

const std::string& testFile() {
    static const std::string path = [] {
        std::string p = "/tmp/kwmeta-bench-" + std::to_string(::getpid()) + ".kwt";
        std::ofstream(p) << "Title\ts\tTest Tone\nArtist\ts\tKW Fixtures\nAlbum Title\ts\tGenerated Clips\n"
                            "Track Number\ti16\t3\nDate\ts\t2024\nGenre\ts\tTest\nTotal Frames\ti64\t88200\n"
                            "Sample Rate\tf64\t44100\nChannels Per Frame\ti32\t2\nReplay Gain Track Gain\tf32\t-6.5\n";
        return p;
    }();
    return path;
}

Object fileURL(const std::string& p = testFile()) {
    return Object::adopt(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(p.data()), CFIndex(p.size()), false));
}

// Every value a request with all option bits set sends, as a host reading in-process would.
void fetchAll(const Metadata& m) {
    for (CFTypeRef v : {CFTypeRef(m.GetURL()),
                        CFTypeRef(m.GetFormatName()),
                        CFTypeRef(m.GetTotalFrames()),
                        CFTypeRef(m.GetChannelsPerFrame()),
                        CFTypeRef(m.GetBitsPerChannel()),
                        CFTypeRef(m.GetSampleRate()),
                        CFTypeRef(m.GetDuration()),
                        CFTypeRef(m.GetBitrate()),
                        CFTypeRef(m.GetBPM()),
                        CFTypeRef(m.GetTitle()),
                        CFTypeRef(m.GetAlbumTitle()),
                        CFTypeRef(m.GetArtist()),
                        CFTypeRef(m.GetAlbumArtist()),
                        CFTypeRef(m.GetGenre()),
                        CFTypeRef(m.GetComposer()),
                        CFTypeRef(m.GetReleaseDate()),
                        CFTypeRef(m.GetCompilation()),
                        CFTypeRef(m.GetTrackNumber()),
                        CFTypeRef(m.GetTrackTotal()),
                        CFTypeRef(m.GetDiscNumber()),
                        CFTypeRef(m.GetDiscTotal()),
                        CFTypeRef(m.GetLyrics()),
                        CFTypeRef(m.GetComment()),
                        CFTypeRef(m.GetMCN()),
                        CFTypeRef(m.GetISRC()),
                        CFTypeRef(m.GetMusicBrainzRecordingID()),
                        CFTypeRef(m.GetMusicBrainzReleaseID()),
                        CFTypeRef(m.GetReplayGainReferenceLoudness()),
                        CFTypeRef(m.GetReplayGainTrackGain()),
                        CFTypeRef(m.GetReplayGainTrackPeak()),
                        CFTypeRef(m.GetReplayGainAlbumGain()),
                        CFTypeRef(m.GetReplayGainAlbumPeak()),
                        CFTypeRef(m.GetAdditionalMetadata())})
        benchmark::DoNotOptimize(v);
    auto front = m.GetAttachedPicturesOfType(Trellum::Audio::AttachedPicture::FrontCover);
    auto pictures = front.empty() ? m.GetAttachedPictures() : front;
    if (!pictures.empty()) benchmark::DoNotOptimize(pictures.front()->GetData());
}

// A small tagged FLAC clip of the generated fixtures.
const std::string kFLAC = KW_FIXTURES_DIR "/tone-44k-1ch.flac";

void BM_ServiceRequestOptions31(benchmark::State& state, const std::string& path) {
    auto client = KWMetaInfoClient::connect();
    Object url = fileURL(path);
    Object bookmark = Object::adopt(
        CFURLCreateBookmarkData(kCFAllocatorDefault, static_cast<CFURLRef>(url.get()), 0, nullptr, nullptr, nullptr));
    for (auto _ : state) {
        KWMetaInfoResult r = client->fetchMetainfo(static_cast<CFDataRef>(bookmark.get()), 31, nullptr);
        if (!r.answered || r.error) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(r.calls.data());
    }
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ServiceRequestOptions31, testHandler, testFile())->UseRealTime();
BENCHMARK_CAPTURE(BM_ServiceRequestOptions31, flac, kFLAC)->UseRealTime();

// Requests kept in flight on one connection through the host's own connection layer, as a
// host reading many files does: the service never waits for the host, so a request costs what
// the service spends on it.
void BM_ServicePipelined(benchmark::State& state, const std::string& path) {
    using namespace kw::xpc;
    struct PushCounter final : XPCExportedObject {
        void invoke(const Method&, Arguments&, XPCReply) override { pushes.fetch_add(1, std::memory_order_relaxed); }
        std::atomic<int64_t> pushes{0};
    };
    auto counter = std::make_shared<PushCounter>();
    auto connection = NSXPCConnection::initWithServiceName(kKWMetaInfoServiceName);
    connection->setRemoteObjectInterface(KWMetaInfoProtocolInterface());
    connection->setExportedInterface(KWMetaInfoFetcherProtocolInterface());
    connection->setExportedObject(counter);
    connection->resume();
    Object url = fileURL(path);
    Object bookmark = Object::adopt(
        CFURLCreateBookmarkData(kCFAllocatorDefault, static_cast<CFURLRef>(url.get()), 0, nullptr, nullptr, nullptr));
    int64_t options = 31;
    Arguments request{bookmark, Object::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &options)),
                      Object()};
    std::mutex mutex;
    std::condition_variable answeredCv;
    int64_t answered = 0, failed = 0, sent = 0;
    auto proxy = connection->remoteObjectProxyWithErrorHandler([&](const Object&) {
        std::lock_guard lock(mutex);
        ++failed;
        ++answered;
        answeredCv.notify_one();
    });
    auto send = [&] {
        proxy.call(kw::metainfo::kFetchMetainfo, request, [&](Arguments& reply) {
            std::lock_guard lock(mutex);
            if (reply[0]) ++failed;
            ++answered;
            answeredCv.notify_one();
        });
        ++sent;
    };
    const int64_t window = state.range(0);
    int64_t taken = 0;
    for (auto _ : state) {
        // Keep `window` requests in flight; each iteration takes one answer.
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (sent - answered >= window) break;
            }
            send();
        }
        std::unique_lock lock(mutex);
        answeredCv.wait(lock, [&] { return answered > taken; });
        ++taken;
    }
    std::unique_lock lock(mutex);
    answeredCv.wait(lock, [&] { return answered == sent; });
    if (failed) state.SkipWithError("a request failed");
    state.counters["pushes/request"] = double(counter->pushes) / double(sent);
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    connection->invalidate();
}
BENCHMARK_CAPTURE(BM_ServicePipelined, flac, kFLAC)->Arg(4)->UseRealTime();

// The same file read in-process through the library, every value of the same options fetched.
void BM_InProcessRead(benchmark::State& state, const std::string& path) {
    Object url = fileURL(path);
    for (auto _ : state) {
        auto m = Metadata::CreateMetadataForURL(static_cast<CFURLRef>(url.get()));
        if (!m) state.SkipWithError("read failed");
        fetchAll(*m);
    }
    state.counters["reads/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_InProcessRead, testHandler, testFile())->UseRealTime();
BENCHMARK_CAPTURE(BM_InProcessRead, flac, kFLAC)->UseRealTime();

// The floor under any request: one small message to another process and one back over a
// stream socket, both sides sleeping in the kernel until their bytes come.
void BM_BareSocketRoundTrip(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
    pid_t child = ::fork();
    if (child == 0) {
        ::close(sv[0]);
        char buf[256];
        for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, 0)) > 0;) ::send(sv[1], buf, size_t(n), MSG_NOSIGNAL);
        ::_exit(0);
    }
    ::close(sv[1]);
    char buf[256] = {};
    for (auto _ : state) {
        ::send(sv[0], buf, 163, MSG_NOSIGNAL);  // a request's size
        size_t got = 0;
        while (got < 163) {
            ssize_t n = ::recv(sv[0], buf, sizeof buf, 0);
            if (n <= 0) return state.SkipWithError("echo ended");
            got += size_t(n);
        }
    }
    ::close(sv[0]);
    ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("KWXPC_SERVICES_DIR", KW_TEST_SERVICES_DIR, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    ::unlink(testFile().c_str());
}
