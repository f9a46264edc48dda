// The record behind a graph handle.
#pragma once

#include <vector>

#include "platform/audiotoolbox/AUGraph.h"
#include "platform/audiotoolbox/internal/Records.h"

struct AUGraphRecord {
    struct Node {
        AUNode id;
        AudioComponent component;
        AudioUnit unit;  // null while the graph is closed
    };
    std::vector<Node> nodes;                    // in the order they were added
    std::vector<AUNodeConnection> connections;  // as listed, in the order they were made
    bool open = false, initialized = false;
};

namespace kw::audiotoolbox {

// Whether a pointer is a graph made by NewAUGraph and not yet disposed.
bool isLiveGraph(const void* object);

}  // namespace kw::audiotoolbox
