#pragma once
// The pieces of the upres velocity: a re-simulation at a whole factor finer
// takes the velocity of the stored coarse run, refines it, and adds
// turbulence that the coarse grid could not hold. The turbulence is curl
// noise whose strength follows the energy in the coarse velocity's finest
// scales and whose pattern is carried along by the coarse flow through
// advected texture coordinates; coordinates the flow has distorted too much
// are reset to their cell's own position.
//
// Everything here runs on the CPU: upres runs are bound to it.
#include "Core/math/field.h"
#include "Core/math/types/geometry.h"

namespace nbx {

struct NoiseGenerator;
struct SimulationParameters;

// Texture coordinates at or above this distortion are reset and get no
// turbulence.
inline constexpr float kUpresDistortionLimit = 2.0f;
// Energy at or below this gives no turbulence.
inline constexpr float kUpresEnergyFloor = 0.001f;

// The generator's settings for the turbulence of a run: frequency 2 on the
// texture coordinates, no animation, the run's upres amplitude and octave
// ratio, and one octave per doubling in the upres factor (log2 of it,
// truncated when used: factors 2 and 3 give one, 4 gives two, 1 none).
void set_upres_noise(NoiseGenerator& generator, const SimulationParameters& params);

// The Jacobian of the texture coordinates at an interior coarse cell: entry
// [r][c] is the derivative of texture field r along axis c, taken as the
// backward, central or forward difference of smallest magnitude (ties go to
// central over backward and then to forward); differences that would reach
// into the border planes never win.
struct TextureJacobian {
    float m[3][3];
};
TextureJacobian texture_jacobian(const FieldT<float>& tx, const FieldT<float>& ty,
                                 const FieldT<float>& tz, int x, int y, int z);

// How much a Jacobian stretches or squeezes: max(largest, 1 / smallest) of
// the magnitudes of its real eigenvalues; 10 when all are below 0.001 in
// magnitude. The identity gives 1.
float texture_distortion(const TextureJacobian& j);

// The turbulence of the fine grid. For every interior coarse cell of the
// texture fields (coarse dims n, fine dims factor * (n - 2) + 2): `measure`
// gets the cell's distortion, and each of its factor^3 fine cells gets the
// curl of three noise potentials read at the cell's texture coordinates,
// carried to cell space by the Jacobian, scaled by the energy there, where
// the distortion is below the limit and the energy above the floor; every
// other fine cell gets 0. The generator gives the frequency, amplitude,
// octave count and ratio, and its noise the tile. energy and measure have
// the coarse dims, the three noise fields the fine dims
// (FieldDimensionMismatchException otherwise).
void upres_turbulence_cpu(FieldT<float>& noise_x, FieldT<float>& noise_y, FieldT<float>& noise_z,
                          FieldT<float>& measure, const FieldT<float>& energy,
                          const FieldT<float>& tx, const FieldT<float>& ty, const FieldT<float>& tz,
                          int factor, const NoiseGenerator& generator);

// Interior cells whose measure is at or above the limit take their own
// position (cell index + origin) back in the three texture fields; then the
// border planes of the three copy the planes inside them.
void regenerate_texture_coordinates(FieldT<float>& tx, FieldT<float>& ty, FieldT<float>& tz,
                                    const FieldT<float>& measure, Int3 origin);

// The energy of the finest scales of a coarse velocity: at every cell the
// square root of the magnitude of the finest band of the squared cell-centre
// speed. scratch is working space.
void upres_energy_cpu(FieldT<float>& energy, FieldT<float>& scratch, const FieldT<float>& u,
                      const FieldT<float>& v, const FieldT<float>& w);

}  // namespace nbx
