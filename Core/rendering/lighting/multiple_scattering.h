#pragma once
// Light that has scattered any number of times in the smoke. Once per
// rendered frame a grid over the volume is lit directly (scene lights and
// fire emission); then, sweep after sweep, the light scattered so far is
// carried along bundles of parallel rays in six axis-aligned passes, what the
// smoke scatters out of the rays is deposited, and each sweep's deposit is
// added to the result until a sweep adds next to nothing. Lookups read the
// finished grid.
#include <array>
#include <cstdint>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/grid/field_sampler.h"
#include "Core/rendering/volume_illumination.h"

namespace nbx {

class WaveletNoise;

// The most directions per transverse axis a sweep takes: m * m of them stay
// countable in 32 bits.
constexpr int32_t kMaxScatterDirections = 46340;

// The per-pass state of a sweep: the ray directions of the pass, the pieces
// a ray of each direction cuts from each slice, and the radiance each ray
// carries.
//
// A pass runs in blocks of slices. Within a block every ray is carried
// through all the block's slices by the thread that owns its row of entry
// cells, so threads need not wait for each other slice by slice; what each
// piece of a ray deposits is logged under the grid point it lies in, and a
// second loop over the block's grid rows adds the logged deposits to the
// points in a fixed order. Rays only read the medium and the light of the
// last sweep, so the result is that of carrying all rays slice by slice,
// and it does not depend on the thread count.
struct ScatterSweep {
    struct Segment {
        Int3 cell;      // relative to the ray's entry cell
        double length;  // 0 for an unused slot
    };
    struct RayState {
        Vec3f radiance;
        int32_t wraps;  // transverse wraps the ray had when it was last reset
    };
    struct Direction {
        Vec3d d;
        std::vector<RayState> states;  // e * e * transverse cells
    };
    // A piece of length > 0 that the rays of one direction and sub-sample
    // cut from a slice, with the entry cell offset it lies at.
    struct Piece {
        int32_t direction;
        int32_t sub;   // sub-sample ky * e + kx
        int32_t slot;  // 0, 1, 2 in the ray's order
        Int3 cell;
        double length;
    };

    std::vector<Direction> directions;  // m * m, at most kMaxScatterDirections per axis
    Int3 dims{0, 0, 0};
    int32_t transverse_axes[2] = {1, 2};
    int32_t principal_axis = 0;
    int32_t transverse_dims[2] = {0, 0};
    int32_t m = 1;  // directions per transverse axis
    int32_t e = 1;  // rays per cell along each transverse axis
    int32_t pass = 0;
    int32_t slice = 0;  // the last slice traced

    // The block: its first slice, and per slice the pieces (slot by slot,
    // sub-sample by sub-sample, direction by direction) and where their
    // deposits start in the log (one value per piece and slice grid point).
    int32_t block_start = 0;
    // Bytes the deposit log of one block may take; sets the block length.
    // Longer blocks mean fewer waits for the slowest thread, which matters
    // most on a busy machine; shorter ones keep the log in cache.
    size_t deposit_log_bytes = size_t(64) << 20;
    std::vector<std::vector<Piece>> block_pieces;
    std::vector<size_t> block_offsets;
    std::vector<Vec3f> deposits;

    // Pass p: 0..2 along +x, +y, +z, 3..5 along -x, -y, -z. The directions
    // fill a square cone of half-angle 45 degrees about the pass axis.
    void setup_pass(Int3 grid_dims, int32_t p);
    // Starts a block at slice s.
    void begin_block(int32_t s);
    // Adds slice s (the next one) to the block with the pieces of each
    // direction's rays within it; F turns cell lengths into the medium's
    // length unit.
    void trace_slice(int32_t s, double F);
    // Carries every ray through the block's slices, picking up the
    // scattered light as it goes and logging what the medium scatters out of
    // it; then adds the deposits to next_scattered. Per grid point, medium
    // holds (scattering colour, extinction) and source the light scattered in
    // the last sweep over the extinction (the radiance a ray tends to there).
    void propagate_block(const FieldT<Vec4f>& medium, const FieldT<Vec3f>& source,
                         FieldT<Vec3f>& next_scattered);
    // Slices per block for a deposit log of at most about `bytes`.
    int32_t block_length(size_t bytes) const;
    // Grid index along the principal axis of slice s.
    int32_t grid_slice(int32_t s) const;
    void release();
};

// Up to three pieces of a ray from `start` along `d` until it leaves the
// principal slab: (cell, length x F) each, unused slots with length 0.
std::array<ScatterSweep::Segment, 3> cell_segments(const Vec3d& start, const Vec3d& d,
                                                   int32_t principal_axis, double F);

class MultipleScattering : public VolumeIllumination {
public:
    // mode 2: cubic B-spline lookup, any other: trilinear. unit_factor
    // converts the volume's world lengths for the medium. An angular
    // resolution above kMaxScatterDirections throws.
    MultipleScattering(int32_t mode, double grid_factor, double extinction_scale,
                       double light_scale, double emission_scale, int32_t sweeps,
                       int32_t sub_samples, int32_t angular_resolution, double unit_factor);
    ~MultipleScattering() override;

    // Progress runs through two stages: 1 the direct light (rows done of all
    // rows), 2 the sweeps (60 steps per sweep: six passes of ten tenths). A
    // true answer ends the solve with false; the illumination then holds the
    // direct light and the sweeps finished so far. False also without a
    // frame.
    bool compute(Lighting& lighting, ShadedVolume& volume,
                 const IlluminationProgress& progress) override;
    // Reads the finished illumination; lighting and ray are not used.
    Vec3f lookup(Lighting* lighting, const VolumeRay& ray, const Vec3d& point) override;

    // Sizes the grids and lights every point directly; false when the
    // progress asked to stop.
    bool initial_light(Lighting& lighting, ShadedVolume& volume,
                       const IlluminationProgress& progress);
    // Rebinds the sampler to a copy of its channel moved back along the
    // velocity by the time shift and displaced by the noise.
    void warp_channel(FieldSampler& sampler, const ShadedVolume& volume, double time_shift,
                      const WaveletNoise& noise);

    FieldT<Vec3f> scattered;       // light scattered in the last sweep
    FieldT<Vec3f> next_scattered;  // deposits of the current sweep
    FieldT<Vec3f> illumination;    // what lookups read
    int32_t mode;
    double unit_factor;
    double grid_factor;
    double inverse_grid_factor;
    float extinction_scale;
    float light_scale;
    float emission_scale;
    int32_t sweeps;
    int32_t threads = -1;  // OpenMP threads of a compute; <= 0: OpenMP's current maximum
    ScatterSweep sweep;

    Int3 grid_dims() const { return illumination.dims(); }

private:
    // (scattering colour, extinction) of the medium at every grid point.
    void build_medium(const ShadedVolume& volume, FieldT<Vec4f>& medium) const;
};

}  // namespace nbx
