/*
 * Writes float samples to a WAV file through a ring buffer, so that the caller seldom waits for
 * the disk. write() fills the ring, and a thread per file in run() empties it through drain().
 * head_ and tail_ count samples and are reduced modulo the ring's size only for indexing, so head
 * minus tail is what still waits. The header's sizes are brought up to date by close(), or by
 * closeAllWavFiles() at process exit for files still open.
 */
#include "platform/coreaudio/internal/WavFile.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace kw::coreaudio {
namespace {

// RIFF header, 'fmt ' chunk for IEEE float (18 bytes), 'fact' chunk, then 'data'.
constexpr long kHeaderSize = 12 + 8 + 18 + 8 + 4 + 8;
// At 48000 Hz in stereo the ring holds 192000 samples.
constexpr uint32_t kRingSeconds = 2;
constexpr uint16_t kFormatFloat = 3;

std::mutex gOpenMutex;
std::vector<WavFile*>& openFiles() {
    // Never deleted, so that the list is still there for the exit handler, whatever static objects
    // have been destroyed by then.
    static auto* files = new std::vector<WavFile*>;
    return *files;
}

// Low byte first, as WAV requires: 0x1234 is stored as 34 12. The pointer moves on, so the order
// of calls in writeHeader() is the layout of the file.
void put16(unsigned char*& p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p += 2;
}
void put32(unsigned char*& p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
    p += 4;
}
void putTag(unsigned char*& p, const char* tag) {
    std::memcpy(p, tag, 4);
    p += 4;
}
// The top byte is made unsigned before the shift; as an int, a value of 128 or more would reach
// the sign bit.
uint32_t get32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

void closeAllWavFiles() {
    // Held for the whole walk. close() needs the same mutex to leave the list, so no listed file
    // can be closed or destroyed meanwhile.
    std::lock_guard lock(gOpenMutex);
    for (WavFile* file : openFiles()) {
        if (!file->file_) continue;
        // drain() takes ioMutex_ itself, so the lock for the header must wait until it has
        // returned.
        file->drain();
        std::lock_guard io(file->ioMutex_);
        file->writeHeader();
    }
}

WavFile::WavFile(const std::string& path, uint32_t rate, uint32_t channels, bool append)
    : rate_(rate), channels_(channels) {
    // A static local, so the exit handler is registered once however many files are opened.
    static const bool registered = [] { return std::atexit(closeAllWavFiles) == 0; }();
    (void)registered;
    uint32_t oldRate = 0, oldChannels = 0;
    uint64_t oldFrames = 0;
    // Appending needs the same rate and channel count; otherwise the file is emptied and started
    // anew below.
    if (append && readFormat(path, &oldRate, &oldChannels, &oldFrames) && oldRate == rate && oldChannels == channels) {
        file_ = std::fopen(path.c_str(), "r+be");
        if (file_) {
            frames_ = oldFrames;
            // 1000 stereo frames put the position at 58 + 8000 = 8058, right behind the data the
            // header counts.
            std::fseek(file_, kHeaderSize + long(frames_ * channels_ * 4), SEEK_SET);
        }
    }
    if (!file_) {
        file_ = std::fopen(path.c_str(), "w+be");
        // Leaves no thread and no list entry; write() then returns false and close() has nothing
        // to do.
        if (!file_) return;
        // Moves the stream past the header's place, which writeHeader() does not do because it
        // writes without moving the position.
        std::fwrite(std::string(kHeaderSize, '\0').data(), 1, kHeaderSize, file_);
        writeHeader();
    }
    // The minimums keep the size above zero, as positions are taken modulo it. The ring must exist
    // before the thread starts.
    ring_.assign(size_t(std::max<uint32_t>(rate, 1000)) * std::max<uint32_t>(channels, 1) * kRingSeconds, 0.0f);
    thread_ = std::thread([this] { run(); });
    std::lock_guard lock(gOpenMutex);
    openFiles().push_back(this);
}

WavFile::~WavFile() { close(); }

// Meant for one writing thread at a time, which alone advances head_. True means the samples were
// queued, not that they are on disk.
bool WavFile::write(const float* frames, size_t count) {
    if (!file_) return false;
    const uint64_t size = ring_.size();
    size_t samples = count * channels_;
    uint64_t head = head_.load(std::memory_order_relaxed);
    while (samples > 0 && !failed_.load(std::memory_order_relaxed)) {
        uint64_t tail = tail_.load(std::memory_order_acquire);
        uint64_t room = size - (head - tail);
        if (room == 0) {
            // A full ring is past the wake-up mark below, so the file's thread has already been
            // called. If tail_ has moved since it was read, the wait returns at once.
            tail_.wait(tail, std::memory_order_acquire);  // the disk is behind: wait for the file's thread
            continue;
        }
        size_t n = size_t(std::min<uint64_t>(room, samples));
        size_t at = size_t(head % size);
        // With a ring of 10, position 8 and 5 samples, 2 go to the end and 3 to the start. Without
        // a wrap the second copy is of zero bytes.
        size_t first = std::min<size_t>(n, size - at);
        std::memcpy(ring_.data() + at, frames, first * sizeof(float));
        std::memcpy(ring_.data(), frames + first, (n - first) * sizeof(float));
        frames += n;
        samples -= n;
        head += n;
        // The release pairs with the acquire in drain(), which makes the copied samples visible
        // before the new count.
        head_.store(head, std::memory_order_release);
        // The file's thread is woken once a quarter of the ring waits, not for every block: a
        // rendering as fast as it goes would wake it a hundred times a second of audio. What
        // is left is stored when the file closes.
        if (head - tail >= size / 4) {
            wake_.fetch_add(1, std::memory_order_release);
            wake_.notify_one();
        }
    }
    return !failed_.load(std::memory_order_relaxed);
}

void WavFile::run() {
    pthread_setname_np(pthread_self(), "kw-wav-writer");
    for (;;) {
        // Read before the ring and the stop flag are checked, so a wake-up arriving between those
        // checks and the wait is not lost.
        uint32_t seen = wake_.load(std::memory_order_acquire);
        if (head_.load(std::memory_order_acquire) != tail_.load(std::memory_order_relaxed)) {
            drain();
            continue;
        }
        // Looked at only when the ring was found empty, so a stop does not cut off queued samples.
        if (stop_.load(std::memory_order_acquire)) return;
        wake_.wait(seen, std::memory_order_acquire);
    }
}

// Stores everything pushed so far. A failed write drops the data (and marks the file failed),
// so that a writer waiting for room is never left waiting.
void WavFile::drain() {
    std::lock_guard lock(ioMutex_);
    static_assert(std::endian::native == std::endian::little, "WAV data is little-endian");
    const uint64_t size = ring_.size();
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    uint64_t head = head_.load(std::memory_order_acquire);
    while (tail != head) {
        size_t at = size_t(tail % size);
        // Takes only the stretch up to the ring's end; a wrapped remainder follows in the next
        // round.
        size_t n = size_t(std::min<uint64_t>(head - tail, size - at));
        if (!failed_.load(std::memory_order_relaxed) && std::fwrite(ring_.data() + at, sizeof(float), n, file_) != n)
            failed_.store(true, std::memory_order_relaxed);
        tail += n;
    }
    if (!failed_.load(std::memory_order_relaxed)) {
        // Needs the old tail_, so it comes before the store below. After a failure the batch is
        // not counted as frames.
        uint64_t stored = tail - tail_.load(std::memory_order_relaxed);
        frames_.fetch_add(stored / channels_, std::memory_order_relaxed);
    }
    tail_.store(tail, std::memory_order_release);
    tail_.notify_all();
}

void WavFile::writeHeader() {
    unsigned char header[kHeaderSize];
    unsigned char* p = header;
    uint64_t dataBytes64 = frames_ * channels_ * 4;
    // The limit leaves room for the 50 header bytes added to the RIFF size below, which would
    // otherwise overflow 32 bits.
    uint32_t dataBytes = uint32_t(std::min<uint64_t>(dataBytes64, 0xFFFFFFFFull - kHeaderSize));
    putTag(p, "RIFF");
    // RIFF does not count its first 8 bytes: 8000 bytes of data give 8050.
    put32(p, uint32_t(kHeaderSize - 8 + dataBytes));
    putTag(p, "WAVE");
    putTag(p, "fmt ");
    put32(p, 18);
    put16(p, kFormatFloat);
    put16(p, uint16_t(channels_));
    put32(p, rate_);
    put32(p, rate_ * channels_ * 4);
    put16(p, uint16_t(channels_ * 4));
    put16(p, 32);
    put16(p, 0);
    putTag(p, "fact");
    put32(p, 4);
    put32(p, uint32_t(std::min<uint64_t>(frames_, 0xFFFFFFFFull)));
    putTag(p, "data");
    put32(p, dataBytes);
    // Written beside the stream's own position, so that a writer on another thread (at process
    // exit) never sees its position move.
    std::fflush(file_);
    if (pwrite(fileno(file_), header, sizeof header, 0) != ssize_t(sizeof header)) { /* reported by the next write */
    }
}

void WavFile::close() {
    {
        // Leaving the list comes first, so the exit handler cannot reach a file that is being
        // closed.
        std::lock_guard lock(gOpenMutex);
        auto& files = openFiles();
        files.erase(std::remove(files.begin(), files.end(), this), files.end());
    }
    if (!file_) return;
    if (thread_.joinable()) {
        stop_.store(true, std::memory_order_release);
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
        thread_.join();
    }
    // Runs after the join, storing whatever is left, so that the header counts it.
    drain();
    writeHeader();
    std::fclose(file_);
    // Lets the destructor follow an explicit close() without closing twice.
    file_ = nullptr;
}

// Accepts only the exact layout writeHeader() produces; other valid WAV files are refused too.
bool WavFile::readFormat(const std::string& path, uint32_t* rate, uint32_t* channels, uint64_t* frames) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) return false;
    unsigned char header[kHeaderSize];
    bool ok = std::fread(header, 1, sizeof header, file) == sizeof header;
    std::fclose(file);
    if (!ok || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVEfmt ", 8) != 0 ||
        get32(header + 16) != 18 || get16(header + 20) != kFormatFloat || get16(header + 34) != 32 ||
        std::memcmp(header + 38, "fact", 4) != 0 || std::memcmp(header + 50, "data", 4) != 0)
        return false;
    *channels = get16(header + 22);
    *rate = get32(header + 24);
    // Guards the division below, where 8000 bytes of stereo data give 1000 frames.
    if (*channels == 0) return false;
    *frames = get32(header + 54) / (4ull * *channels);
    return true;
}

}  // namespace kw::coreaudio
