/*
 * Sets up a calculation pass for a node operator, reads its input ports and registers operators
 * with the host. The set-up goes from a port to its linked object, then to the fluid container
 * behind it and last to the cached frame, whose presence marks the pass as active. Port values are
 * fetched through handlers that free themselves on return.
 */
#include "C4D/particles/fluid_node_pass.h"

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

constexpr Int32 kOperatorGroup = 1024548;
constexpr Int32 kNodeIcon = 300000136;

// Frees the handler however the read ends.
struct Handler {
    GvNode* node;
    GvValue* value;
    ~Handler() {
        if (value) node->FreeCalculationHandler(value);
    }
};

// The input port's value by `get`, or the preset when the port has none.
template <class T>
T read_port(GvNode* bn, Int32 id, T preset, GvCalc* calc, GvRun* run,
            Bool (GvPort::*get)(T*, GvRun*) const) {
    Handler h{bn, bn->AllocCalculationHandler(id, calc, run, 0)};
    // The getter writes to a copy, so a read that fails halfway still gives back the untouched
    // preset.
    T value = preset;
    if (!h.value || !h.value->Calculate(bn, GV_PORT_INPUT, run, calc) || !(h.value->GetPort()->*get)(&value, run))
        return preset;
    return value;
}

}  // namespace

bool begin_fluid_pass(GvNode* bn, GvCalc* calc, GvRun* run, Int32 container_port, bool log_wrong_object,
                      FluidNodePass& pass) {
    // Dropping the old frame first means that an early return below leaves the pass inactive.
    pass.end();
    BaseDocument* doc = calc ? calc->document : nullptr;
    if (!doc) return false;
    Handler h{bn, bn->AllocCalculationHandler(container_port, calc, run, 0)};
    if (!h.value) {
        log_message("AllocCalculationHandler == null", 3);
        return false;
    }
    if (!h.value->Calculate(bn, GV_PORT_INPUT, run, calc)) {
        log_message("Volume Object Port calculation failed", 3);
        return false;
    }
    BaseList2D* linked = nullptr;
    if (!h.value->GetPort()->GetObject(&linked, run) || !linked) {
        log_message("Failed to get Volume Object Port value", 3);
        return false;
    }
    // The host's call on the document's render effect here means nothing
    // this node depends on; the host does nothing for it.
    C4DFluidContainer* container =
        linked->GetType() == ID_FLUID_CONTAINER ? linked->GetNodeData<C4DFluidContainer>() : nullptr;
    if (!container) {
        if (log_wrong_object) log_message("GetNodeData() == null", 3);
        return false;
    }
    const BaseContainer& bc = *linked->GetDataInstance();
    pass.container = container;
    // With a time scale of 2 and a step of 0.04 seconds the trace covers 0.08 seconds; a container
    // without the setting counts as 1.
    pass.trace_time = static_cast<float>(bc.GetFloat(OVOLUME_TIME_SCALE, 1.0) * calc->delta);
    if (open_fluid_frame(container, container_frame_at_time(doc, bc), pass.frame) != FrameResult::Ok) {
        // The container was already stored above, so a failed open must clear the pass as a whole.
        pass.end();
        if (run) run->SetError(GV_CALC_ERR_NO_MEMORY);
        return false;
    }
    return true;
}

Bool read_bool_port(GvNode* bn, Int32 id, Bool preset, GvCalc* calc, GvRun* run) {
    return read_port(bn, id, preset, calc, run, &GvPort::GetBool);
}

Float read_float_port(GvNode* bn, Int32 id, Float preset, GvCalc* calc, GvRun* run) {
    return read_port(bn, id, preset, calc, run, &GvPort::GetFloat);
}

bool register_fluid_operator(Int32 id, Int32 name_id, const char* description, DataAllocator* alloc) {
    const String name = GeLoadString(name_id);
    if (!name.Content()) return false;
    IconData icon;
    if (!GetIcon(kNodeIcon, &icon) || !icon.bmp) return false;
    BaseBitmap* own = BaseBitmap::Alloc();
    // The host's icon may be one rectangle of a larger bitmap, so it is copied out; registration
    // runs only if that worked, and the copy is freed either way.
    const bool cut = own && own->Init(icon.w, icon.h) == IMAGERESULT_OK &&
                     icon.bmp->CopyPartTo(own, icon.x, icon.y, icon.w, icon.h);
    const bool ok = cut && GvRegisterOperatorPlugin(id, name, 0, alloc, String(description), 0, ID_OPERATORCLASS_TP,
                                                    kOperatorGroup, 0, own);
    BaseBitmap::Free(own);
    return ok;
}

}  // namespace nbx
