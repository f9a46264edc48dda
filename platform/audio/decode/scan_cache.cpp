#include "platform/audio/decode/scan_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kw::audio {

namespace {

// A few files: a playlist's current and next track, and one looked at meanwhile. An index
// takes about a megabyte an hour of MP3, less for other formats.
constexpr size_t kKept = 4;
// A file's times move in steps of a clock tick (a few milliseconds): one changed as recently as
// this may change again without its times showing it, and is not kept.
constexpr int64_t kSettledNs = 100'000'000;

struct Kept {
    FileState file;
    int stream = 0;
    uint32_t rate = 0;
    std::shared_ptr<const ScanResult> scan;
};

std::mutex g_mutex;
std::vector<Kept>& kept() {
    static auto* list = new std::vector<Kept>;  // lives for the process: no order of teardown
    return *list;
}

}  // namespace

FileState fileState(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return {true,
            uint64_t(st.st_dev),
            uint64_t(st.st_ino),
            int64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

std::shared_ptr<const ScanResult> findScan(int fd, int stream, uint32_t rate) {
    const FileState file = fileState(fd);
    if (!file.valid) return nullptr;
    std::lock_guard lock(g_mutex);
    auto& list = kept();
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Kept& k) { return k.file == file && k.stream == stream && k.rate == rate; });
    if (it == list.end()) return nullptr;
    std::rotate(list.begin(), it, it + 1);  // the most recent first
    return list.front().scan;
}

void keepScan(int fd, const FileState& before, int stream, uint32_t rate, ScanResult result) {
    if (!before.valid || !(fileState(fd) == before)) return;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (now - std::max(before.mtimeNs, before.ctimeNs) < kSettledNs) return;
    auto scan = std::make_shared<const ScanResult>(std::move(result));
    std::lock_guard lock(g_mutex);
    auto& list = kept();
    std::erase_if(list, [&](const Kept& k) { return k.file.dev == before.dev && k.file.ino == before.ino; });
    list.insert(list.begin(), Kept{before, stream, rate, std::move(scan)});
    if (list.size() > kKept) list.resize(kKept);
}

}  // namespace kw::audio
