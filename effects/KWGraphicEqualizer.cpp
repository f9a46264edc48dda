#include "effects/KWGraphicEqualizer.h"

extern "C" {
const uint64_t kw_geq_fCenter[10] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
const uint64_t kw_eq_fCenter[10] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
const int32_t kw_fx_geq_preamp_priority = -1;
const int32_t kw_fx_geq_gains_priority = -2;
const int32_t kw_fx_eq_preamp_priority = -1;
const int32_t kw_fx_eq_gains_priority = -2;
}
