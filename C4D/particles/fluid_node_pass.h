#pragma once
// The per-pass set-up the two node operators share: the fluid container
// linked on a port, its cached frame at the document's time (held until the
// host ends the pass), the frame's transform and the span to trace. And the
// port reads both operators make through calculation handlers.
#include "C4D/particles/fluid_frame_access.h"
#include "c4d.h"

namespace nbx {

class C4DFluidContainer;

struct FluidNodePass {
    FluidFrame frame;   // no frame between passes
    C4DFluidContainer* container = nullptr;
    // Seconds to trace: the container's time scale times the pass's step.
    float trace_time = 0.0f;

    bool active() const { return frame.frame != nullptr; }
    void end() {
        frame = FluidFrame{};
        container = nullptr;
    }
};

// Set-up from the container linked on `container_port`; false (after the
// set-up's log line, or error 12 on the run for a frame that is not cached)
// when the node cannot calculate. `log_wrong_object` logs "GetNodeData() ==
// null" for a linked object that is no fluid container.
bool begin_fluid_pass(GvNode* bn, GvCalc* calc, GvRun* run, Int32 container_port, bool log_wrong_object,
                      FluidNodePass& pass);

// The value of an input port, or `preset` when the handler cannot be made,
// the port cannot be calculated or its value cannot be read.
Bool read_bool_port(GvNode* bn, Int32 id, Bool preset, GvCalc* calc, GvRun* run);
Float read_float_port(GvNode* bn, Int32 id, Float preset, GvCalc* calc, GvRun* run);

// Registers a node operator in the plug-in's group with the host's node
// icon; an empty name fails.
bool register_fluid_operator(Int32 id, Int32 name_id, const char* description, DataAllocator* alloc);

}  // namespace nbx
