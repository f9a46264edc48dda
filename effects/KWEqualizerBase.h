// The base of the equalisers: a unit with a number of bands and the conversions between
// decibels and the linear gains that the library's volume effect takes.
#pragma once

#include "effects/KWDSP.h"

#include <cstdint>

class KWEqualizerBase : public KWDSP {
public:
    // 10^(dB / 20), in single precision.
    static float dBToLinear(float dB);
    // 20 log10(value).
    static float linearTodB(float value);

    // The number of bands; 0 unless a kind sets it.
    uint64_t filtersCount() const { return filtersCount_; }

protected:
    explicit KWEqualizerBase(uint32_t channel) : KWDSP(channel) {}
    void setFiltersCount(uint64_t count) { filtersCount_ = count; }

private:
    uint64_t filtersCount_ = 0;
};
