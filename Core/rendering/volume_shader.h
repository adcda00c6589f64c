#pragma once
// The two shading models of a shaded volume, smoke and fire. Each turns one
// channel (optionally a second one that drives the opacity) into a colour and
// an extinction at a point, through transfer curves and a colour map.
//
// Samples along a ray are pre-integrated: the shader keeps running integrals
// of its curves, and the value of a step is the mean of the curve over the
// range of channel values the step crossed. So a step that jumps over a thin
// shell of high density still sees the shell, and half-cell steps keep thin
// features.
#include <cstdint>
#include <memory>

#include "Core/math/grid/field_sampler.h"
#include "Core/math/rational_spline.h"
#include "Core/math/types/vector.h"
#include "Core/math/noise/wavelet_noise.h"
#include "Core/rendering/function1d.h"

namespace nbx {

class VolumeIllumination;

// The channel values and curve integrals at the last sample of a ray.
struct SampleState {
    float primary = 0.0f;
    float secondary = 0.0f;          // the value that drives the opacity
    float opacity_integral = 0.0f;   // at the secondary value
    Vec3f colour_integral{0.0f, 0.0f, 0.0f};  // at the primary value
};

// Previous and current sample of one shader along one ray. The marcher
// swaps the two after every step; both start at zero.
struct SampleStatePair {
    SampleState slots[2];
    uint8_t previous_slot = 0;

    SampleState& previous() { return slots[previous_slot]; }
    SampleState& current() { return slots[previous_slot ^ 1]; }
    void swap() { previous_slot ^= 1; }
    void reset() { *this = SampleStatePair{}; }
};

class ShaderBase {
public:
    ShaderBase() = default;
    virtual ~ShaderBase();

    DiscreteFunction1D<float> opacity_integral;
    DiscreteFunction1D<Vec3f> colour_integral;
    FieldSampler primary;
    FieldSampler secondary;  // optional; drives the opacity when bound
    RationalSpline primary_curve;
    RationalSpline secondary_curve;
    DiscreteFunction1D<Vec3f> colour_map;  // primary curve value -> RGB
    float density_scale = 1.0f;            // multiplies every extinction

    // Whether sampling a channel reads anything.
    bool primary_bound() const { return primary.cpu_field() != nullptr; }
    bool secondary_bound() const { return secondary.cpu_field() != nullptr; }

    // Updates both curves and builds the two running-integral tables (1024
    // entries per unit of channel value, flat within 0.001). Runs once before
    // sampling; sampling only reads.
    void build_tables();

    // Colour and extinction of the step from P's previous sample to the point
    // (cell coordinates), recording the point's sample as P's current one.
    void shade(SampleStatePair& P, const Vec3d& point, Vec3f& colour, float& extinction) const;
    // Extinction alone (shadow rays, matte volumes).
    float extinction(SampleStatePair& P, const Vec3d& point) const;
    // Colour and extinction of the values at one point, not pre-integrated:
    // what a single lookup at the point shows.
    void shade_point(const Vec3d& point, Vec3f& colour, float& extinction) const;
    // Whether the raw channel values of a cell give any colour or opacity.
    bool is_visible(int i, int j, int k) const;

private:
    // The curves' own values for primary value a and opacity value c.
    void shade_values(float a, float c, Vec3f& colour, float& extinction) const;
};

class SmokeShader : public ShaderBase {
public:
    ~SmokeShader() override;
    // The smoke's lighting; empty when the smoke is not lit.
    std::shared_ptr<VolumeIllumination> illumination;
};

class FireShader : public ShaderBase {
public:
    ~FireShader() override;
    // How strongly fire extinction hides the smoke behind it.
    float occlusion_factor = 1.0f;
};

// Blurs what a shader sees of a channel: the sampler is rebound, with its
// mode, to a copy of its channel blurred by a box of `radius` world units
// (radius / voxel_size cells). The frame's channel itself is untouched.
// Nothing happens for a radius that is not positive or an unbound sampler.
void blur_channel(FieldSampler& sampler, double radius, double voxel_size);

// Channel values as shading uses them: NaN (damaged frames) counts as empty
// and infinities are held to a large finite value, so that neither reaches
// the curve tables, where they would turn whole steps into NaN.
inline float shading_value(float v) {
    constexpr float kLimit = 1e18f;
    if (!(v == v)) return 0.0f;
    return v > kLimit ? kLimit : (v < -kLimit ? -kLimit : v);
}

// Gradient of the noise record's fractal sum at q: the record's offset and
// frequency place q in the tile; octave k adds the gradient at 2^k times the
// position, weighted by the amplitude times gain^k, and a fractional octave
// count weighs the last octave by its fraction.
Vec3f fractal_gradient(const WaveletNoise& noise, const Vec3f& q);

}  // namespace nbx
