#include "C4D/render/c4d_shaded_volume.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <locale>
#include <new>
#include <sstream>
#include <string>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/render/c4d_cache_file_server.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/render/c4d_lighting.h"
#include "C4D/c4d_util.h"
#include "C4D/library/nbl_library.h"
#include "Core/io/cache_file.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache.h"
#include "Core/rendering/lighting/multiple_scattering.h"
#include "Core/rendering/lighting/single_scattering.h"
#include "Core/rendering/volume_ray_marcher.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

constexpr double kTiny = 2.220446049250313e-16;
// How long a wait for a live frame sleeps before it looks again whether the
// simulation still runs.
constexpr auto kLiveFramePoll = std::chrono::milliseconds(20);

// Compositing tag settings: what the volume is seen by.
constexpr Int32 COMP_CAST_SHADOWS = 1000;
constexpr Int32 COMP_SEEN_BY_CAMERA = 1002;
constexpr Int32 COMP_SEEN_BY_RAYS = 1003;
constexpr Int32 COMP_SEEN_BY_GI = 1017;
constexpr Int32 COMP_SELF_SHADOWING = 1126;
constexpr Int32 COMP_SEEN_BY_TRANSPARENCY = 1127;
constexpr Int32 COMP_SEEN_BY_REFLECTION = 1128;
constexpr Int32 COMP_SEEN_BY_REFRACTION = 1129;
constexpr Int32 COMP_SEEN_BY_AO = 1142;
constexpr Int32 COMP_MATTE = 1143;
constexpr Int32 COMP_MATTE_COLOR = 1144;

constexpr Int32 INTERPOLATION_TRILINEAR = 1208;
constexpr Int32 INTERPOLATION_MONOTONE = 1210;
constexpr Int32 ILLUMINATION_CUBIC = 1282;
constexpr Int32 ILLUMINATION_DIRECT = 1284;

double seconds_of(const BaseTime& t) { return t.GetDenominator() != 0.0 ? t.Get() : 0.0; }

void read_curve(const BaseContainer& data, Int32 id, RationalSpline& curve) {
    if (const BiasedSplineData* s = get_biased_spline(data, id)) {
        curve = s->curve;
        curve.update();
    }
}

void setup_noise(WaveletNoise& noise, const BaseContainer& data, Int32 amplitude, Int32 scale_a, Int32 scale_b,
                 Int32 period, Int32 weight, double voxel, const BaseTime& now, const BaseTime& reference) {
    const double a = data.GetFloat(amplitude) * 0.01;
    // A tile takes most of a second to build; noise without amplitude never
    // reads one.
    if (a > 0.0)
        setup_noise_octaves(noise, a, data.GetFloat(scale_a) * 0.01, data.GetFloat(scale_b) * 0.01, voxel,
                            seconds_of(data.GetTime(period, BaseTime(1.0))), seconds_of(now), seconds_of(reference));
    else
        noise.amplitude = 0.0f;
    noise.gain = float(std::clamp(data.GetFloat(weight), 0.001, 1.0));
}

// The compositing tag's switches as the two ray-kind masks.
void apply_compositing_tag(ShadedVolume& V, const BaseContainer* t) {
    uint32_t mask = V.visibility_mask;
    if (!t->GetBool(COMP_SEEN_BY_CAMERA, true)) mask |= 1;
    if (!t->GetBool(COMP_SEEN_BY_RAYS, true)) mask |= 120;
    if (!t->GetBool(COMP_SEEN_BY_GI, true)) mask |= 32;
    if (!t->GetBool(COMP_SEEN_BY_TRANSPARENCY, true)) mask |= 4;
    if (!t->GetBool(COMP_SEEN_BY_REFRACTION, true)) mask |= 16;
    if (!t->GetBool(COMP_SEEN_BY_REFLECTION, true)) mask |= 8;
    if (!t->GetBool(COMP_SEEN_BY_AO, true)) mask |= 64;
    V.alternate_visibility_mask = mask;
    if (!t->GetBool(COMP_SELF_SHADOWING, true)) V.alternate_visibility_mask |= 2;
    if (!t->GetBool(COMP_CAST_SHADOWS, true)) mask |= 2;
    V.visibility_mask = mask;
    if (t->GetBool(COMP_MATTE, false)) {
        V.matte = true;
        const Vector c = t->GetVector(COMP_MATTE_COLOR);
        V.matte_colour = Vec3f{float(c.x), float(c.y), float(c.z)};
    }
}

void choose_illumination(C4DShadedVolume& V, const BaseContainer& data, VideoPostStruct* call) {
    if (!V.smoke_enabled || !call) {
        V.smoke.illumination.reset();
        return;
    }
    if (V.smoke.illumination) return;
    int32_t mode;
    switch (data.GetInt32(OVOLUME_ILLUMINATION, 0)) {
        case ILLUMINATION_TRILINEAR: mode = 1; break;
        case ILLUMINATION_CUBIC: mode = 2; break;
        case ILLUMINATION_DIRECT: mode = 3; break;
        default: V.smoke.illumination.reset(); return;
    }
    if (V.matte) return;
    const double grid = std::max(data.GetFloat(OVOLUME_ILLUMINATION_RESOLUTION, 1.0), 0.001);
    if (mode != 3 && data.GetBool(OVOLUME_MULTIPLE_SCATTERING)) {
        const Int32 directions = data.GetInt32(OVOLUME_MS_COUNT_B);
        if (directions > kMaxScatterDirections)
            throw RenderSettingException("the multiple scattering's directions per axis (parameter " +
                                             std::to_string(OVOLUME_MS_COUNT_B) + ") of " +
                                             std::to_string(directions) + " are more than its sweeps hold (" +
                                             std::to_string(kMaxScatterDirections) + "): set fewer",
                                         __FILE__, __LINE__);
        auto ms = std::make_shared<MultipleScattering>(
            mode, grid, data.GetFloat(OVOLUME_MS_VALUE_C), data.GetFloat(OVOLUME_MS_VALUE_A),
            data.GetFloat(OVOLUME_MS_VALUE_B), data.GetInt32(OVOLUME_MS_COUNT_A), 1, data.GetInt32(OVOLUME_MS_COUNT_B),
            0.01);
        // Its workers are numbered like render threads, for whose lighting
        // state the pass has room.
        const Int32 threads = call->vd ? call->vd->GetThreadCount() : 0;
        ms->threads = threads > 0 ? threads : 1;
        V.smoke.illumination = std::move(ms);
    } else {
        V.smoke.illumination = std::make_shared<SingleScattering>(
            mode, grid, std::clamp(data.GetFloat(OVOLUME_PHASE_ANISOTROPY), -0.9999, 0.9999));
    }
}

// The render setting's range covers several frames of a render to files.
bool render_frames_differ(VideoPostStruct* call) {
    if (!call || !call->render || !call->doc) return false;
    const BaseContainer& rd = call->render->GetRenderData();
    const Int32 fps = call->doc->GetFps();
    return rd.GetTime(RDATA_FRAMEFROM).GetFrame(fps) != rd.GetTime(RDATA_FRAMETO).GetFrame(fps) &&
           (call->flags & RENDERFLAGS_EXTERNAL) != 0;
}

bool asked_to_stop(VideoPostStruct* call) { return call && call->thread && call->thread->TestBreak(); }

bool is_network_client() {
#if NBX_SDK_API >= 2023000
    return GeGetVersionType() == VERSIONTYPE_NET_CLIENT;
#else
    return GeGetVersionType() == VERSIONTYPE_COMMANDLINE_R15;
#endif
}

// Starts the volume's render-time simulation unless it runs; false when it
// could not start.
bool start_live_simulation(C4DShadedVolume& V) {
    if (V.simulation) return true;
    try {
        const RenderSimulationFactory& make = render_simulation_factory();
        if (!make) {
            log_message("Render-time simulation is not available; rendering the cache", 2);
            return true;
        }
        // A locked cache holds frames its owner keeps: a render must not
        // write a new run over them.
        std::shared_ptr<SimulationCache> cache;
        V.container->simulationCache(cache, false);
        if (cache && cache->is_locked()) {
            log_message("Cache Locked: rendering the cache instead of simulating", 2);
            return true;
        }
        V.simulation = make(*V.container);
        if (!V.simulation) return false;
        // The queue outlives the volume's use of it: the simulation holds it.
        std::shared_ptr<ProduceConsumerQueue<LiveFrame>> queue = V.live_frames;
        ShadedVolume* volume = &V;
        if (!V.simulation->start([volume](LiveFrameProducer& producer) { volume->push_live_frame(producer); })) {
            V.simulation.reset();
            return false;
        }
    } catch (const std::bad_alloc&) {
        log_message("bad allocation during simulation", 3);
    } catch (const Exception& e) {
        log_exception(e);
    } catch (...) {
        log_error("Unknown exception during simulation", failure_text("The simulation failed"));
    }
    return true;
}

// Takes live frames until one reaches frame F or the simulation has ended
// (the queue may still hold its last frames); false when the render was
// asked to stop. The wait looks again every little while whether the
// simulation still runs, so a run that ends early never leaves it waiting.
bool take_live_frames(C4DShadedVolume& V, VideoPostStruct* call, Int32 F) {
    if (call && call->vd) call->vd->StatusSetText(GeLoadString(10008));
    std::shared_ptr<LiveFrame> current;
    while (V.simulation->is_running() || V.live_frames->size() > 0) {
        if (current && current->time().frame >= F) break;
        current.reset();
        V.set_frame(nullptr);
        if (asked_to_stop(call)) return false;
        std::shared_ptr<LiveFrame> f = V.live_frames->pop_for(kLiveFramePoll);
        if (!f || !f->loaded()) continue;
        current = f;
        V.set_frame(f);
    }
    // A run that ended before frame F leaves the cache to answer for it.
    if (current && current->time().frame < F) {
        current.reset();
        V.set_frame(nullptr);
    }
    if (current) log_message("Renderer acquired frame " + std::to_string(current->time().frame), 0);
    return true;
}

// Says that the container has no frame F to render, with what is wrong
// with the frame's file when there is one that cannot be read whole, or
// the file looked for when there is none.
void log_frame_not_loaded(Int32 F, const boost::filesystem::path& cache_dir, const std::string& name,
                          const SimulationCacheFrame* frame) {
    const std::string line =
        "Failed to load frame " + std::to_string(F) + " from cache " + cache_dir.string() + " for object " + name;
    if (frame && frame->log_read_failure(line)) return;
    if (frame && frame->read_fault() == SimulationCacheFrame::ReadFault::no_file)
        log_message(line + ": " + frame->read_failure(), 3);
    else
        log_message(line, 3);
}

// The cache frame the volume holds when its file turned out not to be
// readable whole (a payload that does not decode is met only when read).
const SimulationCacheFrame* failed_cache_frame(const C4DShadedVolume& V) {
    const std::shared_ptr<CacheFrameGuard> guard = V.frame_handle.get<CacheFrameGuard>();
    if (!guard || !guard->frame()) return nullptr;
    return guard->frame()->file_unreadable() ? guard->frame().get() : nullptr;
}

// "1e+30": a setting's value in a message.
std::string value_text(double v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << v;
    return s.str();
}

// The name a user knows a blur setting by.
std::string blur_name(Int32 id) {
    switch (id) {
        case OVOLUME_SMOKE_BLUR: return "smoke blur";
        case OVOLUME_SMOKE_COLOR_BLUR: return "smoke colour blur";
        case OVOLUME_FIRE_BLUR: return "fire blur";
        case OVOLUME_FIRE_COLOR_BLUR: return "fire colour blur";
        default: return "blur";
    }
}

// Blurs a sampler's channel by the blur setting `id` (centimetres) at the
// frame's voxel size (metres). A blur wider than a blur reaches stops the
// render (RenderSettingException).
void blur_by_setting(FieldSampler& sampler, const BaseContainer& data, Int32 id, double voxel) {
    // A channel the model does not use is not blurred, however wide.
    if (!sampler.cpu_field()) return;
    const double centimetres = data.GetFloat(id);
    const double cells = centimetres * 0.01 / voxel;
    if (cells > kMaxBoxBlurRadius && std::isfinite(cells))
        throw RenderSettingException("the " + blur_name(id) + " (parameter " + std::to_string(id) + ") of " +
                                         value_text(centimetres) + " cm is " + value_text(cells) +
                                         " cells at the frame's voxel size of " + value_text(voxel * 100.0) +
                                         " cm, wider than a blur reaches (" +
                                         std::to_string(int64_t(kMaxBoxBlurRadius)) + " cells): set a smaller " +
                                         blur_name(id),
                                     __FILE__, __LINE__);
    blur_channel(sampler, centimetres * 0.01, voxel);
}

// Binds a model's channels and curves; false when its channel is missing.
bool configure_model(ShaderBase& model, FieldSet& frame, const BaseContainer& data, int mode, Int32 channel,
                     Int32 blur, Int32 curve, Int32 extinction_channel, Int32 extinction_blur, Int32 extinction_curve,
                     Int32 density) {
    const double voxel = frame.voxel_size();
    if (!bind_shading_channel(model.primary, frame, channel, mode)) return false;
    blur_by_setting(model.primary, data, blur, voxel);
    read_curve(data, curve, model.primary_curve);
    model.density_scale = float(data.GetFloat(density, 1.0));
    bind_shading_channel(model.secondary, frame, data.GetInt32(extinction_channel, CHANNEL_CHOICE_NONE), mode);
    blur_by_setting(model.secondary, data, extinction_blur, voxel);
    read_curve(data, extinction_curve, model.secondary_curve);
    return true;
}

}  // namespace

C4DShadedVolume::~C4DShadedVolume() { stopLiveSimulation(); }

void C4DShadedVolume::stopLiveSimulation() {
    if (simulation && simulation->is_running()) {
        simulation->request_stop();
        // A producer that shares its fields with the frame it queued waits
        // until the renderer drops it: drop ours, then keep taking frames
        // until the thread has ended, so no frame queued late blocks it.
        set_frame(nullptr);
        while (simulation->is_running()) live_frames->pop_for(kLiveFramePoll).reset();
        simulation->end_and_wait();
        while (live_frames->size() > 0) live_frames->pop_for(kLiveFramePoll).reset();
    }
    simulation.reset();
}

bool bind_shading_channel(FieldSampler& sampler, FieldSet& frame, Int32 choice, int mode) {
    if (choice == CHANNEL_CHOICE_RAMP_X || choice == CHANNEL_CHOICE_RAMP_Y || choice == CHANNEL_CHOICE_RAMP_Z) {
        auto ramp = std::make_shared<FieldT<float>>(frame.bbox().extent());
        ramp->fill_coordinate_ramp(choice - CHANNEL_CHOICE_RAMP_X, VectorT<float, 3>{0.0f, 0.0f, 0.0f});
        return sampler.bind(MField(std::move(ramp)), mode);
    }
    const std::string& name = channel_name_for_id(choice);
    return sampler.bind(name.empty() ? MField() : frame.get_field(name), mode);
}

namespace {

// The shading of the volume's frame (held as current_frame) from the
// container's settings.
bool configure_volume(C4DShadedVolume& V, VideoPostStruct* call, const BaseContainer& data,
                      const ContainerState* state, BaseObject* op, const BaseTime& a, const BaseTime& b,
                      const BaseTime& now, float fps, double shutter) {
    FieldSet& frame = *V.current_frame;
    const IntBox box = frame.bbox();
    const Int3 n = box.extent();
    if (std::min({n.x, n.y, n.z}) <= 2) return true;

    int mode = 1;
    switch (data.GetInt32(OVOLUME_RENDER_INTERPOLATION, RENDER_INTERPOLATION_DEFAULT)) {
        case INTERPOLATION_TRILINEAR: mode = 0; break;
        case INTERPOLATION_MONOTONE: mode = 2; break;
        default: break;
    }
    const double voxel = frame.voxel_size();
    BaseTime reference;
    container_reference_time(reference, a, b, data);

    V.smoke_enabled = configure_model(V.smoke, frame, data, mode, smoke_channel_choice(data), OVOLUME_SMOKE_BLUR,
                                      OVOLUME_SMOKE_CURVE, OVOLUME_SMOKE_COLOR_CHANNEL, OVOLUME_SMOKE_COLOR_BLUR,
                                      OVOLUME_SMOKE_COLOR_CURVE, OVOLUME_SMOKE_DENSITY);
    if (V.smoke_enabled) {
        if (state) C4DFluidContainer::smokeColorTable(V.smoke.colour_map, state->data, state->render);
        else V.container->getSmokeColorFunction(V.smoke.colour_map);
        V.smoke_time_offset = data.GetFloat(OVOLUME_SMOKE_TIME_OFFSET, 1.0);
        setup_noise(V.smoke_noise, data, OVOLUME_SMOKE_NOISE, OVOLUME_SMOKE_NOISE_SCALE_A, OVOLUME_SMOKE_NOISE_SCALE_B,
                    OVOLUME_SMOKE_NOISE_PERIOD, OVOLUME_SMOKE_NOISE_OCTAVE_RATIO, voxel, now, reference);
    }
    V.fire_enabled = configure_model(V.fire, frame, data, mode, fire_channel_choice(data), OVOLUME_FIRE_BLUR,
                                     OVOLUME_FIRE_CURVE, OVOLUME_FIRE_COLOR_CHANNEL, OVOLUME_FIRE_COLOR_BLUR,
                                     OVOLUME_FIRE_COLOR_CURVE, OVOLUME_FIRE_INTENSITY);
    if (V.fire_enabled) {
        if (state) C4DFluidContainer::fireColorTable(V.fire.colour_map, state->data, state->render);
        else V.container->getFireColorFunction(V.fire.colour_map);
        V.fire_time_offset = data.GetFloat(OVOLUME_FIRE_TIME_OFFSET, 1.0);
        setup_noise(V.fire_noise, data, OVOLUME_FIRE_NOISE, OVOLUME_FIRE_NOISE_SCALE_A, OVOLUME_FIRE_NOISE_SCALE_B,
                    OVOLUME_FIRE_NOISE_PERIOD, OVOLUME_FIRE_NOISE_OCTAVE_RATIO, voxel, now, reference);
        double x = std::max(data.GetFloat(OVOLUME_FIRE_SCALE, 1.0), 0.0);
        if (x == 0.0) x = kTiny;
        V.fire.occlusion_factor = float(1.0 / x);
    }

    if (V.smoke_enabled || V.fire_enabled) {
        V.active = true;
        V.fade_scale = 0.01;
        V.camera_step = std::clamp(data.GetFloat(OVOLUME_CAMERA_STEP, 0.2), 0.001, 1.0);
        V.shadow_step = std::clamp(data.GetFloat(OVOLUME_SHADOW_STEP, 0.2), 0.001, 1.0);

        // Cell p of the frame (0 at its first stored cell) lies at
        // G(s (p + m)) in the world.
        const Transform3d grid = state ? C4DFluidContainer::gridTransformAt(state->mg) : V.container->gridTransform();
        V.world_to_cell = transform_inverse(frame_cell_to_world(grid, voxel, box.min));

        const double unit_x = length(mat3_mul_vec(V.world_to_cell.m, Vec3d{1.0, 0.0, 0.0}));
        V.prepare(data.GetFloat(OVOLUME_VOXEL_SIZE) * unit_x, 0.01, fps, shutter, false);

        if (state) {
            if (state->hasCompositing) apply_compositing_tag(V, &state->compositing);
        } else if (const BaseTag* tag = op->GetTag(Tcompositing)) {
            apply_compositing_tag(V, tag->GetDataInstance());
        }
        if (data.GetBool(OVOLUME_FADE)) {
            if (const BiasedSplineData* s = get_biased_spline(data, OVOLUME_FADE_CURVE)) {
                if (!V.fade_curve) V.fade_curve = std::make_shared<RationalSpline>();
                *V.fade_curve = s->curve;
                V.fade_curve->update();
            }
        }
    }
    choose_illumination(V, data, call);
    return true;
}

}  // namespace

bool prepare_render_volumes(C4DShadedVolume& V, VideoPostStruct* call, const BaseTime& a, const BaseTime& b,
                            const BaseTime& now, float fps, double shutter) {
    V.smoke_enabled = false;
    V.fire_enabled = false;
    V.active = false;
    V.frame_missing = false;
    V.frame_unreadable = false;
    if (!V.container) return false;
    const ContainerState* state = V.state.get();
    BaseObject* op = state ? nullptr : V.container->object();
    if (!state && !op) return false;
    const BaseContainer& data = state ? state->data : *op->GetDataInstance();
    const std::string name = (state ? state->name : op->GetName()).Utf8();

    const Int32 F = container_frame_for_time(now, a, b, fps, data);
    V.render_device = -1;

    if (!is_render_mode() && render_frames_differ(call) && data.GetBool(OVOLUME_RENDER_SIMULATION)) {
        if (!start_live_simulation(V)) return false;
        if (asked_to_stop(call)) return false;
    }
    V.release_frame();

    if (V.simulation && !take_live_frames(V, call, F)) return false;

    std::shared_ptr<SimulationCache> cache;
    if (!V.current_frame) {
        if (state) cache = state->cache;
        else V.container->simulationCache(cache, false);
        if (!cache) {
            const boost::filesystem::path folder = state ? state->cacheFolder : V.container->storedCacheDir();
            log_message("No cache for object " + name + ": " +
                            (folder.empty() ? std::string("its cache list names no folder")
                                            : "there is no cache folder " + quoted_path(folder) +
                                                  " (simulate the scene first)"),
                        3);
            V.frame_missing = !V.simulation;
            return true;
        }
        if (is_network_client() && call) {
            NetRenderService* net = call->net;
            BaseThread* thread = call->thread;
            C4DCacheFileServer::NetworkFetch fetch;
            if (net)
                fetch = [net, thread](const Filename& file, const Filename& target) {
                    return net->FetchFile(file, target, thread);
                };
            cache->set_server(std::make_shared<C4DCacheFileServer>(call->doc, std::move(fetch)));
        } else {
            cache->set_server(nullptr);
        }
        seqcache::Handle handle = cache->sequence_cache().get(F);
        const std::shared_ptr<CacheFrameGuard> guard = handle.get<CacheFrameGuard>();
        if (!V.set_cached_frame(std::move(handle))) {
            const SimulationCacheFrame* frame = guard ? guard->frame().get() : nullptr;
            log_frame_not_loaded(F, cache->cache_dir(), name, frame);
            V.frame_missing = !V.simulation;
            V.frame_unreadable = V.frame_missing && frame && frame->file_unreadable();
            return true;
        }
    }

    try {
        return configure_volume(V, call, data, state, op, a, b, now, fps, shutter);
    } catch (const Exception&) {
        // A cache frame whose channels do not decode is a frame the
        // container does not have, like one whose file is cut short: said
        // once, with what is wrong with the file, and the render is told.
        const SimulationCacheFrame* failed = failed_cache_frame(V);
        if (!failed || !cache) throw;
        log_frame_not_loaded(F, cache->cache_dir(), name, failed);
        V.release_frame();
        V.smoke_enabled = false;
        V.fire_enabled = false;
        V.frame_missing = !V.simulation;
        V.frame_unreadable = V.frame_missing;
        return true;
    }
}

std::shared_ptr<const ContainerState> take_container_state(C4DFluidContainer& container, BaseDocument* doc) {
    BaseObject* op = container.object();
    if (!op) return nullptr;
    auto s = std::make_shared<ContainerState>();
    s->data = *op->GetDataInstance();
    s->mg = op->GetMg();
    s->name = op->GetName();
    if (const BaseTag* tag = op->GetTag(Tcompositing)) {
        s->hasCompositing = true;
        s->compositing = *tag->GetDataInstance();
    }
    s->render.Init(doc);
    container.simulationCache(s->cache, false);
    s->cacheFolder = container.storedCacheDir();
    return s;
}

bool prepare_library_volume(C4DShadedVolume& V, VideoPostStruct* call, BaseDocument* doc, double shutter) {
    V.smoke_enabled = false;
    V.fire_enabled = false;
    if (!doc || !V.container) return false;
    return prepare_render_volumes(V, call, doc->GetLoopMinTime(), doc->GetMinTime(), doc->GetTime(),
                                  float(doc->GetFps()), shutter);
}

bool compute_volume_illumination(C4DShadedVolume& V, VideoPostStruct* call, const VolumeRayMarcher& marcher) {
    if (!call) return false;
    if (!V.smoke_enabled || !V.smoke.illumination) return true;
    VolumeData* vd = call->vd;
    if (vd) vd->StatusSetSpin(true);
    C4DLighting lighting(call, marcher);
    auto progress = [vd](int32_t done, int32_t total, int32_t pass, int32_t passes) {
        if (!vd) return false;
        if (done == 0)
            vd->StatusSetText(String("Multiple Scattering Pass " + std::to_string(pass) + "/" + std::to_string(passes)));
        else if (done > 0)
            vd->StatusSetSpin(false);
        vd->StatusSetBar(total > 0 ? double(done) / double(total) : 0.0);
        return bool(vd->TestBreak());
    };
    return V.smoke.illumination->compute(lighting, V, progress);
}

}  // namespace nbx
