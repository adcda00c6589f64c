/*
 * Turns a container's settings and current data into the ContainerRenderInfo that a viewport
 * drawing works from. gather_container_render_info fills it in order: transform and domain box,
 * the field from an interactive run or else from the cached frame, the content key, the automatic
 * range, the slice placement and last the transfer. read_transfer sets the colour table, the
 * density scale and the value range or curve from the display settings. Exceptions are logged and
 * not passed on, so info may come back partly filled; found_container tells whether a container
 * was there, data_flag whether there is a field to draw.
 */
#include "C4D/drawport/d3d/render_info_gather.h"

#include <algorithm>
#include <cmath>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/render/c4d_color_function.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

constexpr Int32 DISPLAY_MODE_NONE = 1336;
constexpr Int32 DISPLAY_MODE_VOLUME = 1345;
constexpr Int32 DISPLAY_STYLE_AXIS = 1348;
constexpr Int32 CHANNEL_SOLID = 1144;

// Samples the display gradient into 256 entries. It serves the plain channel display, and fire and
// smoke too while shader colours are off.
void channel_colour_table(const BaseContainer& bc, ContainerRenderInfo& info) {
    auto* g = static_cast<Gradient*>(const_cast<BaseContainer&>(bc).GetCustomDataType(OVOLUME_DISPLAY_GRADIENT,
                                                                                        CUSTOMDATATYPE_GRADIENT));
    sample_gradient_rgba(info.colour_table, g, 1.0f, 1.0f, false, false, 256);
}

// Gives a three-component table the form info needs: the domain is fixed at 0 to 1 and the fourth
// component at 1, so (0.2, 0.4, 0.6) becomes (0.2, 0.4, 0.6, 1). An empty input leaves an empty
// table.
void widen(const DiscreteFunction1D<Vec3f>& rgb, ContainerRenderInfo& info) {
    DiscreteFunction1D<Vec4f>& t = info.colour_table;
    t.x_min = 0.0;
    t.x_max = 1.0;
    t.width = 1.0;
    t.values.resize(rgb.values.size());
    for (size_t i = 0; i < rgb.values.size(); ++i)
        t.values[i] = Vec4f{rgb.values[i][0], rgb.values[i][1], rgb.values[i][2], 1.0f};
}

// The curve is updated before the value range is taken from it. info then gets its own copy,
// updated in turn, so the drawing does not depend on the container's curve staying as it is.
void spline_transfer(const BaseContainer& bc, Int32 curve_id, ContainerRenderInfo& info) {
    const BiasedSplineData* curve = get_biased_spline(bc, curve_id);
    if (!curve) return;  // no curve: the one-dimensional transfer
    curve->curve.update();
    info.set_value_range_from_spline(curve->curve);
    info.transfer_spline = std::make_unique<RationalSpline>(curve->curve);
    info.transfer_spline->update();
}

}  // namespace

// Fire and smoke take their range from a curve and return early; other colour choices map the
// display minimum and maximum onto 0 to 1. info is changed in place, so what a branch does not set
// keeps its earlier value.
void read_transfer(BaseDocument* doc, const BaseContainer& bc, ContainerRenderInfo& info) {
    info.density_scale = static_cast<float>(bc.GetFloat(OVOLUME_DISPLAY_DENSITY, 1.0));
    const Int32 colours = bc.GetInt32(OVOLUME_DISPLAY_COLORS, DISPLAY_COLORS_GRADIENT);
    const bool shader_colours = bc.GetBool(OVOLUME_DISPLAY_SHADER_COLORS);
    if (colours == DISPLAY_COLORS_FIRE || colours == DISPLAY_COLORS_SMOKE) {
        const bool fire = colours == DISPLAY_COLORS_FIRE;
        // Replaces the general display density set above: fire and smoke each have a strength
        // setting of their own.
        info.density_scale =
            static_cast<float>(fire ? bc.GetFloat(OVOLUME_FIRE_INTENSITY, 1.0) : bc.GetFloat(OVOLUME_SMOKE_DENSITY, 1.0));
        if (!shader_colours) {
            channel_colour_table(bc, info);
        } else {
            DiscreteFunction1D<Vec3f> rgb;
            if (fire) {
                if (bc.GetInt32(OVOLUME_FIRE_COLOR_MODE, FIRE_COLOR_GRADIENT) == FIRE_COLOR_GRADIENT) {
                    const auto* g = static_cast<const Gradient*>(
                        const_cast<BaseContainer&>(bc).GetCustomDataType(OVOLUME_FIRE_GRADIENT, CUSTOMDATATYPE_GRADIENT));
                    const C4DColorFunction c(doc, g, 1.0f);
                    C4DFluidContainer::sampleColorTable(rgb, c, 0.0, 1.0, 256,
                                                        static_cast<float>(bc.GetFloat(OVOLUME_FIRE_GRADIENT_INTENSITY, 1.0)),
                                                        true);
                } else {
                    blackbody_from_params(rgb, bc);
                }
            } else {
                const auto* g = static_cast<const Gradient*>(
                    const_cast<BaseContainer&>(bc).GetCustomDataType(OVOLUME_SMOKE_COLOR, CUSTOMDATATYPE_GRADIENT));
                const C4DColorFunction c(doc, g, 1.0f);
                C4DFluidContainer::sampleColorTable(rgb, c, 0.0, 1.0, 256, 1.0f, false);
                // The smoke colour grows from black with the value.
                const double k = bc.GetFloat(OVOLUME_SMOKE_DENSITY, 1.0) *
                                 std::max(bc.GetFloat(OVOLUME_SMOKE_COLOR_INTENSITY, 1.0), 0.0);
                for (size_t i = 0; i < rgb.values.size(); ++i) {
                    // The first entry is black and the last has the full factor k. With 256
                    // entries and k = 2, entry 51 has x = 51/255 = 0.2 and is scaled by 0.4. A
                    // table of one entry takes x = 0, which avoids dividing by zero.
                    const double x = rgb.values.size() > 1 ? double(i) / double(rgb.values.size() - 1) : 0.0;
                    rgb.values[i] = rgb.values[i] * static_cast<float>(x * k);
                }
            }
            widen(rgb, info);
        }
        spline_transfer(bc, fire ? OVOLUME_FIRE_CURVE : OVOLUME_SMOKE_CURVE, info);
        return;
    }
    channel_colour_table(bc, info);
    const double a = bc.GetFloat(OVOLUME_DISPLAY_MIN, 0.0);
    const double b = bc.GetFloat(OVOLUME_DISPLAY_MAX, 1.0);
    // The two limits may be given in either order. With 5 and 1, lo is 1 and r is 4, so the scale
    // is 0.25 and the offset -0.25: value * scale + offset takes 1 to 0, 3 to 0.5 and 5 to 1.
    const double lo = std::min(a, b);
    double r = std::max(a, b) - lo;
    // A range of zero width: the smallest range instead of a division by 0.
    if (r == 0.0) r = kSmallestValueRange;
    info.value_scale = static_cast<float>(1.0 / r);
    if (bc.GetInt32(OVOLUME_DISPLAY_CHANNEL) == CHANNEL_SOLID &&
        bc.GetInt32(OVOLUME_DISPLAY_MODE) == DISPLAY_MODE_VOLUME) {
        // The solid channel is stored negated.
        info.value_scale = -1.0f;
        // The display minimum and maximum play no part in this case: a stored -0.7 simply becomes
        // 0.7.
        info.value_offset = 0.0f;
    } else {
        info.value_offset = static_cast<float>(-double(info.value_scale) * lo);
    }
}

// The order of steps matters: the field must be known before the content key and the automatic
// range, and both of those come before read_transfer.
void gather_container_render_info(BaseObject* object, ContainerRenderInfo& info) {
    try {
        if (!object || object->GetType() != ID_FLUID_CONTAINER) {
            log_message("ContainerRenderInfo: unexpected object type", 3);
            return;
        }
        auto* container = object->GetNodeData<C4DFluidContainer>();
        if (!container) {
            log_message("ContainerRenderInfo: failed to get FluidContainer", 3);
            return;
        }
        // Set before the steps that may throw, so a caller can still draw with whatever was filled
        // in by then.
        info.found_container = true;
        const BaseContainer& bc = *object->GetDataInstance();
        BaseDocument* doc = object->GetDocument();
        info.frame = container_frame_at_time(doc, bc);
        info.channel = channel_name_for_id(displayed_channel_choice(bc));

        // Grid space -> host world (centimetres, the host's z) -> x 0.01 with
        // z negated; the view matrix scales back.
        const Transform3d g = container->gridTransform();
        // Four numbers to a column: the three axes of the grid, then its translation.
        const Matrix4d grid{g.m.a0[0], g.m.a0[1], g.m.a0[2], 0, g.m.a1[0], g.m.a1[1], g.m.a1[2], 0,
                            g.m.a2[0], g.m.a2[1], g.m.a2[2], 0, g.t[0],    g.t[1],    g.t[2],    1};
        const Matrix4d scale{0.01, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, -0.01, 0, 0, 0, 0, 1};
        // The grid transform applies first, then the scale: a point at world (100, 200, 300) ends
        // at (1, 2, -3).
        info.container_matrix = matrix4_mul(scale, grid);
        info.container_voxel_size = static_cast<float>(container->voxelSize());
        IntBox domain;
        container->bounds(domain, info.container_voxel_size);
        info.domain_box = voxel_box_to_world(domain, info.container_voxel_size);

        const Int32 mode = bc.GetInt32(OVOLUME_DISPLAY_MODE, DISPLAY_MODE_SLICES);
        IntBox data_voxels;
        // An interactive run of this container advances one sub-step per
        // drawing, whatever the display shows, and the drawing shows its
        // latest frame: the display field, not the cache.
        bool active = false;
        // The call must stand left of the test, since it fills active. It is made whatever the
        // display mode, so hiding the volume does not stop the run.
        const bool interactive = container->drawInteractiveRun(active) && active;
        if (interactive) {
            const C4DFluidContainer::DisplayCopy shown = container->displayCopy();
            info.display_time = shown.time;
            info.data_voxel_size = static_cast<float>(shown.voxelSize);
            data_voxels = shown.box;
            info.display_field = shown.field;
            // Before the run's first frame there is nothing to draw.
            info.data_flag = info.display_field.valid();
        } else if (mode != DISPLAY_MODE_NONE) {
            std::shared_ptr<SimulationCache> cache;
            container->simulationCache(cache, false);
            if (cache) {
                seqcache::Handle handle = cache->sequence_cache().get(info.frame);
                info.cache_path = cache->cache_dir().string();
                std::shared_ptr<CacheFrameGuard> frame = handle.get<CacheFrameGuard>();
                if (frame && frame->is_loaded()) {
                    // Size and box are read before get_field, which may throw, so the data box is
                    // already known if it does.
                    info.data_voxel_size = static_cast<float>(frame->voxel_size());
                    data_voxels = frame->bbox();
                    try {
                        info.display_field = frame->get_field(info.channel);
                        // A channel the frame does not hold (none chosen,
                        // or not simulated) leaves only the boxes.
                        info.data_flag = info.display_field.valid();
                    } catch (const std::exception& e) {
                        // A frame whose voxels do not decode still has its
                        // boxes: only the volume is left out.
                        log_message(std::string("ContainerRenderInfo: ") + e.what(), 3);
                    }
                }
                handle.reset();
            }
        }
        // The display time is part of the key because an interactive run can show new data while
        // the document's frame stays the same; the cache path is not filled in that case.
        info.content_key = content_key(info.channel, info.cache_path, info.frame, info.display_time);
        info.data_box = voxel_box_to_world(data_voxels, info.data_voxel_size);
        // An interactive run fills the field even when the display mode is none; this keeps it
        // from being drawn while its data box remains.
        info.data_flag = info.data_flag && mode != DISPLAY_MODE_NONE;
        // The automatic range from the data drawn, before the transfer reads it.
        if (info.data_flag) {
            // The key is the raw bytes of content_key. The length is passed explicitly because a
            // zero byte among them would otherwise end the string.
            const std::string key(reinterpret_cast<const char*>(&info.content_key), sizeof info.content_key);
            // bc refers to these same settings and is not a copy, so a range written here is what
            // read_transfer reads below.
            container->applyAutoRange(*object->GetDataInstance(), key, info.display_field);
        }
        if (info.data_flag) {
            if (mode == DISPLAY_MODE_VOLUME) {
                info.slice_density = static_cast<float>(bc.GetFloat(OVOLUME_DISPLAY_SLICE_SPACING));
            } else {
                // Maps the bias from -1..1 onto 0..1: 0 gives the middle, 0.5, and 0.5 gives 0.75.
                // A bias of 3 is clamped to 1 and gives 1.
                info.slice_position = static_cast<float>(std::clamp(bc.GetFloat(OVOLUME_DISPLAY_BIAS), -1.0, 1.0) * 0.5 + 0.5);
                if (bc.GetInt32(OVOLUME_DISPLAY_STYLE) == DISPLAY_STYLE_AXIS) info.slice_mode = SLICE_MODE_AXIS;
            }
        }
        info.show_boxes = bc.GetBool(OVOLUME_DISPLAY_BOX);
        // Without a document the transfer is skipped and info keeps the values it came with.
        if (doc) read_transfer(doc, bc, info);
    } catch (const std::exception& e) {
        log_message(std::string("ContainerRenderInfo: ") + e.what(), 3);
    } catch (...) {
        log_message("ContainerRenderInfo: unknown exception", 3);
    }
}

}  // namespace nbx
