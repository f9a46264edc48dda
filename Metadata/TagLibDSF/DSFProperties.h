#pragma once
// Audio properties of a DSD Stream File, read from its "fmt " chunk.

#include <taglib/audioproperties.h>

#include <cstdint>

namespace Trellum::Audio::DSF {

class File;

/// What the "fmt " chunk says about the DSD stream: rate, channels, bits per sample and the
/// 64-bit per-channel sample count (DSD runs at megahertz rates, so 32 bits last only minutes).
class Properties final : public TagLib::AudioProperties {
public:
    Properties(unsigned int sampleRate, unsigned int channels, unsigned int bitsPerSample, std::uint64_t sampleCount,
               ReadStyle style);
    ~Properties() override;

    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;

    /// Whole seconds, rounded down.
    int length() const override;
    int lengthInSeconds() const;
    int lengthInMilliseconds() const;
    /// Kilobits per second of the raw stream.
    int bitrate() const override;
    int sampleRate() const override;
    int channels() const override;

    int bitsPerSample() const;
    std::uint64_t sampleCount() const;

private:
    unsigned int sampleRate_;
    unsigned int channels_;
    unsigned int bitsPerSample_;
    std::uint64_t sampleCount_;
};

}  // namespace Trellum::Audio::DSF
