/*
 * Covers the container object's registration, its lifetime and the simpler host callbacks, along
 * with the sampling of colour tables. The callbacks share the object's parameter container: the
 * box size stored there is read for the dimensions and the handles, and written back when a handle
 * is dragged. Callbacks that need parameters check for a missing object or container first. Work
 * queued for the main thread can outlast a container, so it reaches it only through a shared token
 * that the destructor drops.
 */
#include "C4D/c4d_fluid_container.h"

#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/simulation_dialog.h"

#include <cmath>

#include "C4D/render/volume_renderer.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/log.h"

namespace nbx {
namespace {

// Twice a handle coordinate, never below 0 (not-a-number gives 0), in
// single precision.
Float handle_size(Float coordinate) {
    const Float s = 2.0 * coordinate;
    // The explicit test is needed because a comparison with not-a-number is false, which would let
    // it through to the stored size.
    return std::isnan(s) || s < 0.0 ? 0.0 : static_cast<float>(s);
}

}  // namespace

bool registerFluidContainer() {
    const String name = GeLoadString(10000);
    if (!name.Content()) return true;
    BaseBitmap* icon = load_plugin_icon("icon_container.png");
    // The host calls the particle modification and AddToExecution.
    const Bool ok = RegisterObjectPlugin(ID_FLUID_CONTAINER, name, OBJECT_PARTICLEMODIFIER | OBJECT_CALL_ADDEXECUTION,
                                         &C4DFluidContainer::Alloc, String("Ovolume"), icon, 0);
    // Freed whether or not the registration succeeded, since the bitmap still belongs to the
    // caller.
    BaseBitmap::Free(icon);
    return ok;
}

C4DFluidContainer::C4DFluidContainer()
    : icon_(std::make_unique<BaseBitmap>()), alive_(std::make_shared<C4DFluidContainer*>(this)) {
    displayTimer_.start();
    redrawPoster = make_main_thread_poster([] { EventAdd(0); });
    // The capture is weak on purpose: a shared one would keep the token alive after the
    // destructor, and the closure would then follow a pointer to a destroyed container.
    cacheInfoPoster = make_main_thread_poster([alive = std::weak_ptr<C4DFluidContainer*>(alive_)] {
        // A closure still queued when its container went does nothing.
        if (std::shared_ptr<C4DFluidContainer*> self = alive.lock()) (*self)->refreshCacheInfo();
    });
}

C4DFluidContainer::~C4DFluidContainer() {
    // First, as its GL names must wait for a context.
    glState.reset();
    // From here on, lock() in a queued closure yields null.
    alive_.reset();
    clear_field_pools();
}

BaseContainer* C4DFluidContainer::data() const {
    BaseObject* op = object();
    return op ? op->GetDataInstance() : nullptr;
}

// An object not yet inserted in a document falls back to the active one.
BaseDocument* C4DFluidContainer::document() const {
    BaseObject* op = object();
    BaseDocument* doc = op ? op->GetDocument() : nullptr;
    return doc ? doc : GetActiveDocument();
}

Bool C4DFluidContainer::Init(GeListNode* node) {
    return guard_entry("C4DFluidContainer::Init()", Bool(false), [&] { return init(node); });
}

Bool C4DFluidContainer::init(GeListNode* node) {
    icon_->Init(GeGetPluginPath() + Filename("res") + Filename("icon_container.png"));
    BaseDocument* doc = node ? node->GetDocument() : nullptr;
    if (!doc) doc = GetActiveDocument();
    // The renderer is added only when the document has none, so creating further containers does
    // not stack up more. Without render data, or if the allocation fails, initialisation simply
    // carries on.
    if (doc && !find_volume_renderer(doc)) {
        if (RenderData* rd = doc->GetFirstRenderData()) {
            if (BaseVideoPost* vp = BaseVideoPost::Alloc(ID_VOLUME_RENDERER)) rd->InsertVideoPost(vp, nullptr);
        }
    }
    setDefaults();
    return true;
}

void C4DFluidContainer::Free(GeListNode*) {
    guard_entry("C4DFluidContainer::Free()", [this] {
        // Held for the call: the dialog may drop its handle meanwhile.
        std::shared_ptr<C4DSimulationThread> run = get_simulation_dialog()->thread;
        // A run started for another container is left going. Aborting comes before End, which
        // waits for the thread; otherwise the wait could last as long as the rest of the
        // simulation.
        if (run && run->userContainer() == this) {
            run->abortRun();
            run->End(true);
        }
    });
}

Bool C4DFluidContainer::CopyTo(NodeData* dest, GeListNode*, GeListNode* dnode, Int32, AliasTrans*) {
    // The type check must come before the cast below, which is unchecked.
    if (!dnode || !dnode->IsInstanceOf(ID_FLUID_CONTAINER) || !dest) {
        log_message("CopyTo with unexpected node type", 3);
        return false;
    }
    // The copy carries the same marker, which is how the simulation start recognises this
    // container in a cloned document.
    static_cast<C4DFluidContainer*>(dest)->cloneMarker = cloneMarker;
    return true;
}

Bool C4DFluidContainer::GetBubbleHelp(GeListNode*, String& str) {
    str = isProxy() ? String("Allows old 3rd party renderers to render Quellar volumes") : GeLoadString(10001);
    return true;
}

void C4DFluidContainer::GetDimension(BaseObject* op, Vector* mp, Vector* rad) {
    const BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
    if (!bc) return;
    if (mp) *mp = bc->GetVector(OVOLUME_CENTER_OFFSET);
    // The host expects a radius, so a box 400 wide reports 200.
    if (rad) *rad = bc->GetVector(OVOLUME_SIZE) * 0.5;
}

Bool C4DFluidContainer::AddToExecution(BaseObject* op, PriorityList* list) {
    if (list) list->Add(op, 4000, 0);
    return true;
}

Int32 C4DFluidContainer::Execute(BaseObject* op, BaseDocument*, BaseThread*, Int32, Int32) {
    // Marks the object as changed on every execution, even when no parameter was edited.
    if (op) op->SetDirty(DIRTYFLAGS_DATA);
    return EXECUTIONRESULT_OK;
}

Int32 C4DFluidContainer::GetHandleCount(BaseObject*) { return isProxy() ? 0 : 3; }

void C4DFluidContainer::GetHandle(BaseObject* op, Int32 i, HandleInfo& info) {
    if (i < 0 || i > 2) {
        // Never thrown: an exception must not reach the host.
        log_message("Invalid handle index received from C4D", 3);
        return;
    }
    const BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
    if (!bc) {
        info.position = Vector();
        return;
    }
    const Vector s = bc->GetVector(OVOLUME_SIZE);
    // Each handle sits half the size out along its positive axis: a size of (200, 100, 400) puts
    // them at (100, 0, 0), (0, 50, 0) and (0, 0, 200).
    info.position = i == 0 ? Vector(s.x / 2, 0, 0) : i == 1 ? Vector(0, s.y / 2, 0) : Vector(0, 0, s.z / 2);
}

// Inverse of GetHandle. Only the coordinate along the handle's own axis is used, so sideways
// dragging has no effect and the other two sizes keep their values. Dragging handle 0 to x = 150
// makes the box 300 wide; pulling it past the centre to x = -20 gives 0.
void C4DFluidContainer::SetHandle(BaseObject* op, Int32 i, Vector p, const HandleInfo&) {
    BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
    if (!bc || i < 0 || i > 2) return;
    Vector s = bc->GetVector(OVOLUME_SIZE);
    if (i == 0) s.x = handle_size(p.x);
    if (i == 1) s.y = handle_size(p.y);
    if (i == 2) s.z = handle_size(p.z);
    bc->SetVector(OVOLUME_SIZE, s);
}

void C4DFluidContainer::sampleColorTable(DiscreteFunction1D<Vec3f>& table, const Function1D<Vec3f>& function,
                                         double a, double b, uint32_t count, float intensity, bool scaled) {
    const double lo = std::min(a, b);
    const double hi = std::max(a, b);
    table.x_min = lo;
    table.x_max = hi;
    table.width = hi - lo;
    table.values.resize(count);
    const float factor = scaled ? intensity : 1.0f;
    for (uint32_t i = 0; i < count; ++i) {
        // The cast keeps the division from truncating to whole numbers. With a = 10, b = 0 and
        // count = 5 the samples lie at 0, 2.5, 5, 7.5 and 10. A single entry takes the lower
        // bound, which avoids dividing by zero, and a count of 0 leaves the table empty.
        const double x = count > 1 ? lo + static_cast<double>(i) / (count - 1u) * (hi - lo) : lo;
        table.values[i] = function.evaluate(x) * factor;
    }
}

}  // namespace nbx
