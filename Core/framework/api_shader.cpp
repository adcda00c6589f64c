#include "Core/framework/api_shader.h"

#include <algorithm>
#include <cfloat>

#include "Core/framework/api_channel_container.h"
#include "Core/math/rational_spline.h"
#include "Core/util/common/exception.h"

namespace nbx {

namespace {

// What a zero in a divisor of the record stands for.
constexpr double kTiny = 2.220446049250313e-16;

// The record's settings of one shading model.
struct ModelParameters {
    const nbl::api::String* channel;
    float blur;
    const nbl::api::String* curve;
    const nbl::api::String* extinction_channel;
    float extinction_blur;
    const nbl::api::String* extinction_curve;
    float density;
    const nbl::api::String* colors;
    double time_offset;
    double noise_amplitude;
    double noise_min_scale;
    double noise_max_scale;
    double noise_octave_weight;
    double noise_period;
};

ModelParameters smoke_parameters(const nbl::api::ShaderParameters& p) {
    return {p.smoke_channel,
            p.smoke_blur,
            p.smoke_curve,
            p.smoke_extinction_channel,
            p.smoke_extinction_blur,
            p.smoke_extinction_curve,
            p.smoke_density,
            p.smoke_colors,
            p.smoke_time_offset,
            p.smoke_noise_amplitude,
            p.smoke_noise_min_scale,
            p.smoke_noise_max_scale,
            p.smoke_noise_octave_weight,
            p.smoke_noise_period};
}

ModelParameters fire_parameters(const nbl::api::ShaderParameters& p) {
    return {p.fire_channel,
            p.fire_blur,
            p.fire_curve,
            p.fire_extinction_channel,
            p.fire_extinction_blur,
            p.fire_extinction_curve,
            p.fire_density,
            p.fire_colors,
            p.fire_time_offset,
            p.fire_noise_amplitude,
            p.fire_noise_min_scale,
            p.fire_noise_max_scale,
            p.fire_noise_octave_weight,
            p.fire_noise_period};
}

// A curve text that parses replaces the curve; one that does not is logged
// by the parser and leaves the curve as it was.
void read_curve(const nbl::api::String* text, RationalSpline& curve) {
    const std::optional<std::string> s = api_text(text);
    if (!s) return;
    if (std::shared_ptr<RationalSpline> parsed = RationalSpline::from_string(*s)) {
        curve = *parsed;
        curve.update();
    }
}

// Configures one model from the record; false, with the model untouched,
// when its channel is not given or the frame does not hold it.
bool configure_model(ShaderBase& model, WaveletNoise& noise, double& time_offset, FieldSet& frame,
                     const ModelParameters& m, int mode, double voxel, double noise_time) {
    const std::optional<std::string> channel = api_text(m.channel);
    if (!channel || !model.primary.bind(frame.get_field(*channel), mode)) return false;
    blur_channel(model.primary, m.blur, voxel);
    read_curve(m.curve, model.primary_curve);
    if (const std::optional<std::string> colors = api_text(m.colors))
        model.colour_map = DiscreteFunction1D<Vec3f>::from_string(*colors);
    model.density_scale = m.density;
    if (const std::optional<std::string> name = api_text(m.extinction_channel))
        model.secondary.bind(frame.get_field(*name), mode);
    blur_channel(model.secondary, m.extinction_blur, voxel);
    read_curve(m.extinction_curve, model.secondary_curve);
    time_offset = m.time_offset;
    // Building a noise tile takes most of a second; a model without noise
    // never reads one.
    if (m.noise_amplitude > 0.0)
        setup_noise_octaves(noise, m.noise_amplitude, m.noise_min_scale, m.noise_max_scale, voxel,
                            m.noise_period, 0.0, noise_time);
    else
        noise.amplitude = 0.0f;
    noise.gain = static_cast<float>(std::clamp(m.noise_octave_weight, 0.001, 1.0));
    return true;
}

}  // namespace

// Strings are the caller's objects, which need not be C++ objects at all:
// only their table's layout is promised, not the type information that the
// undefined-behaviour checker's vptr test looks for.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
std::optional<std::string>
api_text(const nbl::api::String* s) {
    if (!s) return std::nullopt;
    const char* data = s->data();
    return data ? std::string(data, static_cast<size_t>(s->size())) : std::string();
}

Shader::Shader(nbl::api::ChannelContainer& container, const nbl::api::ShaderParameters& p) {
    auto* ours = dynamic_cast<ChannelContainer*>(&container);
    if (!ours || !ours->guard().is_loaded())
        throw Exception("Invalid container", __FILE__, __LINE__, "Exception");
    FieldSet& frame = ours->guard();

    const IntBox box = frame.bbox();
    const Int3 n = box.extent();
    if (box.empty() || n.x < 3 || n.y < 3 || n.z < 3)
        throw Exception("Empty voxel grid", __FILE__, __LINE__, "Exception");
    const double voxel = frame.voxel_size();

    use_distance_field = p.clip_rays;
    const int mode = (p.interpolation == 1 || p.interpolation == 2) ? p.interpolation : 0;

    smoke_enabled = configure_model(smoke, smoke_noise, smoke_time_offset, frame,
                                    smoke_parameters(p), mode, voxel, p.noise_time);
    fire_enabled = configure_model(fire, fire_noise, fire_time_offset, frame, fire_parameters(p),
                                   mode, voxel, p.noise_time);
    if (fire_enabled)
        fire.occlusion_factor =
            static_cast<float>(1.0 / (p.fire_smoke_limit > 0.0f ? p.fire_smoke_limit : kTiny));
    if (!smoke_enabled && !fire_enabled) return;

    active = true;
    fade_scale = 0.01;
    camera_step = std::clamp(p.step, 0.001, 1.0);
    shadow_step = std::clamp(p.shadow_step, 0.001, 1.0);
    time = p.time;
    const double s = 0.01 / voxel;
    world_to_cell = {Matrix3d{{s, 0, 0}, {0, s, 0}, {0, 0, s}},
                     {-0.01 * box.min.x, -0.01 * box.min.y, -0.01 * box.min.z}};
    // Without a frame rate a time offset says nothing about how far the
    // smoke moved: the offsets then do not move the lookups.
    if (!(p.fps > 0.0)) {
        smoke_time_offset = 0.0;
        fire_time_offset = 0.0;
    }
    current_frame = &frame;
    prepare(1.0 / (p.scale != 0.0 ? p.scale : kTiny), 0.01, p.fps, 0.0, false);
    // Everything sampled is held by now; the container may go first.
    current_frame = nullptr;
}

Shader::~Shader() = default;

void Shader::fire_at(const Vec3d& p, Vec3f& colour, float& extinction) const {
    fire.shade_point(warp_position(p, motion() + fire_time_shift, fire_noise), colour, extinction);
}

void Shader::smoke_at(const Vec3d& p, Vec3f& colour, float& extinction) const {
    smoke.shade_point(warp_position(p, motion() + smoke_time_shift, smoke_noise), colour,
                      extinction);
}

void Shader::sample(float x, float y, float z, nbl::api::ShadeSample* out) const {
    const Vec3d p{x, y, z};
    Vec3f colour{0.0f, 0.0f, 0.0f};
    float fire_extinction = 0.0f;
    float w = 1.0f;
    if (fire_enabled) {
        fire_at(p, colour, fire_extinction);
        w = std::clamp(1.0f - fire_extinction * fire.occlusion_factor, 0.0f, 1.0f);
    }
    float extinction = fire_extinction;
    if (smoke_enabled && w > 0.0f) {
        Vec3f c;
        float e;
        smoke_at(p, c, e);
        colour += c * w;
        extinction = std::max(fire_extinction, e * w);
    }
    if (out) *out = {colour[0], colour[1], colour[2], extinction};
}

void Shader::sample_fire(float x, float y, float z, nbl::api::ShadeSample* out) const {
    Vec3f colour{0.0f, 0.0f, 0.0f};
    float extinction = 0.0f;
    if (fire_enabled) fire_at({x, y, z}, colour, extinction);
    if (out) *out = {colour[0], colour[1], colour[2], extinction};
}

void Shader::sample_smoke(float x, float y, float z, nbl::api::ShadeSample* out) const {
    Vec3f colour{0.0f, 0.0f, 0.0f};
    float extinction = 0.0f;
    if (smoke_enabled) smoke_at({x, y, z}, colour, extinction);
    if (out) *out = {colour[0], colour[1], colour[2], std::max(extinction, 0.0f)};
}

double Shader::clip_ray(double ox, double oy, double oz, double dx, double dy, double dz,
                        double* t_near, double* t_far) const {
    if (!t_near || !t_far) return 0.0;
    VolumeRay ray;
    ray.origin = {ox, oy, oz};
    ray.direction = {dx, dy, dz};
    ray.t_min = *t_near;
    ray.t_max = *t_far;
    ShadedVolume::clip_ray(ray);
    *t_near = ray.t_min;
    *t_far = ray.t_max;
    return ray.t_min;
}

}  // namespace nbx
