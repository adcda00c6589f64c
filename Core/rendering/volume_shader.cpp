/*
 * Turns channel values into the colour and extinction of smoke and fire. build_tables runs once
 * the samplers, curves and colour map are set; shade and extinction then divide the change of an
 * integral by the change of the channel value between a pair's two slots. They write only the
 * current slot and leave the swap to the caller, so all state of a ray stays in its pair.
 * shade_point and is_visible evaluate the curves directly, without the integral tables.
 */
#include "Core/rendering/volume_shader.h"

#include <cmath>

#include "Core/math/mfield.h"
#include "Core/rendering/volume_illumination.h"

namespace nbx {

namespace {

constexpr float kTableTolerance = 0.001f;
constexpr int32_t kTableResolution = 1024;
// Steps whose channel values differ by less take the curves' own values, so
// the pre-integrated quotient never divides by (nearly) zero.
constexpr float kDirectThreshold = 1e-4f;

Vec3f to_float(const Vec3d& p) { return {float(p[0]), float(p[1]), float(p[2])}; }

// The stored value of a cell; 0 outside the field or without one.
float raw_value(const FieldSampler& s, int i, int j, int k) {
    const FieldT<float>* f = s.cpu_field();
    // Both samplers are asked for the same cell, so an index valid in one channel may lie outside
    // the other.
    if (!f || i < 0 || j < 0 || k < 0 || i >= f->nx() || j >= f->ny() || k >= f->nz())
        return 0.0f;
    return (*f)(i, j, k);
}

}  // namespace

ShaderBase::~ShaderBase() = default;
SmokeShader::~SmokeShader() = default;
FireShader::~FireShader() = default;

void ShaderBase::build_tables() {
    primary_curve.update();
    secondary_curve.update();
    // The choice of curve is baked into the table, so binding or unbinding the secondary channel
    // afterwards requires another build; shade and extinction test the binding anew.
    const RationalSpline& opacity_curve = secondary_bound() ? secondary_curve : primary_curve;
    opacity_curve.tabulate(nullptr, kTableTolerance, opacity_integral, kTableResolution);
    primary_curve.integrate_colour(&colour_map, kTableTolerance, colour_integral,
                                   kTableResolution);
}

void ShaderBase::shade(SampleStatePair& P, const Vec3d& point, Vec3f& colour,
                       float& extinction) const {
    const Vec3f x = to_float(point);
    const float a = shading_value(primary.sample(x));
    const bool lit_by_secondary = secondary_bound();
    const float c = lit_by_secondary ? shading_value(secondary.sample(x)) : a;
    // On a reset pair the values and integrals here are 0, so the first quotient is simply k / a
    // and e / c.
    const SampleState& prev = P.previous();
    const float b = prev.primary;
    const float d = prev.secondary;
    const float e = opacity_integral.evaluate(c);
    const Vec3f k = colour_integral.evaluate(a);
    SampleState& cur = P.current();
    cur.primary = a;
    cur.secondary = c;
    cur.opacity_integral = e;
    cur.colour_integral = k;

    // One nearly constant channel sends both results to the direct lookup. The sample is already
    // recorded, so the next step still starts from this point.
    if (std::fabs(a - b) < kDirectThreshold || std::fabs(c - d) < kDirectThreshold) {
        shade_values(a, c, colour, extinction);
        return;
    }
    colour = (k - prev.colour_integral) * (1.0f / (a - b));
    // If c goes from 0.2 to 0.5 and the integral from 0.01 to 0.07, the mean is 0.06 / 0.3 = 0.2,
    // before scaling.
    extinction = (e - prev.opacity_integral) / (c - d) * density_scale;
}

void ShaderBase::shade_values(float a, float c, Vec3f& colour, float& extinction) const {
    const float h = primary_curve.evaluate(a);
    const float opacity = secondary_bound() ? secondary_curve.evaluate(c) : h;
    extinction = opacity * density_scale;
    // The map is indexed by the curve's result, not by the channel value, and density_scale leaves
    // the colour alone.
    colour = colour_map.evaluate(h);
}

void ShaderBase::shade_point(const Vec3d& point, Vec3f& colour, float& extinction) const {
    const Vec3f x = to_float(point);
    const float a = shading_value(primary.sample(x));
    const float c = secondary_bound() ? shading_value(secondary.sample(x)) : a;
    shade_values(a, c, colour, extinction);
}

float ShaderBase::extinction(SampleStatePair& P, const Vec3d& point) const {
    const Vec3f x = to_float(point);
    const bool by_secondary = secondary_bound();
    const float s = shading_value(by_secondary ? secondary.sample(x) : primary.sample(x));
    const float e = opacity_integral.evaluate(s);
    const SampleState& prev = P.previous();
    const float ds = s - prev.secondary;
    const float de = e - prev.opacity_integral;
    // The primary value and colour integral are not refreshed here, so a pair advanced by this
    // method must be reset before shade uses it.
    SampleState& cur = P.current();
    cur.secondary = s;
    cur.opacity_integral = e;
    if (std::fabs(ds) < kDirectThreshold)
        return (by_secondary ? secondary_curve : primary_curve).evaluate(s) * density_scale;
    return de / ds * density_scale;
}

bool ShaderBase::is_visible(int i, int j, int k) const {
    const float v = primary_curve.evaluate(shading_value(raw_value(primary, i, j, k)));
    const float opacity = secondary_bound()
                              ? secondary_curve.evaluate(shading_value(raw_value(secondary, i, j, k)))
                              : v;
    const Vec3f colour = colour_map.evaluate(v);
    return colour[0] > 0.0f || colour[1] > 0.0f || colour[2] > 0.0f ||
           opacity * density_scale > 0.0f;
}

void blur_channel(FieldSampler& sampler, double radius, double voxel_size) {
    const FieldT<float>* channel = sampler.cpu_field();
    const double cells = radius / voxel_size;
    // A zero voxel size makes the cell count infinite or NaN, which is rejected here too.
    if (!channel || !(radius > 0.0) || !(cells > 0.0) || !std::isfinite(cells)) return;
    auto copy = std::make_shared<FieldT<float>>(channel->dims());
    copy->copy_from(*channel);
    PooledFieldGuardT<FieldT<float>> workspace;
    workspace.acquire();
    workspace->resize(copy->dims());
    box_blur3D(cells, *copy, *workspace);
    sampler.bind(MField(std::move(copy)), sampler.mode());
}

Vec3f fractal_gradient(const WaveletNoise& noise, const Vec3f& q) {
    Vec3f p = (q + noise.offset) * noise.frequency;
    float weight = noise.amplitude;
    Vec3f g = noise.gradient(p) * weight;
    // A count beyond any useful octave (or NaN) must not reach the integer
    // conversion.
    const float octaves = noise.octaves >= 0.0f ? std::fmin(noise.octaves, 64.0f) : 0.0f;
    const int whole = int(octaves);
    for (int o = 1; o < whole; ++o) {
        p *= 2.0f;
        weight *= noise.gain;
        g += noise.gradient(p) * weight;
    }
    const float fraction = octaves - float(whole);
    if (fraction > 0.0f) {
        p *= 2.0f;
        // With amplitude 1, gain 0.5 and 2.5 octaves, the weights are 1, 0.5 and 0.5 x 0.5 x 0.5 =
        // 0.125.
        weight = weight * fraction * noise.gain;
        g += noise.gradient(p) * weight;
    }
    return g;
}

}  // namespace nbx
