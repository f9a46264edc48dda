// The text description of a graph that CAShow writes to standard error.
#include <cstdio>
#include <string>

#include "platform/audiotoolbox/internal/Graph.h"

using namespace kw::audiotoolbox;

namespace {

// Prints a graph as indented text. CAShow first asks whether its pointer is a live graph; show
// then writes a heading, the nodes with their units and buses, and last the connections, using
// describe and fourCC for formats and codes. The records are read in place, so the graph must not
// change during the call.
std::string fourCC(UInt32 code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((code >> shift) & 0xFF);
        // The top byte comes first, so 0x61756663 reads 'aufc'. A byte outside printable ASCII
        // becomes '?', which keeps control characters out of the output.
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text + "'";
}

std::string describe(const AudioStreamBasicDescription& f) {
    char text[160];
    // The string that fourCC returns lives until this whole statement ends, so its c_str() stays
    // valid for the call.
    std::snprintf(text, sizeof text, "%g Hz, %u ch, %s %u-bit float, %s", f.mSampleRate, f.mChannelsPerFrame,
                  fourCC(f.mFormatID).c_str(), f.mBitsPerChannel,
                  isNonInterleaved(f) ? "non-interleaved" : "interleaved");
    return text;
}

void show(const AUGraphRecord& graph, FILE* out) {
    std::fprintf(out, "AudioUnitGraph %p: %zu node%s, %zu connection%s, %s, %s\n", static_cast<const void*>(&graph),
                 graph.nodes.size(), graph.nodes.size() == 1 ? "" : "s", graph.connections.size(),
                 graph.connections.size() == 1 ? "" : "s", graph.open ? "open" : "closed",
                 graph.initialized ? "initialized" : "not initialized");
    for (const auto& node : graph.nodes) {
        const AudioComponentDescription& d = node.component->description;
        std::fprintf(out, "  node %d: %s %s %s \"%s\"", int(node.id), fourCC(d.componentType).c_str(),
                     fourCC(d.componentSubType).c_str(), fourCC(d.componentManufacturer).c_str(),
                     node.component->name.c_str());
        // A node can be without a unit; its line must end here, because everything below reads
        // through node.unit.
        if (!node.unit) {
            std::fprintf(out, ", no unit\n");
            continue;
        }
        const AudioUnitRecord& unit = *node.unit;
        std::fprintf(out, ", unit %p, %s, %u frames per slice\n", static_cast<const void*>(&unit),
                     unit.initialized ? "initialized" : "not initialized", unit.maxFrames);
        for (size_t i = 0; i < unit.inputs.size(); i++) {
            const InputBus& in = unit.inputs[i];
            std::fprintf(out, "    input %zu: %s", i, describe(in.format).c_str());
            // An input fed by another node gets no note here, as the graph's connections are
            // listed after all the nodes.
            if (in.source == InputBus::Source::callback) std::fprintf(out, ", render callback");
            std::fprintf(out, "\n");
        }
        for (size_t i = 0; i < unit.outputs.size(); i++)
            std::fprintf(out, "    output %zu: %s\n", i, describe(unit.outputs[i].format).c_str());
    }
    for (const auto& c : graph.connections)
        std::fprintf(out, "  connection: node %d output %u -> node %d input %u\n", int(c.sourceNode),
                     c.sourceOutputNumber, int(c.destNode), c.destInputNumber);
}

}  // namespace

void CAShow(void* inObject) {
    // The check works on the bare pointer and must come before the cast: any other object would be
    // read as a graph record.
    if (inObject && isLiveGraph(inObject))
        show(*static_cast<const AUGraphRecord*>(inObject), stderr);
    else
        std::fprintf(stderr, "CAShow: %p is not a graph\n", inObject);
    std::fflush(stderr);
}
