// The container in the host's OpenGL editor view: its box, and the shown
// channel as a sliced volume, either from the cached frame at the document
// time or, during an interactive run of this container, from the display
// field the simulation thread delivers. Drawing is also where an interactive
// run hands its objects over (one hand-over per drawing), and where the
// preview window learns the camera the view draws with.

#include <GL/glew.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "C4D/c4d_fluid_container.h"
#include "C4D/render/c4d_color_function.h"
#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/c4d_view_matrices.h"
#include "C4D/ui/preview_dialog.h"
#include "C4D/ui/biased_spline_data.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache.h"
#include "Core/rendering/preview/container_box_drawing.h"
#include "Core/rendering/preview/preview_renderer.h"
#include "Core/util/compute_device.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/common/exception.h"
#include "Core/util/gl_context.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"
#include "Core/util/system/system_util.h"

namespace nbx {

namespace {

// ---- renderers of destroyed containers ------------------------------------------------
// A renderer's GL names can only go while a context is current, and a
// container may be destroyed on any thread: its renderer waits here for the
// next drawing of any container. Never destroyed itself: renderers still
// here when the process ends go with their contexts.
struct RetiredRenderers {
    std::mutex mutex;
    std::vector<PreviewRenderer*> list;
};
RetiredRenderers& retired() {
    static RetiredRenderers* r = new RetiredRenderers;
    return *r;
}

// With a context current only.
void free_retired_renderers() {
    std::vector<PreviewRenderer*> list;
    {
        std::lock_guard<std::mutex> lock(retired().mutex);
        list.swap(retired().list);
    }
    for (PreviewRenderer* r : list) delete r;
}

// A context is current on this thread, and in the R15 build the host says
// it draws through OpenGL.
bool gl_context_current() {
    if (!save_gl_context().context) return false;
#if NBX_SDK_API < 2023000
    const BaseContainer* world = GetWorldContainerInstance();
    return world && world->GetInt32(1008, 0) == 1;
#else
    return true;
#endif
}

// The grid transform as a 4 x 4 matrix in OpenGL order.
Matrix4d matrix_of(const Transform3d& t) {
    Matrix4d m{};
    const Vec3d* columns[4] = {&t.m.a0, &t.m.a1, &t.m.a2, &t.t};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r) m[4 * c + r] = (*columns[c])[r];
    m[15] = 1.0;
    return m;
}

// The channels a cached frame can show.
bool frame_channel(Int32 choice) {
    switch (choice) {
    case 1097: case 1098: case 1099: case 1100: case 1144: case 1314:
    case 1327: case 1328: case 1329: case 1404: case 1405: case 1406: return true;
    default: return false;
    }
}

// What the volume texture holds: channel, frame, cache folder.
std::string texture_key(const std::string& channel, Int32 frame, const std::shared_ptr<SimulationCache>& cache) {
    std::string key = channel;
    char bytes[4];
    std::memcpy(bytes, &frame, 4);
    key.append(bytes, 4);
    if (cache) key += cache->cache_dir().string();
    return key;
}

// A colour table as the renderer's RGBA table over [0, 1], alpha 1.
void as_rgba(const DiscreteFunction1D<Vec3f>& table, DiscreteFunction1D<Vec4f>& out) {
    out.x_min = 0.0;
    out.x_max = 1.0;
    out.width = 1.0;
    out.values.resize(table.values.size());
    for (size_t i = 0; i < table.values.size(); ++i)
        out.values[i] = Vec4f{table.values[i][0], table.values[i][1], table.values[i][2], 1.0f};
}

}  // namespace

void RetirePreviewRenderer::operator()(PreviewRenderer* r) const {
    if (!r) return;
    std::lock_guard<std::mutex> lock(retired().mutex);
    retired().list.push_back(r);
}

size_t retired_preview_renderers() {
    std::lock_guard<std::mutex> lock(retired().mutex);
    return retired().list.size();
}

Int32 C4DFluidContainer::Draw(BaseObject* op, Int32 drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
#if NBX_SDK_API >= 2023000
    // This build draws through Direct3D on every host it accepts.
    if (host_version_at_least_24000() || isProxy()) return DRAWRESULT_SKIP;
#endif
    if (!save_gl_context().context) return DRAWRESULT_SKIP;
    try {
        return drawOpenGL(op, drawpass, bd, bh);
    } catch (...) {
        log_current_exception({"C4DFludiContainer::Draw()", "The fluid container could not be drawn in the view"});
    }
    return DRAWRESULT_ERROR;
}

Int32 C4DFluidContainer::drawOpenGL(BaseObject* op, Int32 drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
    if (drawpass == DRAWPASS_OBJECT) {
        // The volume is see-through: it goes over everything else.
        if (!bd->AddToPostPass(op, bh)) log_message("Failed to add fluid container viewport drawing to post-pass", 3);
        return DRAWRESULT_SKIP;
    }
    if (drawpass != DRAWPASS_POST) return DRAWRESULT_SKIP;
    BaseContainer* bc = op->GetDataInstance();
    BaseDocument* doc = op->GetDocument();
    if (!bc) return DRAWRESULT_SKIP;

    // 1. The context.
    const bool current = gl_context_current();
    if (current) {
        if (const GLenum e = glGetError())
            log_message("Host GLerror " + std::to_string(e) + " in " + __FILE__ + "(" + std::to_string(__LINE__) + ")",
                        3);
        if (!glContext) glContext = GLContext::get_current();
        int device = -1;
        if (thread_uses_gpu(current_thread_id())) {
            try {
                device = gl_context_cuda_device();
            } catch (const CUDAException&) {
                device = -1;
            }
        }
        std::lock_guard<std::mutex> lock(displayMutex);
        displayDevice = device;
    } else {
        bc->SetBool(OVOLUME_DISPLAY_GL, false);
    }

    // 2. The renderer, and those of containers gone meanwhile.
    if (!glState) glState.reset(new PreviewRenderer);
    if (current) free_retired_renderers();

    // 3. An interactive run of this container: its hand-over, and its latest
    // frame into the texture.
    const Int32 mode = bc->GetInt32(OVOLUME_DISPLAY_MODE, DISPLAY_MODE_SLICES);
    const Int32 choice = displayed_channel_choice(*bc);
    bool active = false;
    std::shared_ptr<C4DSimulationThread> run = drawInteractiveRun(active);
    const bool interactive = run != nullptr;
    if (interactive) {
        if (current) {
            if (!active) {
                // A run that ended still shows a changed channel choice.
                bool other_channel;
                {
                    std::lock_guard<std::mutex> lock(displayMutex);
                    other_channel = channel_name_for_id(choice) != displayChannel;
                }
                if (other_channel) updateDisplayField(*run, false);
            }
            // The drawing never waits for a frame copy: a busy display field
            // leaves the previous texture.
            std::unique_lock<std::mutex> lock(displayMutex, std::try_to_lock);
            if (lock.owns_lock() && displayUpdated) {
                glState->volume_texture.linear = bc->GetBool(OVOLUME_DISPLAY_FILTER, true);
                glState->volume_texture.upload(displayField);
                ++displayCounters_.uploads;
                displayField.reset();
                drawnVoxelSize = displayVoxelSize;
                drawnBox = displayBox;
                displayUpdated = false;
            }
        }
    }

    // 4. The view; the preview window looks through its camera.
    Matrix4d view, projection;
    opengl_view_matrices(view, projection, bd);
    const Bool state_flag = bd->GetDrawStateFlag();
    hand_view_camera_to_preview(bd, doc);

    // 5. Grid to camera.
    const Matrix4d modelview = matrix4_mul(view, matrix_of(gridTransform()));

    // 6.
    if (!current || !glContext || !glContext->valid() || !op->GetDeformMode()) return DRAWRESULT_SKIP;

    // 7. What to show.
    bool show = false;
    Int32 frame_index = 0;
    std::shared_ptr<SimulationCache> cache;
    seqcache::Handle handle;
    std::shared_ptr<CacheFrameGuard> frame;
    IntBox shown_box;
    double shown_voxel = 0.0;
    if (interactive) {
        show = mode != DISPLAY_MODE_BOX_ONLY;
        std::lock_guard<std::mutex> lock(displayMutex);
        shown_box = drawnBox;
        shown_voxel = drawnVoxelSize;
    } else if (mode != DISPLAY_MODE_BOX_ONLY) {
        frame_index = container_frame_at_time(doc, *bc);
        simulationCache(cache, false);
        if (cache) {
            handle = cache->sequence_cache().get(frame_index);
            frame = handle.get<CacheFrameGuard>();
            if (frame && frame->is_loaded()) {
                std::lock_guard<std::mutex> lock(displayMutex);
                drawnVoxelSize = frame->voxel_size();
                drawnBox = frame->bbox();
                shown_box = drawnBox;
                shown_voxel = drawnVoxelSize;
                show = true;
            }
        }
    }

    // 8. The box.
    if (bc->GetBool(OVOLUME_DISPLAY_BOX, true)) {
        const double h = voxelSize();
        IntBox domain;
        bounds(domain, h);
        std::optional<FrameVoxelBox> frame_box;
        if (show) frame_box = FrameVoxelBox{shown_box, shown_voxel};
        draw_container_box(projection, modelview, domain, h, frame_box, bc->GetBool(OVOLUME_DISPLAY_GRID, false),
                           state_flag);
        ++displayCounters_.box_draws;
    }

    // 9. The volume.
    if (show) drawVolume(*bc, projection, modelview, interactive, frame_index, cache, frame.get(), shown_box,
                         shown_voxel, state_flag);

    // 10.
    check_gl_error();
    return DRAWRESULT_OK;
}

void C4DFluidContainer::drawVolume(BaseContainer& bc, const Matrix4d& projection, const Matrix4d& modelview,
                                   bool interactive, Int32 frame_index, const std::shared_ptr<SimulationCache>& cache,
                                   CacheFrameGuard* frame, const IntBox& box, double voxel_size, bool state_flag) {
    PreviewRenderer& r = *glState;
    const Int32 mode = bc.GetInt32(OVOLUME_DISPLAY_MODE, DISPLAY_MODE_SLICES);
    const Int32 choice = displayed_channel_choice(bc);
    const std::string& channel = channel_name_for_id(choice);

    // a. A cached frame's channel.
    MField field;
    bool taken = false;
    if (!interactive) {
        if (frame && frame_channel(choice)) {
            try {
                field = frame->get_field(channel);
            } catch (const std::exception& e) {
                log_message(e.what(), 3);
                field = MField();
            }
        }
        taken = field.valid();
        // A frame with nothing in the container has nothing to show.
        if (!taken && box.empty()) return;
        if (!taken) {
            log_message("Preview showing channel " + std::to_string(choice) + " which is empty in frame " +
                            std::to_string(frame_index) + " cfg valid " +
                            std::to_string(frame && frame->is_loaded() ? 1 : 0),
                        2);
            return;
        }
    }
    // b.
    std::string key;
    if (taken) key = texture_key(channel, frame_index, cache);
    // c. The display range from the data, once per texture content.
    applyAutoRange(bc, key, field);
    // d. Slicing.
    r.slice_mode = mode == DISPLAY_MODE_SINGLE_SLICE && bc.GetInt32(OVOLUME_DISPLAY_STYLE, DISPLAY_STYLE_DEFAULT) ==
                                                             DISPLAY_STYLE_DEFAULT
                       ? 0
                       : 3;
    r.single_slice_fraction = std::clamp(bc.GetFloat(OVOLUME_DISPLAY_BIAS, 0.0), -1.0, 1.0) * 0.5 + 0.5;
    // e. Colours: a shading curve with its colour table, or a value range.
    const Int32 colours = bc.GetInt32(OVOLUME_DISPLAY_COLORS, DISPLAY_COLORS_GRADIENT);
    const bool shader_colours = bc.GetBool(OVOLUME_DISPLAY_SHADER_COLORS, true);
    double scale = 1.0;
    bool curve = false;
    DiscreteFunction1D<Vec3f> colour_table;
    if (colours == DISPLAY_COLORS_FIRE || colours == DISPLAY_COLORS_SMOKE) {
        const bool fire = colours == DISPLAY_COLORS_FIRE;
        auto spline = std::make_shared<RationalSpline>();
        if (const BiasedSplineData* s = get_biased_spline(bc, fire ? OVOLUME_FIRE_CURVE : OVOLUME_SMOKE_CURVE))
            *spline = s->curve;
        r.set_transfer_spline(spline);
        curve = true;
        scale = bc.GetFloat(fire ? OVOLUME_FIRE_INTENSITY : OVOLUME_SMOKE_DENSITY);
        if (shader_colours) {
            if (fire) getFireColorFunction(colour_table);
            else getSmokeColorFunction(colour_table);
        }
    } else {
        r.set_value_range(bc.GetFloat(OVOLUME_DISPLAY_MIN, 0.0), bc.GetFloat(OVOLUME_DISPLAY_MAX, 1.0),
                          choice == 1144 && mode == DISPLAY_MODE_SLICES);
    }
    // f.
    r.opacity_scale = bc.GetFloat(OVOLUME_DISPLAY_DENSITY, 50.0);
    r.transfer_variant = 0;
    if (curve && shader_colours) {
        // Fire colours come from the table alone.
        r.transfer_variant = colours == DISPLAY_COLORS_FIRE ? 0 : 1;
        r.opacity_scale = scale;
        as_rgba(colour_table, r.transfer_colors);
    }
    // g.
    if (colours == DISPLAY_COLORS_GRADIENT || !shader_colours) {
        auto* gradient = static_cast<Gradient*>(bc.GetCustomDataType(OVOLUME_DISPLAY_GRADIENT, CUSTOMDATATYPE_GRADIENT));
        sample_gradient_rgba(r.transfer_colors, gradient, 1.0f, 1.0f, false, false, 256);
    }
    // h.
    r.slice_spacing = mode == DISPLAY_MODE_SLICES
                          ? slice_spacing_for_density(voxel_size, bc.GetFloat(OVOLUME_DISPLAY_SLICE_SPACING, 1.0))
                          : 0.0;
    // i. The frame's cells in the grid frame.
    r.bounds = Box3d();
    if (!box.empty()) {
        const double h = voxel_size;
        r.bounds.min = Vec3d{(box.min.x - 0.5) * h, (box.min.y - 0.5) * h, (box.min.z - 0.5) * h};
        r.bounds.max = Vec3d{(box.max.x + 0.5) * h, (box.max.y + 0.5) * h, (box.max.z + 0.5) * h};
    }
    // j. The texture only when its content changes.
    r.volume_texture.linear = bc.GetBool(OVOLUME_DISPLAY_FILTER, true);
    if (taken && r.volume_texture.key() != key) {
        r.volume_texture.upload_if_changed(key, field);
        ++displayCounters_.uploads;
    }
    r.reverse_slicing = state_flag;
    r.draw(projection, modelview);
    ++displayCounters_.volume_draws;
}

}  // namespace nbx
