/*
 * Keeps the numbers the DSF reader parsed and works out duration and bitrate from them on each
 * call. They go out as int, and a zero sample rate gives a length of 0 instead of a division by
 * zero.
 */
#include "Metadata/TagLibDSF/DSFProperties.h"

namespace Trellum::Audio::DSF {

Properties::Properties(unsigned int sampleRate, unsigned int channels, unsigned int bitsPerSample,
                       std::uint64_t sampleCount, ReadStyle style)
    : TagLib::AudioProperties(style),
      sampleRate_(sampleRate),
      channels_(channels),
      bitsPerSample_(bitsPerSample),
      sampleCount_(sampleCount) {}

Properties::~Properties() = default;

int Properties::length() const { return lengthInSeconds(); }

int Properties::lengthInSeconds() const { return sampleRate_ == 0 ? 0 : static_cast<int>(sampleCount_ / sampleRate_); }

int Properties::lengthInMilliseconds() const {
    // Multiply in 128 bits' worth of headroom: 2^64 samples times 1000 would overflow 64 bits.
    return sampleRate_ == 0 ? 0 : static_cast<int>(static_cast<unsigned __int128>(sampleCount_) * 1000 / sampleRate_);
}

int Properties::bitrate() const {
    // The cast on the first factor makes the whole product 64-bit. 2,822,400 Hz at 1 bit in 2
    // channels is 5,644,800 bits per second, returned as 5644.
    return static_cast<int>(static_cast<std::uint64_t>(sampleRate_) * bitsPerSample_ * channels_ / 1000);
}

int Properties::sampleRate() const { return static_cast<int>(sampleRate_); }
int Properties::channels() const { return static_cast<int>(channels_); }
int Properties::bitsPerSample() const { return static_cast<int>(bitsPerSample_); }
std::uint64_t Properties::sampleCount() const { return sampleCount_; }

}  // namespace Trellum::Audio::DSF
