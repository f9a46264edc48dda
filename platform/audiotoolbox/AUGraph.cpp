// Graphs: nodes, connections, and the states open and initialised.
#include "platform/audiotoolbox/AUGraph.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/audiotoolbox/internal/Graph.h"

using namespace kw::audiotoolbox;

namespace kw::audiotoolbox {

namespace {
// Keeps each graph as lists of nodes and connections, and copies the connections into the units'
// input buses when the graph is initialised or updated. A handle is first looked up in one
// process-wide set of live graphs, guarded by the mutex below. Units are made when the graph is
// opened, or along with the node if it is open already, and a graph must be open to be
// initialised. Editing connections changes just the list, so units go on pulling as before until
// it is applied; removing a node cuts its links at once.
std::mutex g_liveMutex;
// Never deleted, so the set still exists while other static objects are destroyed at exit.
std::unordered_set<const AUGraphRecord*>* g_live = new std::unordered_set<const AUGraphRecord*>;
}  // namespace

// Compares the pointer's value without reading through it, so a disposed handle can be asked
// about. The answer holds only until another thread disposes the graph.
bool isLiveGraph(const void* object) {
    std::lock_guard lock(g_liveMutex);
    return g_live->count(static_cast<const AUGraphRecord*>(object)) != 0;
}

}  // namespace kw::audiotoolbox

namespace {

// A graph that calls may use: not null, made here and not disposed.
bool usable(AUGraph graph) { return graph && isLiveGraph(graph); }

// The pointer leads into the node vector: adding or erasing a node invalidates it.
AUGraphRecord::Node* findNode(AUGraph graph, AUNode id) {
    auto it = std::find_if(graph->nodes.begin(), graph->nodes.end(), [&](const auto& n) { return n.id == id; });
    return it == graph->nodes.end() ? nullptr : &*it;
}

// Whether `to` is reached from `from` along the connections (source to destination).
bool reaches(const AUGraphRecord& graph, AUNode from, AUNode to) {
    // A depth-first walk with its own stack; `seen` keeps a node reached by two paths from being
    // expanded twice. With 1 to 2 and 2 to 3 listed, 3 is reached from 1, but 1 is not reached
    // from 3.
    std::vector<AUNode> pending{from}, seen;
    while (!pending.empty()) {
        AUNode node = pending.back();
        pending.pop_back();
        if (node == to) return true;
        if (std::find(seen.begin(), seen.end(), node) != seen.end()) continue;
        seen.push_back(node);
        for (const auto& c : graph.connections)
            if (c.sourceNode == node) pending.push_back(c.destNode);
    }
    return false;
}

// A node without a unit passes for its side, as its buses are not known before the graph is
// opened; applyConnections checks again once the units exist.
bool busesExist(const AUGraphRecord::Node& source, UInt32 output, const AUGraphRecord::Node& dest, UInt32 input) {
    if (source.unit && output >= source.unit->outputs.size()) return false;
    return !dest.unit || input < dest.unit->inputs.size();
}

// Makes the listed connections the ones the units render through, passing each source's
// format on to the input it feeds. Nothing changes when a connection cannot be made.
OSStatus applyConnections(AUGraph graph) {
    // Every connection is checked before an input is touched, so a missing node, unit or bus
    // leaves the units as they were.
    for (const auto& c : graph->connections) {
        auto *source = findNode(graph, c.sourceNode), *dest = findNode(graph, c.destNode);
        if (!source || !dest) return kAUGraphErr_NodeNotFound;
        if (!source->unit || !dest->unit) return kAUGraphErr_InvalidAudioUnit;
        if (!busesExist(*source, c.sourceOutputNumber, *dest, c.destInputNumber)) return kAUGraphErr_InvalidConnection;
    }
    // Inputs fed by a connection are emptied first, so that connections dropped from the list stop
    // feeding. Render callbacks stay unless a listed connection takes their input below.
    for (auto& node : graph->nodes)
        for (auto& in : node.unit->inputs)
            if (in.source == InputBus::Source::connection) {
                in.source = InputBus::Source::none;
                in.upstream = nullptr;
            }
    for (const auto& c : graph->connections) {
        AudioUnit source = findNode(graph, c.sourceNode)->unit, dest = findNode(graph, c.destNode)->unit;
        InputBus& in = dest->inputs[c.destInputNumber];
        in.source = InputBus::Source::connection;
        in.upstream = source;
        in.upstreamBus = c.sourceOutputNumber;
        if (OSStatus status =
                setInputFormatForConnection(dest, c.destInputNumber, source->outputs[c.sourceOutputNumber].format))
            return status;
    }
    return noErr;
}

// Units already initialised return at once, so an update works on just the new ones. Stops at the
// first failure and undoes nothing itself.
OSStatus initializeUnits(AUGraph graph) {
    for (auto& node : graph->nodes)
        if (OSStatus status = AudioUnitInitialize(node.unit)) return status;
    return noErr;
}

}  // namespace

OSStatus NewAUGraph(AUGraph* outGraph) {
    if (!outGraph) return kAudio_ParamError;
    try {
        auto graph = std::make_unique<AUGraphRecord>();
        std::lock_guard lock(g_liveMutex);
        // Inserted while the unique_ptr still owns the record: if the insertion throws, the record
        // is freed and outGraph is not written.
        g_live->insert(graph.get());
        *outGraph = graph.release();
        return noErr;
    } catch (const std::bad_alloc&) {
        return kAudio_ParamError;
    }
}

OSStatus DisposeAUGraph(AUGraph inGraph) {
    if (!usable(inGraph)) return kAudio_ParamError;
    {
        // The handle leaves the live set before its units and record are destroyed, so from here
        // on calls with it get kAudio_ParamError.
        std::lock_guard lock(g_liveMutex);
        g_live->erase(inGraph);
    }
    for (auto& node : inGraph->nodes)
        if (node.unit) AudioComponentInstanceDispose(node.unit);
    delete inGraph;
    return noErr;
}

OSStatus AUGraphOpen(AUGraph inGraph) {
    if (!usable(inGraph)) return kAudio_ParamError;
    if (inGraph->open) return noErr;
    // If a unit cannot be made, the graph stays closed with the units made so far, and another
    // call carries on with the missing ones.
    for (auto& node : inGraph->nodes)
        if (!node.unit)
            if (OSStatus status = AudioComponentInstanceNew(node.component, &node.unit)) return status;
    inGraph->open = true;
    return noErr;
}

OSStatus AUGraphIsOpen(AUGraph inGraph, Boolean* outIsOpen) {
    if (!usable(inGraph) || !outIsOpen) return kAudio_ParamError;
    *outIsOpen = inGraph->open;
    return noErr;
}

OSStatus AUGraphIsInitialized(AUGraph inGraph, Boolean* outIsInitialized) {
    if (!usable(inGraph) || !outIsInitialized) return kAudio_ParamError;
    *outIsInitialized = inGraph->initialized;
    return noErr;
}

OSStatus AUGraphAddNode(AUGraph inGraph, const AudioComponentDescription* inDescription, AUNode* outNode) {
    if (!usable(inGraph) || !inDescription || !outNode) return kAudio_ParamError;
    AudioComponent component = AudioComponentFindNext(nullptr, inDescription);
    if (!component) return kAUGraphErr_InvalidAudioUnit;
    // Finds the lowest free number: with nodes 1 and 3 present the new one becomes 2, yet it is
    // listed last.
    AUNode id = 1;
    while (findNode(inGraph, id)) id++;
    AudioUnit unit = nullptr;
    if (inGraph->open)
        if (OSStatus status = AudioComponentInstanceNew(component, &unit)) return status;
    inGraph->nodes.push_back({id, component, unit});
    *outNode = id;
    return noErr;
}

OSStatus AUGraphRemoveNode(AUGraph inGraph, AUNode inNode) {
    if (!usable(inGraph)) return kAudio_ParamError;
    auto* node = findNode(inGraph, inNode);
    if (!node) return kAUGraphErr_NodeNotFound;
    std::erase_if(inGraph->connections,
                  [&](const AUNodeConnection& c) { return c.sourceNode == inNode || c.destNode == inNode; });
    AudioUnit unit = node->unit;
    // No unit may keep pulling from the one that goes.
    for (auto& other : inGraph->nodes)
        if (other.unit && other.unit != unit)
            for (auto& in : other.unit->inputs)
                if (in.source == InputBus::Source::connection && in.upstream == unit) {
                    // Needs no update: the input is without a source from here on, and rendering
                    // its unit returns kAudioUnitErr_NoConnection until something feeds it. This
                    // must precede the disposal below, as `upstream` is a bare pointer.
                    in.source = InputBus::Source::none;
                    in.upstream = nullptr;
                }
    if (unit) AudioComponentInstanceDispose(unit);
    // Later nodes move down by one, so their indexes for AUGraphGetIndNode shift while their
    // numbers stay.
    inGraph->nodes.erase(inGraph->nodes.begin() + (node - inGraph->nodes.data()));
    return noErr;
}

OSStatus AUGraphGetNodeCount(AUGraph inGraph, UInt32* outNumberOfNodes) {
    if (!usable(inGraph) || !outNumberOfNodes) return kAudio_ParamError;
    *outNumberOfNodes = UInt32(inGraph->nodes.size());
    return noErr;
}

OSStatus AUGraphGetIndNode(AUGraph inGraph, UInt32 inIndex, AUNode* outNode) {
    if (!usable(inGraph) || !outNode) return kAudio_ParamError;
    if (inIndex >= inGraph->nodes.size()) return kAUGraphErr_NodeNotFound;
    *outNode = inGraph->nodes[inIndex].id;
    return noErr;
}

OSStatus AUGraphNodeInfo(AUGraph inGraph, AUNode inNode, AudioComponentDescription* outDescription,
                         AudioUnit* outAudioUnit) {
    if (!usable(inGraph)) return kAudio_ParamError;
    auto* node = findNode(inGraph, inNode);
    if (!node) return kAUGraphErr_NodeNotFound;
    if (outDescription) AudioComponentGetDescription(node->component, outDescription);
    if (outAudioUnit) *outAudioUnit = node->unit;
    return noErr;
}

OSStatus AUGraphConnectNodeInput(AUGraph inGraph, AUNode inSourceNode, UInt32 inSourceOutputNumber, AUNode inDestNode,
                                 UInt32 inDestInputNumber) {
    if (!usable(inGraph)) return kAudio_ParamError;
    auto *source = findNode(inGraph, inSourceNode), *dest = findNode(inGraph, inDestNode);
    if (!source || !dest) return kAUGraphErr_NodeNotFound;
    if (!busesExist(*source, inSourceOutputNumber, *dest, inDestInputNumber)) return kAUGraphErr_InvalidConnection;
    for (const auto& c : inGraph->connections)
        if (c.destNode == inDestNode && c.destInputNumber == inDestInputNumber) return kAUGraphErr_InvalidConnection;
    // Asked from destination to source: with 1 to 2 listed, connecting 2 to 1 finds 2 reached from
    // 1 and is refused, as is a node connected to itself. A loop would make AudioUnitRender
    // recurse without end.
    if (reaches(*inGraph, inDestNode, inSourceNode)) return kAUGraphErr_InvalidConnection;
    inGraph->connections.push_back({inSourceNode, inSourceOutputNumber, inDestNode, inDestInputNumber});
    return noErr;
}

OSStatus AUGraphClearConnections(AUGraph inGraph) {
    if (!usable(inGraph)) return kAudio_ParamError;
    // The units' inputs keep their sources until applyConnections runs, so an initialised graph
    // renders as before.
    inGraph->connections.clear();
    return noErr;
}

OSStatus AUGraphGetNumberOfInteractions(AUGraph inGraph, UInt32* outNumInteractions) {
    if (!usable(inGraph) || !outNumInteractions) return kAudio_ParamError;
    *outNumInteractions = UInt32(inGraph->connections.size());
    return noErr;
}

OSStatus AUGraphGetInteractionInfo(AUGraph inGraph, UInt32 inInteractionIndex, AUNodeInteraction* outInteraction) {
    if (!usable(inGraph) || !outInteraction) return kAudio_ParamError;
    if (inInteractionIndex >= inGraph->connections.size()) return kAudio_ParamError;
    outInteraction->nodeInteractionType = kAUNodeInteraction_Connection;
    outInteraction->nodeInteraction.connection = inGraph->connections[inInteractionIndex];
    return noErr;
}

OSStatus AUGraphInitialize(AUGraph inGraph) {
    if (!usable(inGraph)) return kAudio_ParamError;
    if (!inGraph->open) return kAUGraphErr_CannotDoInCurrentContext;
    if (inGraph->initialized) return noErr;
    // Connections come first because they settle the input formats, which the kernels check and
    // the slices are sized from.
    OSStatus status = applyConnections(inGraph);
    if (!status) status = initializeUnits(inGraph);
    if (status) {
        // Takes back the units that did start; those that did not are passed over. The graph stays
        // open, so initialising can be tried again.
        for (auto& node : inGraph->nodes) AudioUnitUninitialize(node.unit);
        return status;
    }
    inGraph->initialized = true;
    return noErr;
}

OSStatus AUGraphUninitialize(AUGraph inGraph) {
    if (!usable(inGraph)) return kAudio_ParamError;
    for (auto& node : inGraph->nodes)
        if (node.unit) AudioUnitUninitialize(node.unit);
    inGraph->initialized = false;
    return noErr;
}

OSStatus AUGraphUpdate(AUGraph inGraph, Boolean* outIsUpdated) {
    if (!usable(inGraph)) return kAudio_ParamError;
    if (outIsUpdated) *outIsUpdated = 1;
    if (!inGraph->initialized) return noErr;
    if (OSStatus status = applyConnections(inGraph)) return status;
    return initializeUnits(inGraph);
}
