// Audio units and processing graphs: the umbrella header of the layer.
#pragma once

#include "platform/audiotoolbox/AUGraph.h"
#include "platform/audiotoolbox/AudioUnit.h"
#include "platform/audiotoolbox/AudioUnitKernel.h"
#include "platform/audiotoolbox/OSStatusError.h"
