// The container's buttons, its status line and its cache information.

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

#include "C4D/render/c4d_color_function.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/ui/cache_list.h"
#include "C4D/container_cells.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache.h"
#include "Core/rendering/blackbody.h"
#include "Core/simulation/pipeline/workspace_estimate.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/log.h"
#include "Core/util/common/text_util.h"

namespace nbx {
namespace {

#if NBX_SDK_API >= 2023000
constexpr Int32 kInterpolationEntry = GRADIENT_INTERPOLATION_2023;
constexpr Int32 kSmooth = GRADIENT_INTERPOLATION_SMOOTH_2023;
#else
constexpr Int32 kInterpolationEntry = GRADIENT_INTERPOLATION_R15;
constexpr Int32 kSmooth = GRADIENT_INTERPOLATION_SMOOTH_R15;
#endif

// The value range of the shown channel in the frame at the document time.
void range_from_frame(C4DFluidContainer& container, BaseContainer& bc, BaseDocument* doc) {
    const Int32 frame = container_frame_at_time(doc, bc);
    std::shared_ptr<SimulationCache> cache;
    container.simulationCache(cache, false);
    if (!cache) return;
    seqcache::Handle handle = cache->sequence_cache().get(frame);
    std::shared_ptr<CacheFrameGuard> guard = handle.get<CacheFrameGuard>();
    if (!guard || !guard->is_loaded()) return;
    const Int32 channel = bc.GetInt32(OVOLUME_DISPLAY_CHANNEL, 1097);
    float lo = 0.0f, hi = 0.0f;
    if (channel == DISPLAY_VELOCITY) {
        // The three components together; the range always holds 0.
        for (const std::string* name : {&ChannelNames::velocity_u, &ChannelNames::velocity_v, &ChannelNames::velocity_w}) {
            float mn = 0.0f, mx = 0.0f;
            guard->value_range(mn, mx, *name);
            lo = std::min(lo, mn);
            hi = std::max(hi, mx);
        }
    } else if (!channel_name_for_id(channel).empty()) {
        guard->value_range(lo, hi, channel_name_for_id(channel));
    }
    handle.reset();
    if (!C4DFluidContainer::storeDisplayRange(bc, lo, hi)) {
        const std::string text = "Display range: channel \"" + channel_name_for_id(channel) + "\" of frame " +
                                 std::to_string(frame) + " has no finite range; the range stays as it was";
        log_message(text, 2);
        StatusSetText(String(text));
    }
}

// The blackbody ramp as a smooth gradient of at most 40 knots, brightness
// carrying what exceeds 1.
void blackbody_to_gradient(BaseContainer& bc) {
    DiscreteFunction1D<Vec3f> ramp;
    blackbody_from_params(ramp, bc);
    std::vector<nbx::GradientKnot> knots;
    simplify_gradient_knots(ramp.values, knots);
    Gradient* g = Gradient::Alloc();
    if (!g) return;
    g->SetData(GRADIENT_MODE, GeData(GRADIENTMODE_COLOR));
    g->SetData(kInterpolationEntry, GeData(kSmooth));
    g->SetData(GRADIENT_UNCLAMPED, GeData(true));
    for (const nbx::GradientKnot& k : knots) {
        ::GradientKnot knot;
        const double m = std::max({std::fabs(k.r), std::fabs(k.g), std::fabs(k.b)});
        knot.col = m > 1.0 ? Vector(k.r / m, k.g / m, k.b / m) : Vector(k.r, k.g, k.b);
        knot.brightness = m > 1.0 ? m : 1.0;
        knot.pos = k.position;
        knot.bias = 0.5;
        g->InsertKnot(knot);
    }
    bc.SetData(OVOLUME_FIRE_GRADIENT, GeData(CUSTOMDATATYPE_GRADIENT, *g));
    bc.SetFloat(OVOLUME_FIRE_GRADIENT_INTENSITY, 1.0);
    bc.SetInt32(OVOLUME_FIRE_COLOR_MODE, FIRE_COLOR_GRADIENT);
    Gradient::Free(g);
}

}  // namespace

void C4DFluidContainer::handleButton(GeListNode* node, Int32 id) {
    BaseContainer* bc = static_cast<BaseObject*>(node)->GetDataInstance();
    if (id == BUTTON_RANGE_FROM_FRAME) range_from_frame(*this, *bc, node->GetDocument());
    else if (id == BUTTON_BLACKBODY_TO_GRADIENT) blackbody_to_gradient(*bc);
    else log_message("handleButton: unknown button id " + std::to_string(id), 3);
}

void C4DFluidContainer::updateStatusLine() {
    BaseContainer* bc = data();
    if (!bc) return;
    // Counted as they are, also where the run's box is clamped: a voxel
    // size far too small shows far too many cells, and memory to match.
    Vec3d centre, size;
    container_box_metres(*bc, centre, size);
    const CellCounts cells = container_cell_counts(centre, size, voxelSize());
    // One cell of margin on every side.
    const int64_t dx = cells.x + 2;
    const int64_t dy = cells.y + 2;
    const int64_t dz = cells.z + 2;
    const CellCounts d{dx, dy, dz};

    ChannelNameSet simulated, cached;
    getChannelSets(simulated, cached, false);
    TagList tags;
    BaseObject* op = object();
    collect_emitter_tags(op ? op->GetDocument() : nullptr, tags);
    const bool solid = any_tag_is_solid(tags);
    const bool no_velocity_advection = bc->GetBool(OVOLUME_NO_VELOCITY_ADVECTION, false);

    // What a GPU run, a CPU run and an upres run of this container would
    // hold in memory, and what one cached frame of each takes on disk.
    uint64_t frame_bytes = 0, upres_frame_bytes = 0;
    const uint64_t gpu = estimate_workspace_bytes(d, simulated, {}, true, true, solid, false, frame_bytes);
    const uint64_t cpu =
        estimate_workspace_bytes(d, simulated, cached, no_velocity_advection, false, solid, false, frame_bytes);
    getChannelSets(simulated, cached, true);
    // A factor below one makes no finer grid; the line then shows none.
    const int32_t factor = std::max(0, static_cast<int32_t>(bc->GetFloat(OVOLUME_UPRES_FACTOR, 2.0)));
    const auto finer = [factor](int64_t n) { return n > INT64_MAX / std::max(factor, 1) ? INT64_MAX : n * factor; };
    const CellCounts fine{finer(d.x), finer(d.y), finer(d.z)};
    const uint64_t upres =
        estimate_workspace_bytes(fine, simulated, cached, no_velocity_advection, false, solid, true, upres_frame_bytes);

    // The decimal point is the same under every locale the host may set.
    std::ostringstream mega;
    mega.imbue(std::locale::classic());
    mega << std::fixed << std::setprecision(1) << static_cast<double>(dx) * dy * dz / 1000000.0;
    bc->SetString(OVOLUME_STATUS,
                  String(std::to_string(dx) + "x" + std::to_string(dy) + "x" + std::to_string(dz) + ", " + mega.str() +
                         "MV - CPU " + format_si(cpu, "B", 1) + " GPU " + format_si(gpu, "B", 1) + " UpRes " +
                         format_si(upres, "B", 1) + " - Cache/F: " + format_si(frame_bytes, "B", 1) + " UpRes " +
                         format_si(upres_frame_bytes, "B", 1)));
}

void C4DFluidContainer::refreshCacheInfo() {
    BaseContainer* bc = data();
    if (!bc) return;
    auto* list = static_cast<CacheList*>(bc->GetCustomDataType(OVOLUME_CACHE_LIST, CUSTOMDATATYPE_CACHE_LIST));
    if (list) {
        const CacheList copy = *list;
        bc->SetData(OVOLUME_CACHE_LIST, GeData(CUSTOMDATATYPE_CACHE_LIST, copy));
    }
    std::shared_ptr<SimulationCache> cache;
    simulationCache(cache, false);
    bc->SetBool(OVOLUME_CACHE_LOCKED, cache && cache->is_locked());
    if (list) {
        const CacheList* stored =
            static_cast<CacheList*>(bc->GetCustomDataType(OVOLUME_CACHE_LIST, CUSTOMDATATYPE_CACHE_LIST));
        bc->SetString(OVOLUME_CACHE_PATH, String((stored->basePath / stored->cacheFolder).string()));
    }
}

}  // namespace nbx
