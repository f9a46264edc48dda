// A 32-bit float WAV file being written. The header is rewritten with the true sizes when the
// file is closed: by close(), by the destructor, or at process exit for files still open.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kwaudio {

class WavFile final {
public:
    // Creates (or truncates) `path`; with `append`, continues an existing file of the same
    // format instead. Null-like (isOpen() false) when the file cannot be opened.
    WavFile(const std::string& path, uint32_t rate, uint32_t channels, bool append);
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // Appends interleaved frames; false on a write error.
    bool write(const float* frames, size_t count);
    void close();
    uint64_t frames() const { return frames_; }

    // Reads the format and frame count of a file written by this class (for appending and tests).
    static bool readFormat(const std::string& path, uint32_t* rate, uint32_t* channels, uint64_t* frames);

private:
    void writeHeader();
    friend void closeAllWavFiles();

    std::FILE* file_ = nullptr;
    uint32_t rate_;
    uint32_t channels_;
    std::atomic<uint64_t> frames_{0};
};

}  // namespace kwaudio
