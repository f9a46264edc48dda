/*
 * Converts between decibels and amplitude factors: 6 dB is about 1.995.
 */
#include "effects/KWEqualizerBase.h"

#include <cmath>

float KWEqualizerBase::dBToLinear(float dB) { return std::pow(10.0f, dB / 20.0f); }

float KWEqualizerBase::linearTodB(float value) { return 20.0f * std::log10(value); }
