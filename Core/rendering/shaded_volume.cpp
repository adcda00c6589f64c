/*
 * Turns a simulated frame into a volume that rays can be clipped against and sampled. Once a frame
 * is set, prepare derives from it the scales, the optional velocity and vorticity, and a distance
 * field; intersect then moves rays into cell space and trims them to the content. sample and
 * sample_extinction take positions in that cell space and look fire and smoke up at points warped
 * by motion and noise. A simulation running alongside the render hands its frames over through
 * push_live_frame, and release_frame drops the frame with the fields derived from it.
 */
#include "Core/rendering/shaded_volume.h"

#include <algorithm>
#include <cmath>

#include <cuda_runtime.h>

#include "Core/io/cache_frame_guard.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/rendering/volume_fields.h"
#include "Core/rendering/volume_illumination.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/util/common/constants.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/system/system_util.h"

namespace nbx {

namespace {

// Margin the distance field keeps around the content, in cells.
constexpr float kDistanceMargin = 3.5f;

// The trilinear stencil reads the upper neighbour on every axis, so a field
// needs two cells on each axis to be sampled at all.
bool samplable(const FieldT<float>* f) {
    return f && f->nx() >= 2 && f->ny() >= 2 && f->nz() >= 2;
}

// The CPU field of a channel (moved there first), or none when the channel
// is absent or too thin to sample.
std::shared_ptr<FieldT<float>> channel_cpu(FieldSet& frame, const std::string& name) {
    MField m = frame.get_field(name);
    if (!m.valid()) return {};
    std::shared_ptr<FieldT<float>> p = m.cpu_ptr();
    return samplable(p.get()) ? p : nullptr;
}

// A sampler bound to a channel too thin to sample is unbound.
void drop_unsamplable(FieldSampler& s) {
    if (s.cpu_field() && !samplable(s.cpu_field())) s.bind(MField(), s.mode());
}

// The field goes into a local first, so bind is given a handle of its own rather than the one it
// replaces.
void reset_sampler_mode(FieldSampler& s) {
    MField f = s.field();
    s.bind(f, FieldSampler::TRILINEAR);
}

float vmax(const Vec3f& c) { return std::max(c[0], std::max(c[1], c[2])); }

// Whether face-centred components fit a grid of n cells: u one sample longer
// along x, v along y, w along z. A frame whose velocity does not fit its
// cells (a damaged file) has no motion and no noise scaling.
bool fits_cells(const FieldT<float>& u, const FieldT<float>& v, const FieldT<float>& w, Int3 n) {
    return u.dims() == Int3{n.x + 1, n.y, n.z} && v.dims() == Int3{n.x, n.y + 1, n.z} &&
           w.dims() == Int3{n.x, n.y, n.z + 1};
}

}  // namespace

// ---- texture coordinates ---------------------------------------------------------

void TextureCoordinateFields::bind(FieldSet& frame) {
    max_eigen_value = channel_cpu(frame, ChannelNames::texture_max_eigen_value);
    u = channel_cpu(frame, ChannelNames::texture_u);
    v = channel_cpu(frame, ChannelNames::texture_v);
    w = channel_cpu(frame, ChannelNames::texture_w);
    // max_eigen_value is optional and does not count here; displace_by_noise tests for it
    // separately.
    valid = u && v && w;
}

void TextureCoordinateFields::release() {
    u.reset();
    v.reset();
    w.reset();
    max_eigen_value.reset();
    valid = false;
}

// Call only while valid is set. The position is clamped once, by u's dimensions, so v and w must
// have the same ones.
Vec3f TextureCoordinateFields::sample(const Vec3d& p) const {
    const float x = sampling::clamp_coord(float(p[0]), u->nx());
    const float y = sampling::clamp_coord(float(p[1]), u->ny());
    const float z = sampling::clamp_coord(float(p[2]), u->nz());
    return {u->sample_linear(x, y, z), v->sample_linear(x, y, z), w->sample_linear(x, y, z)};
}

// ---- construction and preparation ------------------------------------------------

ShadedVolume::ShadedVolume() : live_frames(ProduceConsumerQueue<LiveFrame>::create(1)) {
    // At zero amplitude warp_position skips the noise and prepare computes no vorticity, so noise
    // stays off until a caller raises these.
    smoke_noise.amplitude = 0.0f;
    fire_noise.amplitude = 0.0f;
}

ShadedVolume::~ShadedVolume() = default;

// Must run after a frame is set and before rays are traced; without a frame it changes nothing.
// The order of steps matters: unusable samplers are unbound before the enabled flags are settled,
// flags and time shifts decide whether velocity is fetched, and velocity feeds both the vorticity
// and the shrinking of the distance field. With keep_fields the existing distance field and
// vorticity stay, and the former is only shrunk further.
void ShadedVolume::prepare(double extinction_factor, double unit_scale, double frames_per_second,
                           double shutter_frames, bool keep_fields) {
    if (!current_frame) return;
    FieldSet& f = *current_frame;

    const IntBox box = f.bbox();
    const Int3 dims = box.extent();
    // A maximum below the minimum marks the empty volume, which intersect rejects before any slab
    // test.
    if (box.empty()) {
        bounds_min = {0.0, 0.0, 0.0};
        bounds_max = {-1.0, -1.0, -1.0};
    } else {
        // Whole coordinates are cell centres, so the box ends at the last centre: 64 cells span 0
        // to 63.
        bounds_min = {0.0, 0.0, 0.0};
        bounds_max = {double(dims.x - 1), double(dims.y - 1), double(dims.z - 1)};
    }

    // The row's length is the number of cells per world unit, so 10 gives a cell_size of 0.1. One
    // row stands for all three axes, which presumes cubic cells. A zero row is replaced to keep
    // the division finite.
    double row = length(world_to_cell.m.a0);
    if (row == 0.0) row = DBL_EPSILON;
    cell_size = 1.0 / row;

    extinction_scale = extinction_factor * unit_scale;
    frame_duration = f.frame_duration();

    // A time divided by D and multiplied by a speed gives cells, the unit warp_position moves
    // points in. An offset of 12 frames at 24 per second with D = 0.1 gives a shift of 5, so a
    // speed of 2 moves the lookup 10 cells.
    const double D = unit_scale * cell_size;
    smoke_time_shift = smoke_time_offset / frames_per_second / D;
    fire_time_shift = fire_time_offset / frames_per_second / D;
    inverse_unit_cell = 1.0 / D;

    cell_to_world = transform_inverse(world_to_cell);

    for (FieldSampler* s : {&smoke.primary, &smoke.secondary, &fire.primary, &fire.secondary})
        drop_unsamplable(*s);
    // build_distance_field reads the primary sampler of an enabled shader without testing it, so a
    // shader whose primary was just unbound has to be off by then.
    smoke_enabled = smoke_enabled && smoke.primary_bound();
    fire_enabled = fire_enabled && fire.primary_bound();

    if (fire_enabled) {
        fire.build_tables();
        if (fire.density_scale > 0.0f) fire.occlusion_factor /= fire.density_scale;
    }
    if (smoke_enabled) smoke.build_tables();
    if (fade_curve) fade_curve->update();

    // These are the uses of velocity: time shifts, noise scaling and motion blur. When none
    // applies the components are reset, because warp_position takes their presence as the sign to
    // move points.
    const bool velocity_needed = (smoke_enabled && smoke_time_shift != 0.0) ||
                                 (fire_enabled && fire_time_shift != 0.0) ||
                                 (smoke_enabled && smoke_noise.amplitude > 0.0f) ||
                                 (fire_enabled && fire_noise.amplitude > 0.0f) ||
                                 shutter_frames > 0.0;
    if (velocity_needed) {
        velocity_x = channel_cpu(f, ChannelNames::velocity_u);
        velocity_y = channel_cpu(f, ChannelNames::velocity_v);
        velocity_z = channel_cpu(f, ChannelNames::velocity_w);
    } else {
        velocity_x.reset();
        velocity_y.reset();
        velocity_z.reset();
    }

    if (!keep_fields) {
        vorticity.reset();
        build_distance_field();
        // A new field has no shift taken off yet. shrink_distance_field subtracts relative to this
        // value, so it is zeroed between the two calls.
        applied_shift = 0.0;
        shrink_distance_field(shutter_frames);
        const bool noisy = (smoke_enabled && smoke_noise.amplitude > 0.0f) ||
                           (fire_enabled && fire_noise.amplitude > 0.0f);
        if (velocity_x && velocity_y && velocity_z && noisy &&
            fits_cells(*velocity_x, *velocity_y, *velocity_z, dims) && dims.x > 0) {
            // The noise displacement scales with the curl's length.
            PooledFieldGuardT<FieldT<float>> cx, cy, cz;
            for (PooledFieldGuardT<FieldT<float>>* c : {&cx, &cy, &cz}) {
                c->acquire();
                (*c)->resize(dims);
            }
            auto curl = std::make_shared<FieldT<float>>(dims);
            velocity_curl_cpu(*cx, *cy, *cz, *curl, D, *velocity_x, *velocity_y, *velocity_z);
            curl->set_border(0.0f, 0);
            // Limits how strongly fast-spinning regions amplify the noise: at 24 frames per second
            // a curl of 60 is cut to 24, while 10 stays.
            const float cap = float(frames_per_second);
            for_each_row(curl->dims(), [&](int j, int k) {
                float* r = curl->row(j, k);
                for (int i = 0; i < curl->nx(); ++i) r[i] = std::min(cap, r[i]);
            });
            vorticity = std::move(curl);
        }
    } else {
        shrink_distance_field(shutter_frames);
    }

    cell_box_min = box.empty() ? Int3{0, 0, 0} : box.min;

    if (std::max(smoke_noise.amplitude, fire_noise.amplitude) > 0.0f)
        texture_coordinates.bind(f);
}

// Stores in each cell the distance, in cells, to the nearest visible cell less the margin, so that
// rays can stride over empty space. The size comes from the smoke channel when smoke is enabled
// and fire is queried at the same indices, so the two must share a grid.
void ShadedVolume::build_distance_field() {
    if (!current_frame || !(smoke_enabled || fire_enabled) || !use_distance_field) return;
    const FieldT<float>* channel =
        smoke_enabled ? smoke.primary.cpu_field() : fire.primary.cpu_field();
    const Int3 n = channel->dims();

    auto field = std::make_shared<FieldT<float>>(n);
    FieldT<float>& d = *field;
    // Seeds: interior cells that an enabled shader shows. The border planes
    // are never seeds; they only receive distances.
    int64_t seeds = reduce_rows(
        n, int64_t{0},
        [&](int64_t& count, int j, int k) {
            float* r = d.row(j, k);
            const bool interior_row = j > 0 && k > 0 && j < n.y - 1 && k < n.z - 1;
            for (int i = 0; i < n.x; ++i) {
                bool seed = false;
                if (interior_row && i > 0 && i < n.x - 1)
                    seed = (smoke_enabled && smoke.is_visible(i, j, k)) ||
                           (fire_enabled && fire.is_visible(i, j, k));
                // Zero marks a seed and the unset value a distance still to be found. The
                // transform needs at least one seed to measure from, which is why they are
                // counted.
                r[i] = seed ? 0.0f : volume_fields::kUnsetDistance2;
                count += seed;
            }
        },
        [](int64_t a, int64_t b) { return a + b; });

    // The transform yields squared distances, hence the root. A cell 5 cells from the nearest seed
    // ends at 1.5 and a seed itself at -3.5, so negative values mean inside the margin.
    if (seeds > 0) {
        volume_fields::squared_distance_transform(d);
        for_each_row(n, [&](int j, int k) {
            float* r = d.row(j, k);
            for (int i = 0; i < n.x; ++i) r[i] = std::sqrt(r[i]) - kDistanceMargin;
        });
    } else {
        // With nothing visible, each cell gets a distance beyond the grid's diagonal, as 1.75
        // exceeds the square root of 3. For a largest side of 100 that is 171.5, which lets rays
        // leave in a few strides.
        const float far = 1.75f * float(std::max(n.x, std::max(n.y, n.z))) - kDistanceMargin;
        for_each_row(n, [&](int j, int k) { std::fill_n(d.row(j, k), n.x, far); });
    }
    // A grid too thin to sample gets no field: rays are then clipped to the
    // bounds only.
    distance_field = samplable(field.get()) ? std::move(field) : nullptr;
}

// Motion makes content appear away from the cells where it was measured, so the distances are cut
// by the farthest such displacement, in cells. Otherwise rays could stride past moved content.
// Needs the velocity and time shifts that prepare sets first.
void ShadedVolume::shrink_distance_field(double shutter_frames) {
    if (!distance_field || !velocity_x || !velocity_y || !velocity_z) return;
    const bool shifted =
        (smoke_enabled && smoke_time_shift != 0.0) || (fire_enabled && fire_time_shift != 0.0);
    if (!shifted && !(shutter_frames > 0.0)) return;
    // A velocity that does not fit the cells moves nothing.
    const double s = fits_cells(*velocity_x, *velocity_y, *velocity_z, distance_field->dims())
                         ? max_face_speed(*velocity_x, *velocity_y, *velocity_z)
                         : 0.0;
    FieldT<float>& d = *distance_field;
    auto subtract = [&](float amount) {
        for_each_row(d.dims(), [&](int j, int k) {
            float* r = d.row(j, k);
            for (int i = 0; i < d.nx(); ++i) r[i] -= amount;
        });
    };
    if (shifted) {
        // One field serves both shaders, so the shift of larger magnitude is used, which covers
        // the smaller one too.
        double c = smoke_enabled ? smoke_time_shift : 0.0;
        if (fire_enabled && std::fabs(fire_time_shift) > std::fabs(c)) c = fire_time_shift;
        // Only the step from the shift already applied is taken off, so a repeated call with the
        // same shift removes nothing here. Going from 3 to 5 removes 2 * s, and returning to 3
        // removes 2 * s again: distances end up too short rather than too long.
        subtract(float(std::fabs(c - applied_shift) * s));
        applied_shift = c;
    }
    // The path covered while the shutter is open: 0.5 frames of duration 0.04 at speed 10 with
    // inverse_unit_cell 10 takes off 2 cells.
    if (shutter_frames > 0.0)
        subtract(float(std::fabs(shutter_frames * frame_duration) * s * inverse_unit_cell));
}

// ---- rays ------------------------------------------------------------------------------

double ShadedVolume::distance_at(const Vec3d& p) const {
    // Takes cell coordinates and needs distance_field to be set, which advance_to_content checks
    // before calling.
    return distance_field->sample_linear(float(p[0]), float(p[1]), float(p[2]));
}

// Moves t_min forward to the margin around the first content by striding through the distance
// field. Distances are in cells while t keeps the ray's original units, hence the factors of
// cell_size. If no content is met, t_min ends at t_max and the ray is empty; without a field the
// ray is left alone.
void ShadedVolume::advance_to_content(VolumeRay& ray) const {
    if (!distance_field) return;
    const Vec3d& o = ray.origin;
    const Vec3d& dir = ray.direction;
    double t = ray.t_min;
    while (t < ray.t_max) {
        double dist = distance_at(o + dir * t);
        if (dist < 0.001) {
            // Inside the margin: back up to where the margin begins, so the
            // march does not start inside content.
            while (dist < 0.0 && t > ray.t_min) {
                // Backs up by the depth inside the margin, but by a quarter cell at least, so that
                // a distance of -0.01 still makes progress.
                const double back = t + std::min(dist, -0.25) * cell_size;
                if (!(back < t)) break;
                t = back;
                dist = distance_at(o + dir * t);
            }
            break;
        }
        // Strides half the known distance, but half a cell at least: a distance of 6 moves 3
        // cells, one of 0.4 moves 0.5. The margin absorbs the small overshoot of the minimum
        // stride.
        const double ahead = t + (dist * 0.5 > 0.5 ? dist * 0.5 : 0.5) * cell_size;
        // Where t is too large for a cell to change it, stop rather than spin.
        if (!(ahead > t)) break;
        t = ahead;
    }
    // Backing up can pass the old start and a stride can pass the end, so both limits are applied;
    // the start never moves backwards.
    ray.t_min = std::max(ray.t_min, std::min(t, ray.t_max));
}

// Trims the far end by walking a reversed ray from t_max. If the forward pass leaves 2 to 10, the
// reversed ray runs from 0 to 8; when it meets content at 3, t_max becomes 7 and the result is 5.
// Zero means there is nothing to march.
double ShadedVolume::clip_ray(VolumeRay& ray) const {
    advance_to_content(ray);
    if (!(ray.t_min < ray.t_max)) return 0.0;
    VolumeRay back;
    back.origin = ray.origin + ray.direction * ray.t_max;
    back.direction = -ray.direction;
    back.t_min = 0.0;
    back.t_max = ray.t_max - ray.t_min;
    advance_to_content(back);
    ray.t_max = std::max(ray.t_max - back.t_min, ray.t_min);
    return ray.t_max - ray.t_min;
}

// The direction is not normalized after the transform, so t means the same distance in cell space
// as before it. The ray is rewritten even when the result is false, so it must not be passed in
// again.
bool ShadedVolume::intersect(VolumeRay& ray) const {
    ray.origin = transform_point(world_to_cell, ray.origin);
    ray.direction = mat3_mul_vec(world_to_cell.m, ray.direction);
    for (int a = 0; a < 3; ++a)
        if (bounds_min[a] > bounds_max[a]) return false;
    for (int a = 0; a < 3; ++a) {
        const double o = ray.origin[a];
        const double d = ray.direction[a];
        // A ray parallel to a pair of planes has no crossing, and dividing by zero could give NaN;
        // it only has to start between them.
        if (d != 0.0) {
            double t1 = (bounds_min[a] - o) / d;
            double t2 = (bounds_max[a] - o) / d;
            if (t1 > t2) std::swap(t1, t2);
            ray.t_min = std::max(ray.t_min, t1);
            ray.t_max = std::min(ray.t_max, t2);
            if (ray.t_min > ray.t_max) return false;
        } else if (o < bounds_min[a] || o > bounds_max[a]) {
            return false;
        }
    }
    // Written as a negated comparison so that a NaN limit is rejected along with a range of zero
    // length.
    if (!(ray.t_max > ray.t_min)) return false;
    return clip_ray(ray) > 0.0;
}

// ---- sampling ----------------------------------------------------------------------------

Vec3d ShadedVolume::displace_by_noise(const Vec3d& p, const WaveletNoise& noise) const {
    Vec3f q;
    if (texture_coordinates.valid) {
        q = texture_coordinates.sample(p);
        // Where this channel samples at 2 or more, the noise is left out and the point stays put.
        if (texture_coordinates.max_eigen_value &&
            texture_coordinates.max_eigen_value->sample_linear(float(p[0]), float(p[1]),
                                                               float(p[2])) >= 2.0f)
            return p;
    } else {
        // Adding the box's origin ties the noise to the grid rather than to the frame's bounding
        // box. Local cell 2 in a box starting at 5 gives 7; should the box start at 4 in the next
        // frame, the same cell is local 3 and still gives 7.
        q = Vec3f{float(p[0] + cell_box_min.x), float(p[1] + cell_box_min.y),
                  float(p[2] + cell_box_min.z)};
    }
    // Three decorrelated copies of the noise form a vector potential whose
    // curl is a divergence-free displacement.
    const Vec3f o{123.456f, 234.567f, 345.678f};
    const Vec3f g1 = fractal_gradient(noise, q);
    const Vec3f g2 = fractal_gradient(noise, q + o);
    const Vec3f g3 = fractal_gradient(noise, q + o * 2.0f);
    Vec3f disp{g3[1] - g2[2], g1[2] - g3[0], g2[0] - g1[1]};
    // Calm regions are hardly displaced; without a vorticity field the displacement is used
    // unscaled.
    if (vorticity) disp *= vorticity->sample_linear(float(p[0]), float(p[1]), float(p[2]));
    return {p[0] + disp[0], p[1] + disp[1], p[2] + disp[2]};
}

// Returns where to look the fields up for a given point. Content now at the point came from
// upstream, so the velocity is followed backwards: a component of 2 with a time_shift of 1.5 looks
// 3 cells towards smaller x. Noise comes second and is evaluated at the shifted point.
Vec3d ShadedVolume::warp_position(const Vec3d& point, double time_shift,
                                  const WaveletNoise& noise) const {
    Vec3d p = point;
    if (std::fabs(time_shift) > 0.0 && velocity_x && velocity_y && velocity_z) {
        const float x = float(p[0]), y = float(p[1]), z = float(p[2]);
        // Each component lives on the faces of its own axis, half a cell
        // below the cell centre in its own index.
        const double u = velocity_x->sample_linear_or(x + 0.5f, y, z, 0.0f);
        const double v = velocity_y->sample_linear_or(x, y + 0.5f, z, 0.0f);
        const double w = velocity_z->sample_linear_or(x, y, z + 0.5f, 0.0f);
        p = p - Vec3d{u, v, w} * time_shift;
    }
    if (std::fabs(noise.amplitude) > 0.0f) p = displace_by_noise(p, noise);
    return p;
}

// Fire is shaded first because its extinction decides how much smoke remains visible. S must carry
// the sampler pair of each enabled shader, as both are dereferenced unchecked.
void ShadedVolume::sample(VolumeRaySample& S, const Vec3d& point, Vec3f& colour,
                          Vec3f& extinction) const {
    const double motion = frame_duration * S.time * inverse_unit_cell;
    Vec3f c{0.0f, 0.0f, 0.0f};
    float e_fire = 0.0f;
    float b = 1.0f;
    if (fire_enabled) {
        const Vec3d q = warp_position(point, motion + fire_time_shift, fire_noise);
        fire.shade(*S.current_fire_pair, q, c, e_fire);
        // Fire hides smoke in the same place: an extinction of 2 with an occlusion_factor of 0.3
        // leaves 0.4 of the smoke. At 0 the smoke is skipped altogether.
        b = std::clamp(1.0f - e_fire * fire.occlusion_factor, 0.0f, 1.0f);
    }
    float e = e_fire;
    if (smoke_enabled && b > 0.0f) {
        const Vec3d q = warp_position(point, motion + smoke_time_shift, smoke_noise);
        Vec3f cs;
        float es;
        smoke.shade(*S.current_smoke_pair, q, cs, es);
        cs *= b;
        // Light is looked up at the unwarped point, where the smoke appears, and only if there is
        // colour for it to scale.
        if (smoke.illumination && vmax(cs) > 0.0f) {
            const Vec3f light = smoke.illumination->lookup(S.lighting, S.ray(), point);
            cs = {cs[0] * light[0], cs[1] * light[1], cs[2] * light[2]};
        }
        c += cs;
        // The denser of the two wins rather than their sum: fire at 2 and smoke at 3, reduced by
        // 0.4 to 1.2, give 2.
        e = std::max(e_fire, es * b);
    }
    if (fade_curve) {
        const float f = fade_curve->evaluate(float(fade_scale * S.t));
        c *= f;
        e *= f;
    }
    colour = c;
    extinction = {e, e, e};
}

// Yields the extinction of sample before the fade curve, without computing colour or light. The
// warping, occlusion and maximum must stay in step with sample, or the two would disagree about
// where the volume is dense.
Vec3f ShadedVolume::sample_extinction(VolumeRaySample& S, const Vec3d& point) const {
    const double motion = frame_duration * S.time * inverse_unit_cell;
    float e = 0.0f;
    float b = 1.0f;
    if (fire_enabled) {
        e = fire.extinction(*S.current_fire_pair,
                            warp_position(point, motion + fire_time_shift, fire_noise));
        b = std::clamp(1.0f - e * fire.occlusion_factor, 0.0f, 1.0f);
    }
    if (smoke_enabled && b > 0.0f) {
        const float es = smoke.extinction(
            *S.current_smoke_pair, warp_position(point, motion + smoke_time_shift, smoke_noise));
        e = std::max(e, es * b);
    }
    return {e, e, e};
}

// ---- live frames and release -------------------------------------------------------------

void ShadedVolume::push_live_frame(LiveFrameProducer& producer) {
    const int sim_device = thread_device(current_thread_id());
    std::unique_ptr<LiveFrame> made = producer.make_live_frame();
    live_frames->acquire_slot();
    std::shared_ptr<LiveFrame> handle = live_frames->producer_handle(std::move(made));

    const int32_t wanted = render_device.load(std::memory_order_relaxed);
    // When both run on one device the frame can share the simulation's storage; otherwise the
    // store is done with the render device current. A negative wanted leaves the device unchanged.
    const bool share = sim_device == wanted;
    producer.set_live_frame_storage(*handle, wanted >= 0, share);
    bool switched = false;
    if (!share && wanted >= 0) {
        if (cudaError_t e = cudaSetDevice(wanted)) check_cuda_error(e, __FILE__, __LINE__, false);
        switched = true;
    }
    // The simulation's own device comes back whatever the store does.
    struct RestoreDevice {
        // The destructor covers an exception from the store and ignores the result of the call. On
        // the normal path the guard is disarmed below and the device is set back with its error
        // checked.
        bool on;
        int device;
        ~RestoreDevice() {
            if (on) cudaSetDevice(device);
        }
    } restore{switched && sim_device >= 0, sim_device};
    producer.store_live_frame(handle);
    if (restore.on) {
        restore.on = false;
        if (cudaError_t e = cudaSetDevice(sim_device)) check_cuda_error(e, __FILE__, __LINE__, false);
    }
    // The last handle going queues the frame for the renderer.
    handle.reset();
    // A shared frame still uses the simulation's storage, so the simulation must not resume until
    // the renderer drops it. The handle has to be gone first: while it is held, the frame is not
    // queued and its only slot cannot come back.
    if (share) live_frames->wait_for_consumer();
}

void ShadedVolume::push_live_frame(SimulationPipelineManager& manager) {
    PipelineLiveFrameProducer producer(manager);
    push_live_frame(producer);
}

// current_frame is a plain pointer into what frame_handle owns, so the handle must outlive its
// use. A handle without a loaded frame is dropped and current_frame stays null, which makes
// prepare return at once.
bool ShadedVolume::set_cached_frame(FrameHandle handle) {
    frame.reset();
    current_frame = nullptr;
    frame_handle = std::move(handle);
    CacheFrameGuard* guard = frame_handle.get<CacheFrameGuard>().get();
    if (!guard || !guard->is_loaded()) {
        frame_handle.reset();
        return false;
    }
    current_frame = guard;
    return true;
}

// With zero offsets and amplitudes, prepare fetches velocity only if a shutter is given, and
// lookups use plain trilinear interpolation. Call it before prepare, which derives the time shifts
// from the offsets.
void ShadedVolume::reset_for_preview() {
    camera_step = 0.5;
    shadow_step = 0.5;
    smoke_time_offset = 0.0;
    fire_time_offset = 0.0;
    smoke_noise.amplitude = 0.0f;
    fire_noise.amplitude = 0.0f;
    for (FieldSampler* s : {&smoke.primary, &smoke.secondary, &fire.primary, &fire.secondary})
        reset_sampler_mode(*s);
}

// Clears the owners and the plain current_frame pointer together, so nothing points at a released
// frame. A new frame has to be set and prepared before sampling again.
void ShadedVolume::release_frame() {
    velocity_x.reset();
    velocity_y.reset();
    velocity_z.reset();
    distance_field.reset();
    vorticity.reset();
    texture_coordinates.release();
    frame_handle.reset();
    frame.reset();
    active = false;
    current_frame = nullptr;
}

}  // namespace nbx
