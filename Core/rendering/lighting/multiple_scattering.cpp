/*
 * Solves multiple scattering in a volume on an RGB grid and answers lookups into the result.
 * Direct light and fire emission seed the grid; each sweep then sends rays through it in six
 * passes, one per axis and sign, which gather light from the current scattered grid and deposit
 * into the next. The scaled deposits are added to the illumination and feed the following sweep,
 * until the sweep limit, a small enough deposit or a stop request. Slices run in blocks: trace the
 * pieces, propagate the rays into a log, sum the log into the grid.
 */
#include "Core/rendering/lighting/multiple_scattering.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

#include "Core/math/grid/grid_loops.h"
#include "Core/math/grid/loop_team.h"
#include "Core/rendering/lighting/illumination_interpolation.h"
#include "Core/rendering/lighting/lighting.h"
#include "Core/rendering/shaded_volume.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "Core/util/common/timer.h"

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace nbx {

namespace {

// Progress calls are spaced at least this far apart, in seconds.
constexpr double kProgressInterval = 0.5;
// A sweep whose largest deposit falls below this ends the sweeping.
constexpr float kConvergedNorm = 0.01f;

int thread_number() {
#if defined(_OPENMP)
    return omp_get_thread_num();
#else
    return 0;
#endif
}

int team_size() {
#if defined(_OPENMP)
    // The maximum a parallel region may use, not the size of a running team, so it can size
    // per-thread data before the loop starts.
    return omp_get_max_threads();
#else
    return 1;
#endif
}

// A true answer from the callback asks the solver to stop; without a callback the answer is false
// and the solve runs on.
bool ask(const IlluminationProgress& P, int32_t done, int32_t total, int32_t stage) {
    return P ? P(done, total, stage, 2) : false;
}

float vmax_abs(const Vec3f& v) {
    return std::max(std::fabs(v[0]), std::max(std::fabs(v[1]), std::fabs(v[2])));
}

// Largest |component| over the grid points (not the row padding).
float infinity_norm(const FieldT<Vec3f>& f) {
    return reduce_rows(
        f.dims(), 0.0f,
        [&](float& acc, int j, int k) {
            const Vec3f* r = f.row(j, k);
            for (int i = 0; i < f.nx(); ++i) {
                const float a = vmax_abs(r[i]);
                if (a > acc) acc = a;
            }
        },
        [](float a, float b) { return a > b ? a : b; });
}

// Element-wise over every stored element, row padding included.
template <class Op>
void for_each_element(FieldT<Vec3f>& f, Op op) {
    const int p = f.pitch();
    for_each_row(f.dims(), [&](int j, int k) {
        Vec3f* r = f.row(j, k);
        for (int i = 0; i < p; ++i) op(r[i], i, j, k);
    });
}

std::string number_text(float v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());  // log lines read the same under any host locale
    s << v;
    return s.str();
}

// The stored value of a channel at a cell; 0 outside or without a field.
float raw_value(const FieldSampler& s, int i, int j, int k) {
    const FieldT<float>* f = s.cpu_field();
    if (!f || i < 0 || j < 0 || k < 0 || i >= f->nx() || j >= f->ny() || k >= f->nz())
        return 0.0f;
    return (*f)(i, j, k);
}

float linear_or_zero(const FieldSampler& s, const Vec3f& c) {
    const FieldT<float>* f = s.cpu_field();
    return f ? f->sample_linear_or(c[0], c[1], c[2], 0.0f) : 0.0f;
}

// Rounds towards minus infinity, where plain integer division rounds towards zero. With n = 4, a =
// -1 and a = -4 give -1, a = -5 gives -2 and a = 5 gives 1, so a - floor_div(a, n) * n falls in
// [0, n).
int floor_div(int a, int n) { return a >= 0 ? a / n : -((-a + n - 1) / n); }

// ---- RGB grid interpolation ----------------------------------------------------

Vec3f trilinear_in_cell(const FieldT<Vec3f>& f, const int c[3], const float t[3]) {
    const int n[3] = {f.nx(), f.ny(), f.nz()};
    int c1[3];
    // On the last point of an axis, or on an axis with a single point, the upper neighbour is the
    // point itself, so the stencil stays inside the grid.
    for (int a = 0; a < 3; ++a) c1[a] = c[a] + 1 < n[a] ? c[a] + 1 : c[a];
    auto at = [&](int dx, int dy, int dz) {
        return f(dx ? c1[0] : c[0], dy ? c1[1] : c[1], dz ? c1[2] : c[2]);
    };
    return illumination::trilinear_corners(at, t);
}

// Lower cell of the stencil: trunc(q) held to [0, n - 2] (0 for a single
// point), so the last point is reached with fraction 1.
int stencil_cell(double q, int n) {
    int c = int(q);
    // With n = 5, q = 4.0 is held to cell 3 and the caller's fraction becomes 1. With n = 1 the
    // bound is -1, which the return raises to 0.
    if (c > n - 2) c = n - 2;
    return c > 0 ? c : 0;
}

Vec3f trilinear_clamped(const FieldT<Vec3f>& f, const double q[3]) {
    const int n[3] = {f.nx(), f.ny(), f.nz()};
    int c[3];
    float t[3];
    for (int a = 0; a < 3; ++a) {
        // NaN fails the self-comparison and is read as 0 before the conversion to int. The grid
        // must not be empty, since n - 1 is the upper bound of the clamp; lookup() returns earlier
        // for an empty grid.
        const double x = std::clamp(q[a] == q[a] ? q[a] : 0.0, 0.0, double(n[a] - 1));
        c[a] = stencil_cell(x, n[a]);
        t[a] = float(x - c[a]);
    }
    return trilinear_in_cell(f, c, t);
}

}  // namespace

// ---- rays through the slices ------------------------------------------------------

std::array<ScatterSweep::Segment, 3> cell_segments(const Vec3d& x, const Vec3d& d,
                                                   int32_t principal, double F) {
    // Cuts a ray's way through one slice at the cell faces it crosses, in travel order. With x =
    // (0.5, 0.5, 0), d = (0.6, 0, 0.8), principal axis 2 and F = 1, the x face lies at 0.833 and
    // the z face at 1.25: cell (0, 0, 0) gets length 0.833 and cell (1, 0, 0) gets 0.417. Slots
    // that are not reached keep length 0.
    std::array<ScatterSweep::Segment, 3> out{};
    double tb[3];
    int cell[3];
    for (int a = 0; a < 3; ++a) {
        // The offsets of 1.000001 and 1e-6 pass over boundaries that lie
        // closer than 1e-6: a ray starting on a face belongs to the cell ahead.
        if (d[a] > 0.0)
            tb[a] = (std::floor(x[a] + 1.000001) - x[a]) / d[a];
        else if (d[a] < 0.0)
            tb[a] = (std::ceil(x[a] - 1.000001) - x[a]) / d[a];
        else
            tb[a] = std::numeric_limits<double>::infinity();
        cell[a] = int(std::floor(d[a] >= 0.0 ? x[a] + 1e-6 : x[a] - 1e-6));
    }
    int order[3] = {0, 1, 2};
    // The stable sort gives equal distances a fixed order, lower axis first. A ray through an edge
    // then yields a second piece of length 0, which trace_slice() drops.
    std::stable_sort(order, order + 3, [&](int p, int q) { return tb[p] < tb[q]; });
    double tau = 0.0;
    int count = 0;
    // Stops once the principal face is reached, where the slice ends. The directions from
    // setup_pass() have their largest component on the principal axis, so within a slice a ray
    // crosses at most one face per transverse axis, and three slots are enough.
    for (int o = 0; o < 3 && tau < tb[principal]; ++o) {
        const int a = order[o];
        out[size_t(count++)] = {{cell[0], cell[1], cell[2]}, (tb[a] - tau) * F};
        cell[a] += d[a] > 0.0 ? 1 : -1;
        tau = tb[a];
    }
    return out;
}

void ScatterSweep::setup_pass(Int3 grid_dims, int32_t p) {
    dims = grid_dims;
    pass = p;
    // Passes 0 to 2 travel along +x, +y and +z, passes 3 to 5 along -x, -y and -z; pass 4, for
    // example, runs along -y.
    principal_axis = p % 3;
    static const int32_t across[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    transverse_axes[0] = across[principal_axis][0];
    transverse_axes[1] = across[principal_axis][1];
    const int32_t n[3] = {dims.x, dims.y, dims.z};
    transverse_dims[0] = n[transverse_axes[0]];
    transverse_dims[1] = n[transverse_axes[1]];

    const size_t count = size_t(m) * size_t(m);
    // Directions are kept from pass to pass while their count is unchanged, so the state buffers
    // can be reused; their contents are reset below.
    if (directions.size() != count) directions.assign(count, Direction{});
    const double quarter_pi = std::atan(1.0);
    const size_t states = size_t(e) * size_t(e) * size_t(transverse_dims[0]) * size_t(transverse_dims[1]);
    for (size_t h = 0; h < count; ++h) {
        // Angles are the midpoints of m equal parts of [-45, 45] degrees: m = 1 gives 0, m = 2
        // gives -22.5 and 22.5. In this range the third component is at least as large as the
        // other two, and the square root below has a positive argument.
        const double t1 = ((double(h / size_t(m)) + 0.5) / m * 2.0 - 1.0) * quarter_pi;
        const double t2 = ((double(h % size_t(m)) + 0.5) / m * 2.0 - 1.0) * quarter_pi;
        Vec3d d{std::cos(t1) * std::sin(t2), std::sin(t1) * std::cos(t2), 0.0};
        d[2] = std::sqrt(1.0 - d[0] * d[0] - d[1] * d[1]);
        if (p >= 3) d[2] = -d[2];
        // Moves the largest component onto the principal axis. It must follow the sign change,
        // which still addresses that component as d[2].
        std::swap(d[2], d[principal_axis]);
        Direction& dir = directions[h];
        dir.d = d;
        // Rays enter the grid carrying no light and with no wraps. There is one state per
        // sub-sample and entry cell, and the states last through the whole pass.
        dir.states.assign(states, RayState{{0.0f, 0.0f, 0.0f}, 0});
    }
}

// Slices are numbered in travel order, so a pass in the negative direction counts down: with 10
// points along the axis, slice 0 is grid index 9.
int32_t ScatterSweep::grid_slice(int32_t s) const {
    const int32_t n[3] = {dims.x, dims.y, dims.z};
    return pass < 3 ? s : n[principal_axis] - 1 - s;
}

int32_t ScatterSweep::block_length(size_t bytes) const {
    // About 1.5 of the three slots of a ray hold a piece in a slice.
    const size_t per_slice = directions.size() * size_t(e) * size_t(e) * 3 / 2 *
                             size_t(transverse_dims[0]) * size_t(transverse_dims[1]) * sizeof(Vec3f);
    // With m = 2, e = 1, a plane of 100 x 100 and a 12-byte Vec3f, a slice is estimated at 720,000
    // bytes, so a budget of 72,000,000 gives 100 slices. The result is at least 1, so a slice
    // larger than the budget is still processed. The estimate sets only the block length;
    // propagate_block() sizes the log from the real piece counts.
    const size_t k = per_slice ? bytes / per_slice : 1;
    return int32_t(std::clamp<size_t>(k, 1, 1 << 20));
}

// Must precede the trace_slice() calls of a block. Ray states are left alone, because rays
// continue from the previous block.
void ScatterSweep::begin_block(int32_t s) {
    block_start = s;
    block_pieces.clear();
    block_offsets.clear();
}

void ScatterSweep::trace_slice(int32_t s, double F) {
    slice = s;
    const int32_t n[3] = {dims.x, dims.y, dims.z};
    // Every ray of one direction and sub-sample cuts the same pieces from a
    // slice, relative to its entry cell.
    std::vector<std::array<Segment, 3>> templates(directions.size() * size_t(e) * size_t(e));
    for (size_t h = 0; h < directions.size(); ++h) {
        const Vec3d& d = directions[h].d;
        // The distance along the ray at which it enters slice s; dividing by the principal
        // component makes rays of every slope arrive at the same slice.
        const double t = double(s) / std::fabs(d[principal_axis]);
        for (int ky = 0; ky < e; ++ky)
            for (int kx = 0; kx < e; ++kx) {
                Vec3d start{0.0, 0.0, 0.0};
                // A negative pass starts on the far face, at coordinate n. Across the slice the
                // start is the sub-sample's centre in cell (0, 0), so the transverse cell indices
                // of the pieces are offsets from the entry cell and may be negative.
                start[principal_axis] = pass < 3 ? 0.0 : double(n[principal_axis]);
                start[transverse_axes[0]] = (kx + 0.5) / e;
                start[transverse_axes[1]] = (ky + 0.5) / e;
                templates[(size_t(ky) * e + kx) * directions.size() + h] =
                    cell_segments(start + d * t, d, principal_axis, F);
            }
    }
    std::vector<Piece> pieces;
    // The slot is the outermost loop for two reasons: propagate_block() must meet a ray's pieces
    // in travel order, and its summing step walks the list once and expects equal slots to be
    // adjacent.
    for (int b = 0; b < 3; ++b)
        for (int sub = 0; sub < e * e; ++sub)
            for (size_t h = 0; h < directions.size(); ++h) {
                const Segment& seg = templates[size_t(sub) * directions.size() + h][size_t(b)];
                if (seg.length > 0.0) pieces.push_back({int32_t(h), sub, b, seg.cell, seg.length});
            }
    const size_t plane = size_t(transverse_dims[0]) * size_t(transverse_dims[1]);
    // Reads the previous slice's piece count, so it has to run before this slice's pieces are
    // appended. With a plane of 100 cells and 6 pieces in the first slice, the second slice starts
    // at 600.
    block_offsets.push_back(block_offsets.empty()
                                ? 0
                                : block_offsets.back() + block_pieces.back().size() * plane);
    block_pieces.push_back(std::move(pieces));
}

void ScatterSweep::propagate_block(const FieldT<Vec4f>& medium, const FieldT<Vec3f>& source,
                                   FieldT<Vec3f>& next_scattered) {
    // Works in two steps. Many rays deposit into the same grid point, so the first step logs every
    // deposit in an element of its own, at slice offset + q * plane + g2 * n1 + g1, and the second
    // adds the log to the grid.
    const int n1 = transverse_dims[0], n2 = transverse_dims[1];
    const int a1 = transverse_axes[0], a2 = transverse_axes[1];
    const int pa = principal_axis;
    const size_t plane = size_t(n1) * size_t(n2);
    const int slices = int(block_pieces.size());
    if (slices == 0 || plane == 0) return;
    const size_t total = block_offsets.back() + block_pieces.back().size() * plane;
    // Steps along the first transverse axis in each field (the two element
    // types pad their rows differently).
    const int64_t med_strides[3] = {1, medium.pitch(), int64_t(medium.pitch()) * medium.ny()};
    const int64_t src_strides[3] = {1, source.pitch(), int64_t(source.pitch()) * source.ny()};
    const int64_t med_step = med_strides[a1];
    const int64_t src_step = src_strides[a1];
    // The log only grows here and is not cleared: the wrapped entry cells of a piece cover the
    // plane exactly once, so every element in use is overwritten before it is read.
    if (deposits.size() < total) deposits.resize(total);
    size_t work = 0;
    for (const auto& p : block_pieces) work += p.size() * plane;

    // Rays by rows of entry cells: each ray belongs to one row, and each
    // logged value to one ray piece, so rows run without locks.
    for_each_plane(n2, int64_t(work) * 4, [&](int e2) {
        // Slices run in travel order inside a row, because each ray's radiance carries over from
        // one slice to the next. Only different entry rows may run at the same time.
        for (int sl = 0; sl < slices; ++sl) {
            int g[3];
            g[pa] = grid_slice(block_start + sl);
            Vec3f* log = deposits.data() + block_offsets[size_t(sl)];
            const std::vector<Piece>& pieces = block_pieces[size_t(sl)];
            for (size_t q = 0; q < pieces.size(); ++q) {
                const Piece& piece = pieces[q];
                const int c[3] = {piece.cell.x, piece.cell.y, piece.cell.z};
                const float l = float(piece.length);
                // The ray that entered at (e1, e2) lies in grid cell entry +
                // offset, wrapped into the grid; a ray that wrapped across a
                // side since it was last reset restarts empty rather than
                // being traced from outside the grid.
                const int w2 = floor_div(e2 + c[a2], n2);
                // With n2 = 10, row 8 and offset 3 give w2 = 1 and grid row 1; row 0 and offset -1
                // give w2 = -1 and grid row 9.
                g[a2] = e2 + c[a2] - w2 * n2;
                RayState* states = directions[size_t(piece.direction)].states.data() +
                                   (size_t(piece.sub) * n2 + size_t(e2)) * n1;
                Vec3f* row_log = log + q * plane + size_t(g[a2]) * n1;
                // Along the row the grid index runs on from the first ray's
                // and wraps once per n1.
                int w1 = floor_div(c[a1], n1);
                // With n1 = 10 and offset -3 the first ray starts at w1 = -1 and g1 = 7; the
                // fourth ray reaches 10, which wraps to 0 and brings w1 to 0.
                int g1 = c[a1] - w1 * n1;
                g[a1] = 0;
                // The row starts at index 0 on the first transverse axis and is then walked by
                // that axis's stride, which is the pitch when the principal axis is x.
                const Vec4f* med_row = medium.data() + medium.index(g[0], g[1], g[2]);
                const Vec3f* src_row = source.data() + source.index(g[0], g[1], g[2]);
                for (int e1 = 0; e1 < n1; ++e1, ++g1) {
                    if (g1 == n1) {
                        g1 = 0;
                        ++w1;
                    }
                    // A ray keeps its sign of travel on each axis, so this count cannot fall along
                    // its way; a value above the stored one means it has crossed another side of
                    // the grid.
                    const int32_t v = std::abs(w1) + std::abs(w2);
                    RayState& R = states[e1];
                    if (R.wraps < v) {
                        R.radiance = {0.0f, 0.0f, 0.0f};
                        R.wraps = v;
                    }
                    const Vec4f& med = med_row[g1 * med_step];
                    Vec3f dep{0.0f, 0.0f, 0.0f};
                    // The deposit is the part of the incoming radiance that the medium's colour
                    // coefficients take out over length l, R * (1 - exp(-k * l)). It is formed
                    // before the radiance is updated, so it depends on the light entering the
                    // piece.
                    if (med[0] == med[1] && med[1] == med[2]) {
                        // grey smoke: one exponential serves all channels
                        if (med[0] > 0.0f) {
                            const float a = 1.0f - std::exp(-med[0] * l);
                            for (int ch = 0; ch < 3; ++ch)
                                if (R.radiance[ch] > 0.0f) dep[ch] = R.radiance[ch] * a;
                        }
                    } else {
                        for (int ch = 0; ch < 3; ++ch)
                            if (R.radiance[ch] > 0.0f && med[ch] > 0.0f)
                                dep[ch] = R.radiance[ch] * (1.0f - std::exp(-med[ch] * l));
                    }
                    // Written even when zero, because the log still holds values from earlier
                    // blocks.
                    row_log[g1] = dep;
                    const float sigma = med[3];
                    if (sigma > 0.0f) {
                        const Vec3f& S = src_row[g1 * src_step];
                        // J is the share of radiance that survives the piece; the rest is replaced
                        // by the source. With sigma * l = 0.693, J is about 0.5 and the radiance
                        // moves halfway to S. Where sigma is not positive the ray passes
                        // unchanged.
                        const float J = std::exp(-sigma * l);
                        for (int ch = 0; ch < 3; ++ch)
                            R.radiance[ch] = S[ch] * (1.0f - J) + R.radiance[ch] * J;
                    }
                }
            }
        }
    });

    // Each grid point adds its pieces' deposits slot by slot, sub-sample by
    // sub-sample, direction by direction.
    for_each_row(n2, slices, int64_t(work), [&](int g2, int sl) {
        // Each call owns one grid row of one slice, so the additions need no locks. The order
        // within a point is fixed by the piece list, which keeps the floating-point sum
        // independent of how threads are scheduled.
        int g[3];
        g[pa] = grid_slice(block_start + sl);
        g[a2] = g2;
        const Vec3f* log = deposits.data() + block_offsets[size_t(sl)] + size_t(g2) * n1;
        const std::vector<Piece>& pieces = block_pieces[size_t(sl)];
        for (int g1 = 0; g1 < n1; ++g1) {
            g[a1] = g1;
            // q runs on across the slots and is not reset, which is why the pieces have to be
            // sorted by slot.
            size_t q = 0;
            for (int b = 0; b < 3; ++b) {
                Vec3f deposit{0.0f, 0.0f, 0.0f};
                for (; q < pieces.size() && pieces[q].slot == b; ++q) deposit += log[q * plane + g1];
                if (vmax_abs(deposit) > 0.0f) next_scattered(g[0], g[1], g[2]) += deposit;
            }
        }
    });
}

// Frees the ray states and the log, which are large only while solving; setup_pass() and
// begin_block() build them anew.
void ScatterSweep::release() {
    directions.clear();
    directions.shrink_to_fit();
    block_pieces.clear();
    block_offsets.clear();
    deposits.clear();
    deposits.shrink_to_fit();
}

// ---- the solver -------------------------------------------------------------------

MultipleScattering::MultipleScattering(int32_t mode_, double grid_factor_,
                                       double extinction_scale_, double light_scale_,
                                       double emission_scale_, int32_t sweeps_,
                                       int32_t sub_samples, int32_t angular_resolution,
                                       double unit_factor_)
    : mode(mode_),
      unit_factor(unit_factor_),
      grid_factor(grid_factor_),
      inverse_grid_factor(1.0 / grid_factor_),
      extinction_scale(float(extinction_scale_)),
      light_scale(float(light_scale_)),
      emission_scale(float(emission_scale_)),
      sweeps(sweeps_) {
    // At least one ray per cell and one direction per axis: the sweep scale
    // divides by both.
    sweep.e = sub_samples > 1 ? sub_samples : 1;
    sweep.m = angular_resolution > 1 ? angular_resolution : 1;
    // Rays grow with the square of m: each of the m * m directions keeps a state for every
    // sub-sample and entry cell, so the limit is enforced before anything is allocated.
    if (sweep.m > kMaxScatterDirections)
        throw Exception("multiple scattering of " + std::to_string(sweep.m) +
                            " directions per axis takes more than a sweep holds (" +
                            std::to_string(kMaxScatterDirections) + ")",
                        __FILE__, __LINE__, "Exception");
}

MultipleScattering::~MultipleScattering() = default;

// Replaces the sampler's field by a copy read at warped positions, with 0 as the value outside the
// source. The source field is not written, so a caller that kept the old sampler can put it back,
// as compute() does.
void MultipleScattering::warp_channel(FieldSampler& sampler, const ShadedVolume& volume,
                                      double time_shift, const WaveletNoise& noise) {
    const FieldT<float>* src = sampler.cpu_field();
    if (!src) return;
    auto warped = std::make_shared<FieldT<float>>(src->dims());
    for_each_cell(src->dims(), [&](int i, int j, int k) {
        const Vec3d q = volume.warp_position(Vec3d{double(i), double(j), double(k)}, time_shift, noise);
        (*warped)(i, j, k) = src->sample_linear_or(float(q[0]), float(q[1]), float(q[2]), 0.0f);
    });
    sampler.bind(MField(std::move(warped)), sampler.mode());
}

bool MultipleScattering::initial_light(Lighting& lighting, ShadedVolume& V,
                                       const IlluminationProgress& P) {
    // The grid size is rounded up: a box of 101 cells at factor 0.5 gives 51 points. If any axis
    // has no extent, all three become 0 and the loops have nothing to visit.
    const Int3 box = V.current_frame->bbox().extent();
    Int3 n{int32_t(std::ceil(box.x * grid_factor)), int32_t(std::ceil(box.y * grid_factor)),
           int32_t(std::ceil(box.z * grid_factor))};
    if (n.x <= 0 || n.y <= 0 || n.z <= 0) n = {0, 0, 0};
    illumination.resize(n);
    next_scattered.resize(n);
    scattered.resize(n);
#if defined(_OPENMP)
    // Without a count of its own the solve keeps OpenMP's current maximum.
    if (threads > 0) omp_set_num_threads(threads);
#endif
    start_loop_team();

    // Made after the thread count has been set, so that there is one clone for each thread that
    // may run the loop; the iteration state of a lighting must not be shared.
    std::vector<std::shared_ptr<Lighting>> clones(static_cast<size_t>(team_size()));
    for (size_t t = 0; t < clones.size(); ++t) clones[t] = lighting.clone(uint32_t(t));

    // Row padding too: the sweeps run over whole rows.
    for (FieldT<Vec3f>* f : {&illumination, &scattered})
        for_each_element(*f, [](Vec3f& v, int, int, int) { v = {0.0f, 0.0f, 0.0f}; });

    const ShaderBase& fire = V.fire;
    const bool fire_on = V.fire_enabled;
    const bool lit = V.smoke_enabled && light_scale > 0.0f;
    const float occlusion = V.fire.density_scale * V.fire.occlusion_factor;
    std::atomic<int64_t> rows_done{0};
    std::atomic<bool> stop{false};
    Timer timer;
    timer.start();
    const int64_t rows = int64_t(n.y) * n.z;

    for_each_plane(n.z, int64_t(n.x) * n.y * n.z, [&](int k) {
        const int t = thread_number();
        Lighting& L = *clones[size_t(t) < clones.size() ? size_t(t) : 0];
        for (int j = 0; j < n.y; ++j) {
            if (stop.load(std::memory_order_relaxed)) return;
            for (int i = 0; i < n.x; ++i) {
                // Grid points are converted to cell coordinates, in which the channels and the
                // distance field are sampled; the lights take the world position derived from
                // them.
                const Vec3d c = Vec3d{double(i), double(j), double(k)} * inverse_grid_factor;
                const Vec3f cf{float(c[0]), float(c[1]), float(c[2])};
                Vec3f E{0.0f, 0.0f, 0.0f};
                float b = 1.0f;
                if (fire_on) {
                    const float f1 = fire.primary_curve.evaluate(shading_value(fire.primary.sample(cf)));
                    const float f2 = fire.secondary_bound()
                                         ? fire.secondary_curve.evaluate(shading_value(fire.secondary.sample(cf)))
                                         : f1;
                    E = fire.colour_map.evaluate(f1) * emission_scale;
                    // b is the part of the smoke the fire leaves visible. Here it only decides
                    // whether the lights are evaluated; build_medium() applies the same factor to
                    // the smoke's coefficients.
                    b = std::clamp(1.0f - f2 * occlusion, 0.0f, 1.0f);
                }
                Vec3f D{0.0f, 0.0f, 0.0f};
                // Points with a positive distance value get no direct light, and neither do points
                // whose smoke is fully hidden by fire. Both tests spare the walk over the lights.
                if (lit && b > 0.0f &&
                    (!V.distance_field ||
                     V.distance_field->sample_linear(cf[0], cf[1], cf[2]) <= 0.0f)) {
                    const Vec3d w = transform_point(V.cell_to_world, c);
                    Vec3f sum{0.0f, 0.0f, 0.0f};
                    L.begin();
                    while (!L.at_end()) {
                        Vec3f colour;
                        Vec3d direction;
                        while (L.sample(V, w, colour, direction)) sum += colour;
                        L.end_of_light(sum);
                        L.next();
                    }
                    D = sum * light_scale;
                }
                // Fire emission goes only into the scattered grid: the first sweep spreads it, but
                // the illumination at the point itself starts with direct light alone.
                illumination(i, j, k) = D;
                scattered(i, j, k) = E + D;
            }
            const int64_t done = ++rows_done;
            // Only thread 0 reads the timer and calls the callback, so neither needs a lock. The
            // other threads see a stop through the atomic flag at their next row.
            if (t == 0 && timer.elapsed() >= kProgressInterval) {
                timer.restart();
                if (ask(P, int32_t(done), int32_t(rows), 1)) stop.store(true);
            }
        }
    });
    ask(P, 1, 1, 1);
    // False when the callback stopped the loop; rows that were not reached keep the zeros written
    // above.
    return !stop.load();
}

// Fills one Vec4f per grid point: the first three components are the colour coefficients that turn
// passing light into deposits, the fourth is the extinction that attenuates the rays.
void MultipleScattering::build_medium(const ShadedVolume& V, FieldT<Vec4f>& medium) const {
    const Int3 n = illumination.dims();
    medium.resize(n);
    const ShaderBase& fire = V.fire;
    const ShaderBase& smoke = V.smoke;
    const bool fire_on = V.fire_enabled;
    // With one grid point per cell the channels are read at the points
    // themselves, without interpolation.
    const bool on_cells = grid_factor == 1.0;
    for_each_cell(n, [&](int i, int j, int k) {
        const Vec3f c{float(i * inverse_grid_factor), float(j * inverse_grid_factor),
                      float(k * inverse_grid_factor)};
        float e_fire = 0.0f, b = 1.0f;
        if (fire_on) {
            // The curve below is chosen by the same test, so a secondary channel is evaluated with
            // its own curve and the primary serves for both when there is no secondary.
            const FieldSampler& s = fire.secondary_bound() ? fire.secondary : fire.primary;
            const float value = shading_value(on_cells ? raw_value(s, i, j, k) : linear_or_zero(s, c));
            const RationalSpline& curve = fire.secondary_bound() ? fire.secondary_curve : fire.primary_curve;
            e_fire = curve.evaluate(value) * fire.density_scale;
            b = std::clamp(1.0f - e_fire * V.fire.occlusion_factor, 0.0f, 1.0f);
        }
        const float a = shading_value(on_cells ? raw_value(smoke.primary, i, j, k) : smoke.primary.sample(c));
        const float h = smoke.primary_curve.evaluate(a);
        // The primary channel sets the smoke's colour and, without a secondary channel, its
        // opacity too.
        float o = h;
        if (smoke.secondary_bound())
            o = smoke.secondary_curve.evaluate(
                shading_value(on_cells ? raw_value(smoke.secondary, i, j, k) : smoke.secondary.sample(c)));
        const Vec3f k_colour = smoke.colour_map.evaluate(h) * b;
        // The denser of smoke and fire counts, not their sum. With a smoke density scale of 2, o =
        // 0.5, e_fire = 0.4 and an occlusion factor of 1, b is 0.6, the smoke term is 0.6 and
        // sigma is 0.6 times the extinction scale.
        const float sigma = std::max(smoke.density_scale * o * b, e_fire) * extinction_scale;
        medium(i, j, k) = Vec4f{k_colour[0], k_colour[1], k_colour[2], sigma};
    });
}

bool MultipleScattering::compute(Lighting& lighting, ShadedVolume& V,
                                 const IlluminationProgress& P) {
    if (!V.current_frame) return false;
    // Progress steps in total: six passes per sweep with up to ten steps each.
    const int32_t T = 60 * sweeps;
    Timer timer;
    timer.start();
    ask(P, 0, 1, 1);

    // The sweeps read the channels as they appear at the frame time; the
    // samplers go back to the frame's own channels at the end.
    const FieldSampler kept[4] = {V.smoke.primary, V.smoke.secondary, V.fire.primary,
                                  V.fire.secondary};
    if (V.smoke_enabled && V.smoke_time_offset != 0.0) {
        for (FieldSampler* s : {&V.smoke.primary, &V.smoke.secondary})
            if (s->cpu_field()) warp_channel(*s, V, V.smoke_time_shift, V.smoke_noise);
    }
    if (V.fire_enabled && V.fire_time_offset != 0.0) {
        for (FieldSampler* s : {&V.fire.primary, &V.fire.secondary})
            if (s->cpu_field()) warp_channel(*s, V, V.fire_time_shift, V.fire_noise);
    }

    bool result = true;
    initial_light(lighting, V, P);
    const Int3 n = illumination.dims();
    // Turns a length in grid steps into the unit the coefficients are applied in; trace_slice()
    // multiplies every piece length by it.
    const double F = inverse_grid_factor * unit_factor * V.cell_size;
    // Averages the deposits over all rays of a sweep, 6 passes times m * m directions times e * e
    // sub-samples, and divides the path unit F out again. With m = 2, e = 1 and F = 0.1 it is 1 /
    // 2.4, about 0.417.
    const double a = 1.0 / (6.0 * sweep.m * sweep.m * sweep.e * sweep.e * F);

    if (ask(P, 0, T, 2)) {
        result = false;
    } else {
        FieldT<Vec4f> medium;
        build_medium(V, medium);
        FieldT<Vec3f> source(n);
        int32_t c = 0;
        const int32_t dims[3] = {n.x, n.y, n.z};
        for (int32_t r = 0; r < sweeps && result; ++r) {
            log_message("sweep " + std::to_string(r) + " infnrm(U) " +
                            number_text(infinity_norm(scattered)),
                        0);
            // Deposits are added to this grid, and after the swap it still holds the previous
            // sweep's light, so it has to be cleared each time.
            for_each_element(next_scattered, [](Vec3f& v, int, int, int) { v = {0.0f, 0.0f, 0.0f}; });
            // Dividing by sigma makes the source term S * (1 - exp(-sigma * l)) approach u * l in
            // thin smoke. Points without extinction get 0 and are skipped by the same test in
            // propagate_block(). The source stays fixed for the whole sweep, so the order of the
            // six passes does not change what they read.
            for_each_cell(n, [&](int i, int j, int k) {
                const float sigma = medium(i, j, k)[3];
                const Vec3f& u = scattered(i, j, k);
                source(i, j, k) = sigma > 0.0f ? Vec3f{u[0] / sigma, u[1] / sigma, u[2] / sigma}
                                               : Vec3f{0.0f, 0.0f, 0.0f};
            });
            for (int32_t p = 0; p < 6 && result; ++p) {
                // Resets the ray states, so it belongs outside the block loop: the blocks of a
                // pass continue the same rays.
                sweep.setup_pass(n, p);
                const int32_t slices = dims[p % 3];
                const int32_t block = sweep.block_length(sweep.deposit_log_bytes);
                double q_last = 0.0;
                for (int32_t s0 = 0; s0 < slices && result; s0 += block) {
                    const int32_t s1 = std::min(slices, s0 + block);
                    sweep.begin_block(s0);
                    for (int32_t s = s0; s < s1; ++s) sweep.trace_slice(s, F);
                    sweep.propagate_block(medium, source, next_scattered);
                    // Tenths of the pass count as progress steps; the calls
                    // themselves are spaced in time.
                    for (int32_t s = s0; s < s1; ++s) {
                        const double q = double(s + 1) / slices;
                        // Slices narrower than a tenth are grouped, wider ones count singly: a
                        // pass of 5 slices adds 5 steps, so the count may stay below T until the
                        // closing call reports T of T.
                        if (q == 1.0 || q - q_last >= 0.1) {
                            if (timer.elapsed() >= kProgressInterval) {
                                timer.restart();
                                if (ask(P, c, T, 2)) {
                                    result = false;
                                    break;
                                }
                            }
                            ++c;
                            q_last = q;
                        }
                    }
                }
            }
            // Leaves before the swap, so an interrupted sweep adds nothing and the illumination
            // keeps only completed sweeps.
            if (!result) break;
            // Exchanges the two grids instead of copying; the old scattered light becomes the
            // buffer that the next sweep clears.
            scattered.swap(next_scattered);
            const float scale = float(a);
            FieldT<Vec3f>& I = illumination;
            FieldT<Vec3f>& U = scattered;
            for_each_element(U, [&](Vec3f& v, int i, int j, int k) {
                v *= scale;
                // Both grids have the same dimensions and element type, so their row padding
                // matches and the loop over whole rows stays in step.
                I.row(j, k)[i] += v;
            });
            // Tested after the sweep has been added, so the last small contribution still counts.
            if (infinity_norm(scattered) < kConvergedNorm) break;
        }
        if (result) {
            ask(P, T, T, 2);
            log_message("done infnrm(U) " + number_text(infinity_norm(scattered)) +
                            " infnrm(I) " + number_text(infinity_norm(illumination)),
                        0);
        }
    }

    // Runs after a stop request as well: the buffers are freed and the samplers restored on every
    // path that reached the warping. The illumination stays, as lookup() reads it.
    sweep.release();
    scattered = FieldT<Vec3f>();
    next_scattered = FieldT<Vec3f>();
    V.smoke.primary = kept[0];
    V.smoke.secondary = kept[1];
    V.fire.primary = kept[2];
    V.fire.secondary = kept[3];
    return result;
}

// Mode 2 blends 4 x 4 x 4 points smoothly and, near or beyond the border, falls back to linear
// interpolation that holds the edge values. Any other mode interpolates linearly and gives 0
// outside the grid.
Vec3f MultipleScattering::lookup(Lighting*, const VolumeRay&, const Vec3d& x) {
    const FieldT<Vec3f>& f = illumination;
    if (f.empty()) return {0.0f, 0.0f, 0.0f};
    const double q[3] = {x[0] * grid_factor, x[1] * grid_factor, x[2] * grid_factor};
    const int n[3] = {f.nx(), f.ny(), f.nz()};
    if (mode == 2) {
        bool inside = true;
        int c[3];
        for (int a = 0; a < 3; ++a) {
            // Guards the conversion to int, which is undefined for NaN and for values out of
            // range; NaN fails the comparison.
            const bool finite = std::fabs(q[a]) < 2147483647.0;
            c[a] = finite ? int(q[a]) : 0;
            // The stencil reads c - 1 to c + 2, so with n = 10 the cell must lie in 1 to 7. An
            // axis with fewer than 4 points has no such cell.
            inside = inside && finite && c[a] >= 1 && c[a] <= n[a] - 3;
        }
        if (!inside) return trilinear_clamped(f, q);
        float wx[4], wy[4], wz[4];
        // At fraction 0 the weights are 1/6, 2/3, 1/6 and 0, so the result is smoothed and need
        // not equal the stored value even on a grid point.
        illumination::bspline_weights4(float(q[0] - c[0]), wx);
        illumination::bspline_weights4(float(q[1] - c[1]), wy);
        illumination::bspline_weights4(float(q[2] - c[2]), wz);
        Vec3f sum{0.0f, 0.0f, 0.0f};
        for (int kk = 0; kk < 4; ++kk)
            for (int jj = 0; jj < 4; ++jj) {
                const Vec3f* row = f.row(c[1] - 1 + jj, c[2] - 1 + kk) + (c[0] - 1);
                const Vec3f r = row[0] * wx[0] + row[1] * wx[1] + row[2] * wx[2] + row[3] * wx[3];
                sum += r * (wy[jj] * wz[kk]);
            }
        return sum;
    }
    int c[3];
    float t[3];
    for (int a = 0; a < 3; ++a) {
        // The negated form also sends NaN to the zero result, before stencil_cell() would convert
        // it to int.
        if (!(q[a] >= 0.0 && q[a] <= double(n[a] - 1))) return {0.0f, 0.0f, 0.0f};
        c[a] = stencil_cell(q[a], n[a]);
        t[a] = float(q[a] - c[a]);
    }
    return trilinear_in_cell(f, c, t);
}

}  // namespace nbx
