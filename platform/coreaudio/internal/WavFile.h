// A 32-bit float WAV file being written. The header is rewritten with the true sizes when the
// file is closed: by close(), by the destructor, or at process exit for files still open.
//
// write() runs on a device's mixing thread, so it does no I/O: it copies the frames into a ring
// that a thread of the file's own stores. Only when the ring is full (the disk fell two seconds
// behind, or the fast clock renders faster than the disk takes it) does write() wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kw::coreaudio {

class WavFile final {
public:
    // Creates (or truncates) `path`; with `append`, continues an existing file of the same
    // format instead. Null-like (isOpen() false) when the file cannot be opened.
    WavFile(const std::string& path, uint32_t rate, uint32_t channels, bool append);
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // Appends interleaved frames; false once a write to the file has failed.
    bool write(const float* frames, size_t count);
    // Stores what is still in the ring, rewrites the header and closes the file.
    void close();

    // Reads the format and frame count of a file written by this class (for appending and tests).
    static bool readFormat(const std::string& path, uint32_t* rate, uint32_t* channels, uint64_t* frames);

private:
    void writeHeader();
    void run();
    void drain();
    friend void closeAllWavFiles();

    std::FILE* file_ = nullptr;
    uint32_t rate_;
    uint32_t channels_;
    std::atomic<uint64_t> frames_{0};  // frames stored in the file

    // Single producer (the writing thread), single consumer (thread_, or the exit handler under
    // ioMutex_). head_ and tail_ count samples ever pushed and stored; wake_ changes on every
    // push and on stop, so that the consumer's wait never misses one.
    std::vector<float> ring_;
    std::atomic<uint64_t> head_{0};
    std::atomic<uint64_t> tail_{0};
    std::atomic<uint32_t> wake_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::mutex ioMutex_;
    std::thread thread_;
};

}  // namespace kw::coreaudio
