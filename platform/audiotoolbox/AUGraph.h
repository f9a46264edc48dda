// Processing graphs: numbered nodes, each an audio unit of a registered component, and the
// connections (interactions) between an output bus of one node and an input bus of another.
//
// Nodes are numbered per graph from 1 up: a new node takes the lowest number not in use, so a
// graph emptied and filled again numbers its nodes 1, 2, ... in the order they are added.
// AUGraphGetIndNode lists the nodes in the order they were added.
//
// States: a new graph is closed (nodes without units); AUGraphOpen makes a unit for every node,
// and on an open graph AUGraphAddNode makes it at once. AUGraphInitialize makes the connections
// and initialises every unit; a connection passes the source bus's format on to the input it
// feeds. Connections listed, cleared or made on an initialised graph take effect at
// AUGraphUpdate (which also initialises units added since); on a graph that is not initialised
// they take effect at AUGraphInitialize. A graph is rendered by pulling a unit of it
// (AudioUnitRender); it has no thread of its own. The threading rules of AudioUnit.h hold for
// every unit of a graph: change a graph only while nothing renders it.
#pragma once

#include "platform/audiotoolbox/AudioUnit.h"

struct AUGraphRecord;
using AUGraph = AUGraphRecord*;

struct AUNodeConnection {
    AUNode sourceNode;
    UInt32 sourceOutputNumber;
    AUNode destNode;
    UInt32 destInputNumber;
};

inline constexpr UInt32 kAUNodeInteraction_Connection = 1;

struct AUNodeInteraction {
    UInt32 nodeInteractionType;
    union {
        AUNodeConnection connection;
    } nodeInteraction;
};

inline constexpr OSStatus kAUGraphErr_NodeNotFound = -10860;
inline constexpr OSStatus kAUGraphErr_InvalidConnection = -10861;
inline constexpr OSStatus kAUGraphErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAUGraphErr_InvalidAudioUnit = -10864;

OSStatus NewAUGraph(AUGraph* outGraph);
OSStatus DisposeAUGraph(AUGraph inGraph);
OSStatus AUGraphOpen(AUGraph inGraph);
OSStatus AUGraphIsOpen(AUGraph inGraph, Boolean* outIsOpen);
OSStatus AUGraphIsInitialized(AUGraph inGraph, Boolean* outIsInitialized);

// Adds a node of the first component that matches the description (kAUGraphErr_InvalidAudioUnit
// when none does).
OSStatus AUGraphAddNode(AUGraph inGraph, const AudioComponentDescription* inDescription, AUNode* outNode);
// Removes the node, its unit and every connection to or from it.
OSStatus AUGraphRemoveNode(AUGraph inGraph, AUNode inNode);
OSStatus AUGraphGetNodeCount(AUGraph inGraph, UInt32* outNumberOfNodes);
OSStatus AUGraphGetIndNode(AUGraph inGraph, UInt32 inIndex, AUNode* outNode);
// The node's component description and unit (null while the graph is closed); either out
// pointer may be null.
OSStatus AUGraphNodeInfo(AUGraph inGraph, AUNode inNode, AudioComponentDescription* outDescription,
                         AudioUnit* outAudioUnit);

// An input takes one connection; a second one to the same input, a bus a unit does not have, or
// a connection that closes a loop is kAUGraphErr_InvalidConnection.
OSStatus AUGraphConnectNodeInput(AUGraph inGraph, AUNode inSourceNode, UInt32 inSourceOutputNumber, AUNode inDestNode,
                                 UInt32 inDestInputNumber);
OSStatus AUGraphClearConnections(AUGraph inGraph);
OSStatus AUGraphGetNumberOfInteractions(AUGraph inGraph, UInt32* outNumInteractions);
OSStatus AUGraphGetInteractionInfo(AUGraph inGraph, UInt32 inInteractionIndex, AUNodeInteraction* outInteraction);

OSStatus AUGraphInitialize(AUGraph inGraph);
OSStatus AUGraphUninitialize(AUGraph inGraph);
// outIsUpdated (may be null) is always true: changes are made before the call returns.
OSStatus AUGraphUpdate(AUGraph inGraph, Boolean* outIsUpdated);

// Writes a description of a graph (nodes, units, bus formats, connections, state) to standard
// error.
void CAShow(void* inObject);
