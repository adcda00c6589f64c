#pragma once
// The curl-noise velocity field: the noise generator record that the
// curl-noise force and the upres turbulence configure, the point sampler,
// and the fill of three cell fields with the noise of every cell (on the
// CPU, or dispatched to the GPU).
//
// The noise of a cell is sampled at the cell's index plus the generator's
// offset, which the force sets to where the domain lies in the container: its
// pattern is tied to the container, not to the domain.
#include "Core/math/field.h"
#include "Core/math/types/vector.h"
#include "Core/math/noise/wavelet_noise.h"

namespace nbx {

class MField;
class RationalSpline;

struct NoiseGenerator {
    // Simulated seconds at the last use by the curl-noise force.
    float time = 0.0f;
    // Tiles and their random source; the base tile is built by its owner.
    WaveletNoise noise;
    // Sample positions are multiplied by it.
    float frequency = 1.0f;
    // Tile levels per second of animation; 0 keeps the pattern fixed.
    float time_frequency = 1.0f;
    // Strength of the first octave.
    float amplitude = 1.0f;
    // Number of octaves, used truncated.
    float octaves = 1.0f;
    // Amplitude factor from one octave to the next, 2^(-5/6).
    float octave_ratio = 0.56123102f;
    // Kept with the settings; the noise evaluation does not read it.
    float spare = 1.0f;
    // Where cell 0 of the filled fields lies in noise space, in cells: the
    // run's noise offset plus the domain's lowest cell in the container.
    // The upres turbulence does not read it: its texture coordinates hold
    // container positions themselves.
    Vec3f offset{0.0f, 0.0f, 0.0f};
};

// The curl noise at position p (cell coordinates) from the noise's current
// tile: nothing unless amplitude > 0, then `octaves` octaves (truncated)
// starting at `frequency` * p, each twice the frequency and `ratio` times
// the amplitude of the one before; `offset` separates the three potentials.
Vec3f curl_noise_at(const Vec3f& p, const WaveletNoise& noise, float amplitude, float frequency,
                    float octaves, float ratio, float offset);

// fx, fy, fz = the curl noise of every cell (border included) at its index
// plus the generator's offset, with the generator's settings; with a
// channel, the amplitude is weighted per cell by the spline at the
// channel's value. fy, fz and the channel must have fx's size
// (FieldDimensionMismatchException). Brings a dirty spline up to date
// first.
void curl_noise_cpu(FieldT<float>& fx, FieldT<float>& fy, FieldT<float>& fz,
                    const FieldT<float>* channel, const RationalSpline& spline,
                    const NoiseGenerator& generator);

// curl_noise_cpu, or its GPU twin on a thread bound to a GPU (same values
// within float rounding), with the usual fall-back to the CPU when the
// device runs out of memory. A channel that is null or holds no storage
// means none.
void mfield_curl_noise(MField& fx, MField& fy, MField& fz, MField* channel,
                       const RationalSpline& spline, NoiseGenerator& generator);

}  // namespace nbx
