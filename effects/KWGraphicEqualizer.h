// The graphic equaliser's exported tables: the ten band centres and the places of the
// equalisers' effects in a channel's effect chain (higher priority runs first). Hosts read them
// from the engine library.
#pragma once

#include <cstdint>

extern "C" {
// Band centres of the output's graphic equaliser, in Hz: 32 to 16384 in octave steps.
extern const uint64_t kw_geq_fCenter[10];
// Band centres of a source's own equaliser, in Hz: the same ten values.
extern const uint64_t kw_eq_fCenter[10];
extern const int32_t kw_fx_geq_preamp_priority;  // -1
extern const int32_t kw_fx_geq_gains_priority;   // -2
extern const int32_t kw_fx_eq_preamp_priority;   // -1
extern const int32_t kw_fx_eq_gains_priority;    // -2
}
