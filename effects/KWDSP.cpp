/*
 * Builds a bare unit; plain new, unlike make_shared, reaches the protected constructor.
 */
#include "effects/KWDSP.h"

std::shared_ptr<KWDSP> KWDSP::initWithChannel(uint32_t channel) {
    if (channel == 0) return nullptr;
    return std::shared_ptr<KWDSP>(new KWDSP(channel));
}
