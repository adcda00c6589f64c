/*
 * Fills velocities with curl noise, either for one point or for a whole set of cells. Both routes
 * end in the shared point formula of curl_noise_cell, so they differ only in how the position and
 * the amplitude are found. The field version reads its settings and tile from the generator once,
 * then writes each cell independently of its neighbours. The MField entry picks the device or the
 * host and passes the same arguments to either side.
 */
#include "Core/simulation/modules/curl_noise_field.h"

#include "Core/math/grid/grid_loops.h"
#include "Core/math/mfield.h"
#include "Core/math/rational_spline.h"
#include "Core/simulation/cuda_fluid_tools3d_kernels.h"
#include "Core/simulation/modules/curl_noise_cells.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/common/exception.h"

namespace nbx {

namespace {

// The tile's edge length, or 0 (no noise) for a tile that is not a cube.
int tile_edge(const FieldT<float>& tile) {
    const int n = tile.nx();
    return tile.ny() == n && tile.nz() == n ? n : 0;
}

}  // namespace

Vec3f curl_noise_at(const Vec3f& p, const WaveletNoise& noise, float amplitude, float frequency,
                    float octaves, float ratio, float offset) {
    const curl_noise_cell::Velocity c =
        curl_noise_cell::curl_noise_at(view_of(noise.tile), tile_edge(noise.tile), p[0], p[1], p[2],
                                       amplitude, frequency, octaves, ratio, offset);
    return {c.x, c.y, c.z};
}

void curl_noise_cpu(FieldT<float>& fx, FieldT<float>& fy, FieldT<float>& fz,
                    const FieldT<float>* channel, const RationalSpline& spline,
                    const NoiseGenerator& generator) {
    const Int3 n = fx.dims();
    // The loop below indexes all the fields with the extents of fx, so a differing size has to
    // stop here, before any cell is written.
    if (fy.dims() != n || fz.dims() != n || (channel && channel->dims() != n))
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    // Done once, ahead of the loop, because the threads that share the planes all evaluate this
    // one spline.
    if (channel) spline.update();
    const FieldView tile = view_of(generator.noise.tile);
    const int edge = tile_edge(generator.noise.tile);
    const FieldView X = view_of(fx), Y = view_of(fy), Z = view_of(fz);
    const FieldView* Q = nullptr;
    FieldView q{};
    if (channel) {
        q = view_of(*channel);
        Q = &q;
    }
    const float amplitude = generator.amplitude, frequency = generator.frequency;
    const float octaves = generator.octaves, ratio = generator.octave_ratio;
    const Vec3f origin = generator.offset;
    // The cost of a cell is the same everywhere, but other work on the
    // machine is not: planes go to whichever thread is free.
    for_each_cell_in_box(
        IntBox{{0, 0, 0}, {n.x - 1, n.y - 1, n.z - 1}},
        [&](int i, int j, int k) {
            // A weighted amplitude that is not above 0 gives the cell zero velocity, not a
            // reversed one: amplitude 2 with a spline value of 0.25 samples at 0.5, while a spline
            // value of -0.25 yields nothing.
            const float a = Q ? amplitude * spline.evaluate((*Q)(i, j, k)) : amplitude;
            const curl_noise_cell::Velocity c = curl_noise_cell::curl_noise_of_cell(
                tile, edge, i, j, k, origin[0], origin[1], origin[2], a, frequency, octaves, ratio);
            X(i, j, k) = c.x;
            Y(i, j, k) = c.y;
            Z(i, j, k) = c.z;
        },
        Schedule::Planes);
}

void mfield_curl_noise(MField& fx, MField& fy, MField& fz, MField* channel,
                       const RationalSpline& spline, NoiseGenerator& generator) {
    // A channel without storage must become null here; otherwise the weighting would be attempted
    // with a field that has no cells.
    MField* q = channel && channel->valid() ? channel : nullptr;
    run_gpu_or_cpu(
        [&] {
            cuda_curl_noise(device_field(fx), device_field(fy), device_field(fz),
                            q ? &device_field(*q) : nullptr, spline, generator);
        },
        [&] {
            curl_noise_cpu(fx.cpu(), fy.cpu(), fz.cpu(), q ? &q->cpu() : nullptr, spline,
                           generator);
        });
}

}  // namespace nbx
