#include "Core/math/multigrid_solver3d.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <emmintrin.h>
#include <omp.h>

// NBX_NO_MULTIVERSIONING (the sanitizer builds) keeps the plain loops only:
// no instruction-set clones and no choice at run time.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && \
    !defined(NBX_NO_MULTIVERSIONING)
#include <immintrin.h>
#define NBX_MG_X86 1
#define NBX_INLINE inline __attribute__((always_inline))
#else
#define NBX_MG_X86 0
#define NBX_INLINE inline
#endif

#include "Core/math/grid/grid_loops.h"
#include "Core/math/grid/multigrid_cells.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

using nbx::FieldT;
using nbx::Int3;

namespace {

constexpr const char* kSource = __FILE__;
constexpr int kLineSolve = 162;
constexpr int kLineAbort = 281;

// Levels of a V-cycle with fewer cells than this are worked by one thread of
// the cycle's team: their passes take less than passing the team's barriers,
// and on a busy machine each barrier waits until the team's slowest thread
// is scheduled again.
constexpr int64_t kTeamLevelCells = 65536;

// The most half-sweeps a pass over a level runs with one barrier: the
// prolongation's two and two sweeps of two colours, on the finest level
// also the cycle's residual. A share of 2 levels - 1 planes holds such a
// pass (see split_ends): a level is worked by no more threads than it has
// such shares, since a thread more splits its passes into several with a
// barrier before each.
int deepest_pass_levels(int level) { return 2 + 4 + (level == 0 ? 1 : 0); }

Int3 halved(Int3 m) { return {std::max(m.x / 2, 1), std::max(m.y / 2, 1), std::max(m.z / 2, 1)}; }
bool any_above_one(Int3 m) { return m.x > 1 || m.y > 1 || m.z > 1; }

// ---- instruction sets -----------------------------------------------------------
// The relaxation and residual run in double precision on runs of 8 (AVX-512)
// or 4 (AVX2) cells of a row, or cell by cell, picked once from the processor.
// Every variant does the same operations in the same order with no
// contraction, so all give the same bits. Loads widen floats to doubles and
// stores narrow them back; values cross function boundaries by reference
// only, so the variants' calling conventions never meet.

struct ScalarOps {
    using V = double;
    static constexpr int lanes = 1;
    static void load(const float* p, V& v) { v = *p; }
    static void store(float* p, const V& v) { *p = static_cast<float>(v); }
};

#if NBX_MG_X86
typedef double Doubles4 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));

struct Avx2Ops {
    using V = Doubles4;
    static constexpr int lanes = 4;
    __attribute__((target("avx2"))) static void load(const float* p, V& v) {
        v = _mm256_cvtps_pd(_mm_loadu_ps(p));
    }
    __attribute__((target("avx2"))) static void store(float* p, const V& v) {
        _mm_storeu_ps(p, _mm256_cvtpd_ps(v));
    }
    // Lanes below `count` of eight.
    __attribute__((target("avx2"))) static __m256i first_lanes(int count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    // Cells of one colour along a row: p[0], p[2], ..., p[2n - 2] (n <= 4);
    // the other lanes are 0.
    __attribute__((target("avx2"))) static void load_every_second(const float* p, V& v, int n = 4) {
        const __m256 raw = n == 4 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, first_lanes(2 * n - 1));
        const __m256 w = _mm256_permutevar8x32_ps(raw, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0));
        v = _mm256_cvtps_pd(_mm256_castps256_ps128(w));
    }
    // The first n floats at src (n <= 4) to p[0], p[2], ..., p[2n - 2]; the
    // cells between keep their values. A full run blends the new values into
    // the eight cells it spans and stores them whole: masked stores are
    // microcoded and far slower than a load, a blend and a store on some
    // processors with AVX2 (AMD before Zen 4). Rewriting the other colour's
    // cells with the values just read is safe: only the thread relaxing
    // this plane writes it, and it writes the other colour in another pass.
    // The row's last interior cell, relaxed on its own, may lie among the
    // eight; write_back stores its new value after the runs.
    __attribute__((target("avx2"))) static void store_every_second(float* p, const float* src, int n) {
        if (n < 4) {
            for (int q = 0; q < n; ++q) p[2 * q] = src[q];
            return;
        }
        const __m256 w = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(src)),
                                                  _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
        _mm256_storeu_ps(p, _mm256_blend_ps(_mm256_loadu_ps(p), w, 0x55));
    }
};

struct Avx512Ops {
    using V = Doubles8;
    static constexpr int lanes = 8;
    __attribute__((target("avx512f"))) static void load(const float* p, V& v) {
        v = _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p));
    }
    __attribute__((target("avx512f"))) static void store(float* p, const V& v) {
        _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(0xFF, v));
    }
    // Cells of one colour along a row: p[0], p[2], ..., p[2n - 2] (n <= 8);
    // the other lanes are 0. Full runs load without a mask, which is cheaper.
    __attribute__((target("avx512f"))) static void load_every_second(const float* p, V& v,
                                                                     int n = 8) {
        const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0);
        const __m512 raw = n == 8 ? _mm512_loadu_ps(p)
                                  : _mm512_maskz_loadu_ps(__mmask16((1u << (2 * n - 1)) - 1), p);
        const __m512 w = _mm512_maskz_permutexvar_ps(0xFFFF, even, raw);
        const __m256 low = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(w), 0));
        v = _mm512_maskz_cvtps_pd(0xFF, low);
    }
    // The first n floats at src (n <= 8) to p[0], p[2], ..., p[2n - 2]; the
    // cells between keep their values.
    __attribute__((target("avx512f"))) static void store_every_second(float* p, const float* src,
                                                                      int n) {
        const __m512i spread = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        const __m512 w = _mm512_maskz_permutexvar_ps(0xFFFF, spread, _mm512_maskz_loadu_ps(0x00FF, src));
        _mm512_mask_storeu_ps(p, __mmask16(0x5555u & ((1u << (2 * n)) - 1)), w);
    }
};
#endif

// ---- per-cell operator --------------------------------------------------------------
// The formulas are multigrid_cells.h's, shared with the kernels; here the
// loads of a cell's neighbours for the value type of an instruction set.

using nbx::RBGSWeights;
using nbx::multigrid_cell::Around;
using Weights = RBGSWeights<double>;

template <class P>
NBX_INLINE void load_around(const float* c, ptrdiff_t sy, ptrdiff_t sz, Around<typename P::V>& a) {
    P::load(c - 1, a.xm);
    P::load(c + 1, a.xp);
    P::load(c - sy, a.ym);
    P::load(c + sy, a.yp);
    P::load(c - sz, a.zm);
    P::load(c + sz, a.zp);
}

template <bool LX, bool LY, bool LZ>
NBX_INLINE float relaxed_cell(const float* c, float b, ptrdiff_t sy, ptrdiff_t sz,
                              const Weights& k) {
    Around<double> a;
    load_around<ScalarOps>(c, sy, sz, a);
    return static_cast<float>(nbx::multigrid_cell::relaxed<LX, LY, LZ>(double(b), a, k));
}

template <bool LX, bool LY, bool LZ>
NBX_INLINE float residual_cell(const float* c, float b, ptrdiff_t sy, ptrdiff_t sz,
                               const Weights& k) {
    Around<double> a;
    load_around<ScalarOps>(c, sy, sz, a);
    return static_cast<float>(
        nbx::multigrid_cell::residual<LX, LY, LZ>(double(*c), double(b), a, k));
}

// ---- rows and planes ------------------------------------------------------------------

struct Grid {
    int nx, ny, nz;
    ptrdiff_t sy, sz;
};

Grid grid_of(const FieldT<float>& f) {
    return {f.nx(), f.ny(), f.nz(), f.pitch(), static_cast<ptrdiff_t>(f.pitch()) * f.ny()};
}

// Relaxes the cells of a row whose x index has parity `par`, one at a time.
template <bool LY, bool LZ>
NBX_INLINE void relax_row(float* xr, const float* br, const Grid& g, int par, const Weights& s) {
    const int last = g.nx - 2;
    for (int i = 2 - par; i < last; i += 2)
        xr[i] = relaxed_cell<false, LY, LZ>(xr + i, br[i], g.sy, g.sz, s);
    if ((last & 1) == par) xr[last] = relaxed_cell<true, LY, LZ>(xr + last, br[last], g.sy, g.sz, s);
}

template <class P, bool LY, bool LZ>
NBX_INLINE void residual_row(float* rr, const float* xr, const float* br, const Grid& g,
                             const Weights& s) {
    using V = typename P::V;
    const int last = g.nx - 2;
    int i = 1;
    for (; i + P::lanes <= last; i += P::lanes) {
        V c, b;
        Around<V> a;
        P::load(xr + i, c);
        P::load(br + i, b);
        load_around<P>(xr + i, g.sy, g.sz, a);
        P::store(rr + i, nbx::multigrid_cell::residual<false, LY, LZ>(c, b, a, s));
    }
    for (; i < last; ++i) rr[i] = residual_cell<false, LY, LZ>(xr + i, br[i], g.sy, g.sz, s);
    rr[last] = residual_cell<true, LY, LZ>(xr + last, br[last], g.sy, g.sz, s);
}

void relax_plane_scalar(float* x, const float* b, const Grid& g, int k, int colour,
                        const Weights& s) {
    const bool lz = k == g.nz - 2;
    for (int j = 1; j <= g.ny - 2; ++j) {
        const ptrdiff_t o = j * g.sy + k * g.sz;
        const int par = (colour + j + k) & 1;
        const bool ly = j == g.ny - 2;
        if (!ly && !lz) relax_row<false, false>(x + o, b + o, g, par, s);
        else if (ly && !lz) relax_row<true, false>(x + o, b + o, g, par, s);
        else if (!ly) relax_row<false, true>(x + o, b + o, g, par, s);
        else relax_row<true, true>(x + o, b + o, g, par, s);
    }
}

// Rows step_y, 2 step_y, ... <= ny-3 and the last row of plane k. Whole rows
// are computed even when only every second cell is read: the extra cells cost
// no memory traffic and are overwritten before any read.
template <class P>
NBX_INLINE void residual_plane(float* r, const float* x, const float* b, const Grid& g, int k,
                               int step_y, const Weights& s) {
    const bool lz = k == g.nz - 2;
    const int regular_rows = (g.ny - 3) / step_y;
    for (int n = 1; n <= regular_rows + 1; ++n) {
        const bool ly = n > regular_rows;
        const int j = ly ? g.ny - 2 : n * step_y;
        const ptrdiff_t o = j * g.sy + k * g.sz;
        if (!ly && !lz) residual_row<P, false, false>(r + o, x + o, b + o, g, s);
        else if (ly && !lz) residual_row<P, true, false>(r + o, x + o, b + o, g, s);
        else if (!ly) residual_row<P, false, true>(r + o, x + o, b + o, g, s);
        else residual_row<P, true, true>(r + o, x + o, b + o, g, s);
    }
}

// The largest of `largest` and the magnitudes of n floats, NaN left out. A
// largest magnitude does not depend on the order in which cells are taken.
float row_magnitude(const float* row, int n, float largest) {
    const int whole = n & ~3;
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 acc = _mm_set1_ps(largest);
    float tail = largest;
    // max_ps(v, acc) keeps acc when v is NaN.
    for (int i = 0; i < whole; i += 4) acc = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(row + i), magnitude), acc);
    for (int i = whole; i < n; ++i) {
        const float v = std::fabs(row[i]);
        tail = v > tail ? v : tail;
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, acc);
    return std::max({tail, lanes[0], lanes[1], lanes[2], lanes[3]});
}

__attribute__((noinline)) float* residual_row_scratch(size_t floats) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < floats) scratch.resize(floats);
    return scratch.data();
}

// The largest of `largest` and the magnitudes of plane k's residual, NaN
// left out, without storing the residual: each row is computed into a
// scratch row that stays in the cache. The same values as residual_plane
// (step 1) writes, so the same norm as the stored plane's.
template <class P>
NBX_INLINE float residual_norm_plane(const float* x, const float* b, const Grid& g, int k,
                                     const Weights& s, float largest) {
    float* rr = residual_row_scratch(static_cast<size_t>(g.nx) + 16);
    const bool lz = k == g.nz - 2;
    for (int j = 1; j <= g.ny - 2; ++j) {
        const ptrdiff_t o = j * g.sy + k * g.sz;
        const bool ly = j == g.ny - 2;
        if (!ly && !lz) residual_row<P, false, false>(rr, x + o, b + o, g, s);
        else if (ly && !lz) residual_row<P, true, false>(rr, x + o, b + o, g, s);
        else if (!ly) residual_row<P, false, true>(rr, x + o, b + o, g, s);
        else residual_row<P, true, true>(rr, x + o, b + o, g, s);
        largest = row_magnitude(rr + 1, g.nx - 2, largest);
    }
    return largest;
}

using RelaxFn = void (*)(float*, const float*, const Grid&, int, int, const Weights&);
using ResidualFn = void (*)(float*, const float*, const float*, const Grid&, int, int,
                            const Weights&);
using ResidualNormFn = float (*)(const float*, const float*, const Grid&, int, const Weights&,
                                 float);

void residual_plane_scalar(float* r, const float* x, const float* b, const Grid& g, int k,
                           int step_y, const Weights& s) {
    residual_plane<ScalarOps>(r, x, b, g, k, step_y, s);
}

float residual_norm_plane_scalar(const float* x, const float* b, const Grid& g, int k,
                                 const Weights& s, float largest) {
    return residual_norm_plane<ScalarOps>(x, b, g, k, s, largest);
}

#if NBX_MG_X86
// flatten pulls the instruction set's loads and stores into these bodies.
__attribute__((target("avx2"), flatten)) void residual_plane_avx2(
    float* r, const float* x, const float* b, const Grid& g, int k, int step_y,
    const Weights& s) {
    residual_plane<Avx2Ops>(r, x, b, g, k, step_y, s);
}
// The vector relaxations compute only the chosen colour, 8 (AVX-512) or 4
// (AVX2) cells at a time from every second cell of the rows. New values of a
// row are written back only after the next row is computed: the next row's
// loads span the cells just written (though they use only the other colour),
// and a load that overlaps a store in flight only partly (a masked store, or
// a whole run at another offset) waits until the store has left the core.
struct PendingRow {
    float* xr = nullptr;
    int first = 0, count = 0;  // chosen cells first + 2m, m < count
    bool has_last = false;     // the row's last cell is chosen
    float last_value = 0.0f;
    float* values = nullptr;   // count values, 8 spare
};

template <class P, bool LY, bool LZ>
NBX_INLINE void relax_chosen(float* xr, const float* br, const Grid& g, int par,
                             const Weights& s, PendingRow& out) {
    using V = typename P::V;
    constexpr int L = P::lanes;
    const int last = g.nx - 2;
    out.xr = xr;
    out.first = 2 - par;
    out.count = (last - out.first + 1) / 2;
    for (int m = 0; m < out.count; m += L) {
        const int n = std::min(L, out.count - m);
        const int i = out.first + 2 * m;
        V b;
        Around<V> a;
        P::load_every_second(br + i, b, n);
        P::load_every_second(xr + i - 1, a.xm, n);
        P::load_every_second(xr + i + 1, a.xp, n);
        P::load_every_second(xr + i - g.sy, a.ym, n);
        P::load_every_second(xr + i + g.sy, a.yp, n);
        P::load_every_second(xr + i - g.sz, a.zm, n);
        P::load_every_second(xr + i + g.sz, a.zp, n);
        P::store(out.values + m, nbx::multigrid_cell::relaxed<false, LY, LZ>(b, a, s));
    }
    out.has_last = (last & 1) == par;
    if (out.has_last) out.last_value = relaxed_cell<true, LY, LZ>(xr + last, br[last], g.sy, g.sz, s);
}

template <class P>
NBX_INLINE void write_back(const PendingRow& row, int last) {
    for (int m = 0; m < row.count; m += P::lanes)
        P::store_every_second(row.xr + row.first + 2 * m, row.values + m,
                              std::min(P::lanes, row.count - m));
    if (row.has_last) row.xr[last] = row.last_value;
}

__attribute__((noinline)) float* relax_scratch(size_t floats) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < floats) scratch.resize(floats);
    return scratch.data();
}

template <class P>
NBX_INLINE void relax_plane_chosen(float* x, const float* b, const Grid& g, int k, int colour,
                                   const Weights& s) {
    const int row_floats = g.nx / 2 + 16;
    float* scratch = relax_scratch(2 * static_cast<size_t>(row_floats));
    PendingRow rows[2];
    rows[0].values = scratch;
    rows[1].values = scratch + row_floats;
    const bool lz = k == g.nz - 2;
    for (int j = 1; j <= g.ny - 2; ++j) {
        const ptrdiff_t o = j * g.sy + k * g.sz;
        const int par = (colour + j + k) & 1;
        const bool ly = j == g.ny - 2;
        PendingRow& row = rows[j & 1];
        if (!ly && !lz) relax_chosen<P, false, false>(x + o, b + o, g, par, s, row);
        else if (ly && !lz) relax_chosen<P, true, false>(x + o, b + o, g, par, s, row);
        else if (!ly) relax_chosen<P, false, true>(x + o, b + o, g, par, s, row);
        else relax_chosen<P, true, true>(x + o, b + o, g, par, s, row);
        if (j > 1) write_back<P>(rows[(j - 1) & 1], g.nx - 2);
    }
    write_back<P>(rows[(g.ny - 2) & 1], g.nx - 2);
}

__attribute__((target("avx2"), flatten)) void relax_plane_avx2(
    float* x, const float* b, const Grid& g, int k, int colour, const Weights& s) {
    relax_plane_chosen<Avx2Ops>(x, b, g, k, colour, s);
}

__attribute__((target("avx512f"), flatten)) void relax_plane_avx512(
    float* x, const float* b, const Grid& g, int k, int colour, const Weights& s) {
    relax_plane_chosen<Avx512Ops>(x, b, g, k, colour, s);
}

__attribute__((target("avx512f"), flatten)) void residual_plane_avx512(
    float* r, const float* x, const float* b, const Grid& g, int k, int step_y,
    const Weights& s) {
    residual_plane<Avx512Ops>(r, x, b, g, k, step_y, s);
}

__attribute__((target("avx2"), flatten)) float residual_norm_plane_avx2(
    const float* x, const float* b, const Grid& g, int k, const Weights& s, float largest) {
    return residual_norm_plane<Avx2Ops>(x, b, g, k, s, largest);
}

__attribute__((target("avx512f"), flatten)) float residual_norm_plane_avx512(
    const float* x, const float* b, const Grid& g, int k, const Weights& s, float largest) {
    return residual_norm_plane<Avx512Ops>(x, b, g, k, s, largest);
}
#endif

struct Kernels {
    RelaxFn relax;
    ResidualFn residual;
    ResidualNormFn residual_norm;
};

int best_instruction_set() {
#if NBX_MG_X86 && !defined(NBX_NO_MULTIVERSIONING)  // sanitizer builds: the plain loops
    __builtin_cpu_init();  // may run before the processor data is filled in
    if (__builtin_cpu_supports("avx512f")) return 2;
    if (__builtin_cpu_supports("avx2")) return 1;
#endif
    return 0;
}

Kernels kernels_of(int set) {
#if NBX_MG_X86
    if (set == 2) return {relax_plane_avx512, residual_plane_avx512, residual_norm_plane_avx512};
    if (set == 1) return {relax_plane_avx2, residual_plane_avx2, residual_norm_plane_avx2};
#endif
    (void)set;
    return {relax_plane_scalar, residual_plane_scalar, residual_norm_plane_scalar};
}

// The set that relaxes fastest here, measured once per process. Having an
// instruction set does not make its loops faster: where the processor splits
// wide vectors or microcodes the masked and permuting instructions, the plain
// loops can win. Every set gives the same bits, so the choice changes only
// the time. The grid is small enough to stay in the caches, which is where
// the loops differ (from memory they all wait for the same bandwidth).
int measured_instruction_set() {
    const int best = best_instruction_set();
    if (best == 0) return 0;
    FieldT<float> x(130, 34, 18), b(130, 34, 18);
    for (int64_t e = 0; e < x.element_count(); ++e) {
        x.data()[e] = static_cast<float>(e % 7) * 0.125f;
        b.data()[e] = static_cast<float>(e % 5) * 0.25f;
    }
    const Grid g = grid_of(x);
    const Weights st = nbx::rbgs_weights<double>(RBGSStencil(1.0, 1.0, 1.0, 1.0), true);
    double fastest[3] = {1e30, 1e30, 1e30};
    // Rounds alternate the sets, so a busy moment of the machine costs
    // every set alike; each set keeps its best round.
    for (int round = 0; round < 5; ++round)
        for (int set = 0; set <= best; ++set) {
            const RelaxFn relax = kernels_of(set).relax;
            const double t0 = omp_get_wtime();
            for (int colour = 0; colour < 2; ++colour)
                for (int k = 1; k <= g.nz - 2; ++k) relax(x.data(), b.data(), g, k, colour, st);
            fastest[set] = std::min(fastest[set], omp_get_wtime() - t0);
        }
    int choice = best;
    // A wider set must be clearly faster to be taken over a narrower one.
    for (int set = best - 1; set >= 0; --set)
        if (fastest[set] < 0.95 * fastest[choice]) choice = set;
    return choice;
}

int automatic_instruction_set() {
    static const int choice = measured_instruction_set();
    return choice;
}

// -1: the measured choice; otherwise the set a caller asked for.
std::atomic<int> g_forced_set{-1};

Kernels kernels() {
    const int forced = g_forced_set.load(std::memory_order_relaxed);
    return kernels_of(forced >= 0 ? forced : automatic_instruction_set());
}

// ---- border step ------------------------------------------------------------------------
// Per face in the order x-low, x-high, y-low, y-high, z-low, z-high: mode 1
// copies the adjacent interior plane into the border plane, any other mode
// clears it. A copy needs a second plane to copy from.

// The x and y faces of plane k.
void border_xy(FieldT<float>& f, int k, const int* mode) {
    const int nx = f.nx(), ny = f.ny();
    for (int j = 0; j < ny; ++j) {
        float* r = f.row(j, k);
        if (mode[0] != 1) r[0] = 0.0f;
        else if (nx > 1) r[0] = r[1];
        if (mode[1] != 1) r[nx - 1] = 0.0f;
        else if (nx > 1) r[nx - 1] = r[nx - 2];
    }
    if (mode[2] != 1) std::fill_n(f.row(0, k), nx, 0.0f);
    else if (ny > 1) std::copy_n(f.row(1, k), nx, f.row(0, k));
    if (mode[3] != 1) std::fill_n(f.row(ny - 1, k), nx, 0.0f);
    else if (ny > 1) std::copy_n(f.row(ny - 2, k), nx, f.row(ny - 1, k));
}

// Row j of the z-low (high = false) or z-high face.
void border_z_row(FieldT<float>& f, int j, bool high, const int* mode) {
    const int nx = f.nx(), nz = f.nz();
    const int border = high ? nz - 1 : 0;
    if (mode[high ? 5 : 4] != 1) std::fill_n(f.row(j, border), nx, 0.0f);
    else if (nz > 1) std::copy_n(f.row(j, high ? nz - 2 : 1), nx, f.row(j, border));
}

void border_z(FieldT<float>& f, bool high, const int* mode) {
    for (int j = 0; j < f.ny(); ++j) border_z_row(f, j, high, mode);
}

// Plane k's border cells set to 0: all of it for the first and last plane.
void zero_border_of_plane(FieldT<float>& f, int k) {
    const int nx = f.nx(), ny = f.ny(), nz = f.nz();
    if (f.empty()) return;
    if (k == 0 || k == nz - 1) {
        for (int j = 0; j < ny; ++j) std::fill_n(f.row(j, k), nx, 0.0f);
        return;
    }
    std::fill_n(f.row(0, k), nx, 0.0f);
    std::fill_n(f.row(ny - 1, k), nx, 0.0f);
    for (int j = 1; j < ny - 1; ++j) {
        float* r = f.row(j, k);
        r[0] = 0.0f;
        r[nx - 1] = 0.0f;
    }
}

// The largest of `largest` and the magnitudes of plane k's cells, NaN cells
// left out: the plane's part of FieldT::infnorm, taken while the plane is
// still in the cache.
float plane_magnitude(const FieldT<float>& f, int k, float largest) {
    for (int j = 0; j < f.ny(); ++j) largest = row_magnitude(f.row(j, k), f.nx(), largest);
    return largest;
}

// Whether every cell of plane k is finite: v * 0 is 0 for a finite v and NaN
// for an infinite one or NaN, and a NaN stays in the sum.
bool plane_finite(const FieldT<float>& f, int k) {
    const int nx = f.nx(), whole = nx & ~3;
    const __m128 zero = _mm_setzero_ps();
    __m128 acc = zero;
    float tail = 0.0f;
    for (int j = 0; j < f.ny(); ++j) {
        const float* row = f.row(j, k);
        for (int i = 0; i < whole; i += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(row + i), zero));
        for (int i = whole; i < nx; ++i) tail += row[i] * 0.0f;
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, acc);
    return std::isfinite(tail + lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

RBGSStencil stencil_of(int level, const std::array<double, 3>& spacing) {
    return RBGSStencil(static_cast<double>(int64_t(1) << level), spacing[0], spacing[1], spacing[2]);
}

}  // namespace

namespace nbx {

template <class T>
void FieldT<T>::apply_border_conditions(const MultigridSolver3D& solver)
    requires std::same_as<T, float> {
    if (empty()) return;
    const int* mode = solver.boundary_mode;
    // x and y faces plane by plane; the z faces copy whole planes and so come
    // after every plane has its x and y borders.
#pragma omp parallel for schedule(static) if (parallel_worthwhile(cell_count()))
    for (int k = 0; k < nz_; ++k) border_xy(*this, k, mode);
#pragma omp parallel for schedule(static) if (parallel_worthwhile(cell_count()))
    for (int j = 0; j < ny_; ++j) {
        border_z_row(*this, j, false, mode);
        border_z_row(*this, j, true, mode);
    }
}

template void FieldT<float>::apply_border_conditions(const MultigridSolver3D&);

}  // namespace nbx

// ---- stencil records ---------------------------------------------------------------

RBGSStencil::RBGSStencil(double h, double sx, double sy, double sz) {
    neighbours = 6.0;
    inv_neighbours = 1.0 / 6.0;
    h2 = h * h;
    inv_h2 = 1.0 / h2;
    wx_far = 2.0 / ((h + sx) * sx);
    wx_near = 2.0 / ((h + sx) * h);
    wy_far = 2.0 / ((h + sy) * sy);
    wy_near = 2.0 / ((h + sy) * h);
    wz_far = 2.0 / ((h + sz) * sz);
    wz_near = 2.0 / ((h + sz) * h);
    diag_x = 4.0 * inv_h2 + wx_far + wx_near;
    diag_y = 4.0 * inv_h2 + wy_far + wy_near;
    diag_z = 4.0 * inv_h2 + wz_far + wz_near;
    diag_yz = 2.0 * inv_h2 + wy_far + wy_near + wz_far + wz_near;
    diag_xz = 2.0 * inv_h2 + wx_far + wx_near + wz_far + wz_near;
    diag_xy = 2.0 * inv_h2 + wx_far + wx_near + wy_far + wy_near;
    diag_xyz = wx_far + wx_near + wy_far + wy_near + wz_far + wz_near;
    inv_diag_x = 1.0 / diag_x;
    inv_diag_y = 1.0 / diag_y;
    inv_diag_z = 1.0 / diag_z;
    inv_diag_yz = 1.0 / diag_yz;
    inv_diag_xz = 1.0 / diag_xz;
    inv_diag_xy = 1.0 / diag_xy;
    inv_diag_xyz = 1.0 / diag_xyz;
}

namespace nbx {

std::vector<MultigridLevel> multigrid_levels(Int3 cells) {
    std::vector<MultigridLevel> levels{{cells, {1.0, 1.0, 1.0}}};
    Int3 m{cells.x - 2, cells.y - 2, cells.z - 2};
    // A grid without interior cells has nothing to coarsen (and a coarse
    // level would be larger than it): it keeps its single level.
    if (m.x < 1 || m.y < 1 || m.z < 1) return levels;
    for (int k = 0; any_above_one(m); ++k) {
        const double step = static_cast<double>(int64_t(1) << k);
        const std::array<double, 3>& s = levels.back().spacing;
        const int sizes[3] = {m.x, m.y, m.z};
        std::array<double, 3> next;
        for (int a = 0; a < 3; ++a)
            next[a] = s[a] + ((sizes[a] % 2 == 1 && sizes[a] != 1) ? step : 0.0);
        m = halved(m);
        levels.push_back({Int3{m.x + 2, m.y + 2, m.z + 2}, next});
    }
    return levels;
}

// The kernel argument and the CPU loops' weights are one filling rule in two
// precisions.
template <class T>
RBGSWeights<T> rbgs_weights(const RBGSStencil& s, bool relaxation) {
    const auto f = [](double v) { return static_cast<T>(v); };
    RBGSWeights<T> k;
    k.centre = f(relaxation ? s.inv_neighbours : s.neighbours);
    k.rhs_scale = f(relaxation ? s.inv_h2 : s.h2);
    k.neighbour_weight = f(s.inv_h2);
    k.wx_far = f(s.wx_far);
    k.wx_near = f(s.wx_near);
    k.wy_far = f(s.wy_far);
    k.wy_near = f(s.wy_near);
    k.wz_far = f(s.wz_far);
    k.wz_near = f(s.wz_near);
    k.last_x = f(relaxation ? s.inv_diag_x : s.diag_x);
    k.last_y = f(relaxation ? s.inv_diag_y : s.diag_y);
    k.last_z = f(relaxation ? s.inv_diag_z : s.diag_z);
    k.last_yz = f(relaxation ? s.inv_diag_yz : s.diag_yz);
    k.last_xz = f(relaxation ? s.inv_diag_xz : s.diag_xz);
    k.last_xy = f(relaxation ? s.inv_diag_xy : s.diag_xy);
    k.last_xyz = f(relaxation ? s.inv_diag_xyz : s.diag_xyz);
    return k;
}

template RBGSWeights<float> rbgs_weights<float>(const RBGSStencil&, bool);
template RBGSWeights<double> rbgs_weights<double>(const RBGSStencil&, bool);

RBGSCoeffs RBGSCoeffs::relaxation(const RBGSStencil& s) {
    RBGSCoeffs c;
    static_cast<RBGSWeights<float>&>(c) = rbgs_weights<float>(s, true);
    return c;
}

RBGSCoeffs RBGSCoeffs::residual(const RBGSStencil& s) {
    RBGSCoeffs c;
    static_cast<RBGSWeights<float>&>(c) = rbgs_weights<float>(s, false);
    return c;
}

}  // namespace nbx

// ---- solver ------------------------------------------------------------------------

MultigridSolver3D::MultigridSolver3D(bool log_convergence) : log_convergence_(log_convergence) {}

MultigridSolver3D::~MultigridSolver3D() { freeLevels(); }

Int3 MultigridSolver3D::level_dims(int level) const { return r_[level]->dims(); }

void MultigridSolver3D::release_levels() {
    x_.clear();
    b_.clear();
    r_.clear();
    spacing_.clear();
    views_.clear();
    grid_ = {0, 0, 0};
}

void MultigridSolver3D::freeLevels() {
    std::lock_guard<std::mutex> lock(mutex_);
    release_levels();
}

void MultigridSolver3D::allocateLevels(int nx, int ny, int nz, FieldT<float>& work,
                                       FieldT<float>& buffer) {
    freeLevels();
    if (nx <= 0 || ny <= 0 || nz <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);

    const std::vector<nbx::MultigridLevel> levels = nbx::multigrid_levels(Int3{nx, ny, nz});
    const int count = static_cast<int>(levels.size());
    int64_t total = 0;
    for (int k = 1; k < count; ++k) {
        const Int3 d = levels[k].dims;
        total += 3 * static_cast<int64_t>(FieldT<float>::pitch_for(d.x)) * d.y * d.z;
    }

    x_.assign(count, nullptr);
    b_.assign(count, nullptr);
    r_.assign(count, nullptr);
    spacing_.resize(count);
    for (int k = 0; k < count; ++k) spacing_[k] = levels[k].spacing;
    // A total beyond what one field can hold leaves the buffer as it is; the
    // capacity check below then reports it.
    if (buffer.capacity() < total && total <= INT_MAX) buffer.resize(static_cast<int>(total), 1, 1);

    float* base = buffer.data();
    const int64_t capacity = buffer.capacity();
    int64_t offset = 0;
    r_[0] = &work;
    for (int k = 1; k < count; ++k) {
        const Int3 d = levels[k].dims;
        const int64_t cells = static_cast<int64_t>(FieldT<float>::pitch_for(d.x)) * d.y * d.z;
        FieldT<float>** lists[3] = {&x_[k], &b_[k], &r_[k]};
        for (FieldT<float>** slot : lists) {
            offset = (offset + 3) & ~int64_t(3);  // 16-byte start
            if (offset + cells > capacity) {
                std::ostringstream msg;
                msg.imbue(std::locale::classic());
                msg << "MG buf too small for " << Int3{nx, ny, nz} << " l " << k << " "
                    << Int3{d.x - 2, d.y - 2, d.z - 2} << " (is " << work.dims() << " and "
                    << buffer.dims() << ")";
                release_levels();
                throw std::runtime_error(msg.str());
            }
            views_.push_back(std::make_unique<FieldT<float>>());
            views_.back()->wrap_memory(base + offset, d.x, d.y, d.z);
            *slot = views_.back().get();
            offset += cells;
        }
    }
    grid_ = {nx, ny, nz};
}

Int3 MultigridSolver3D::coarsening(int level) const {
    const Int3 f = r_[level]->dims(), c = r_[level + 1]->dims();
    return {f.x != c.x ? 2 : 1, f.y != c.y ? 2 : 1, f.z != c.z ? 2 : 1};
}

float MultigridSolver3D::solve(FieldT<float>& x, FieldT<float>& b, int* cycles, int max_cycles,
                               float tolerance, std::function<bool()> abort) {
    if (r_.empty() || x.dims() != b.dims() || x.dims() != r_[0]->dims() || x.dims() != grid_)
        throw nbx::FieldDimensionMismatchException(kSource, kLineSolve);

    // The level-0 entries and the callback belong to this call only, also
    // when a cycle throws.
    struct Scope {
        MultigridSolver3D& s;
        ~Scope() {
            s.x_[0] = nullptr;
            s.b_[0] = nullptr;
            s.abort_callback = nullptr;
        }
    } scope{*this};
    abort_callback = std::move(abort);
    x_[0] = &x;
    b_[0] = &b;
    // The norm is the one the cycle's last residual took.
    const float norm = nbx::run_multigrid_cycles(
        log_convergence_, cycle_count, max_cycles, tolerance, abort_callback,
        [&] { vCycle(); },
        [&] { return residual_norm(); }, [&] { x.fill(0.0f); });
    if (cycle_count == 0) solution_finite_.store(true, std::memory_order_relaxed);  // x is 0
    if (cycles) *cycles = cycle_count;
    return norm;
}

// ---- the V-cycle ------------------------------------------------------------------------
// One V(2,2) cycle is one parallel region: the team's threads split every
// pass of a level into contiguous shares of planes and meet at a barrier
// between passes, instead of a team started and joined for every pass. Each
// barrier costs the time the slowest thread takes to arrive and the others
// to wake, far more than the work between on a busy machine, so a level's
// work is gathered into as few passes as its shares allow: where they are
// deep enough, the prolongation, the smoothing and the residual that
// follows it are one pass with one barrier inside (see smooth()), and the
// level's borders and the residual's norm are taken on the way. A level is
// worked by the team's first threads, as many as it has shares deep enough
// for its deepest pass (the finest level of a 64^3 grid by four, of 128^3
// by eight, the next by five), the others waiting at the barrier after it;
// levels below kTeamLevelCells by the first thread alone. The team is
// started whole all the same (see PartTeamBarrier). Every cell is written by one
// thread from values that are final when it reads them, so the result does
// not depend on the number of threads.

namespace {

int part_begin(int count, int thread, int threads) {
    return static_cast<int>(int64_t(count) * thread / threads);
}

}  // namespace

int MultigridSolver3D::TeamPart::begin(int count) const { return part_begin(count, thread, threads); }
int MultigridSolver3D::TeamPart::end(int count) const { return part_begin(count, thread + 1, threads); }

void MultigridSolver3D::TeamPart::barrier() const {
    nbx::TeamShare{thread, threads, part}.barrier();
}

void MultigridSolver3D::vCycle() {
    aborted_.store(false, std::memory_order_relaxed);
    norm_bits_.store(0, std::memory_order_relaxed);
    solution_finite_.store(true, std::memory_order_relaxed);
    std::vector<nbx::PartTeamBarrier> barriers(static_cast<size_t>(level_count()));
    level_barriers_ = barriers.data();
    nbx::run_team_share(level_threads(0), [&](const nbx::TeamShare& share) {
        cycle(0, TeamPart{share.thread, share.threads, share.part});
    });
    level_barriers_ = nullptr;
    if (aborted_.load(std::memory_order_relaxed)) throw nbx::AbortException(kSource, kLineAbort);
}

// The abort callback is asked at every level a cycle visits, on the team's
// first thread, which is the calling thread. An exception cannot leave the
// team: a request is noted, the remaining passes skip their work but keep
// their barriers, and vCycle throws once the team is joined.
void MultigridSolver3D::cycle(int level, const TeamPart& team) {
    if (team.thread == 0 && !aborted_.load(std::memory_order_relaxed) && abort_callback &&
        abort_callback())
        aborted_.store(true, std::memory_order_relaxed);
    const int sharing = std::min(level_threads(level), team.threads);
    if (sharing < team.threads) {
        if (team.thread < sharing)
            visitLevel(level, TeamPart{team.thread, sharing, &level_barriers_[level]});
        team.barrier();
        return;
    }
    visitLevel(level, team);
}

int MultigridSolver3D::level_threads(int level) const {
    const FieldT<float>& r = *r_[level];
    if (r.cell_count() < kTeamLevelCells) return 1;
    return nbx::team_for_planes(r.cell_count(), r.nz() - 2, 2 * deepest_pass_levels(level) - 1);
}

void MultigridSolver3D::visitLevel(int level, const TeamPart& team) {
    // The smoothing that ends a level below the finest sets its borders for
    // the prolongation into the level above; the finest level's ends with
    // the cycle's residual.
    const After last = level == 0 ? After::residual : After::borders;
    if (level >= level_count() - 1) {
        if (!smooth(level, 1, team, last) && level == 0) residual(0, false, team);
        return;
    }
    if (!smooth(level, 2, team, After::restriction)) {
        residual(level, true, team);
        team.barrier();
    }
    cycle(level + 1, team);
    // The prolongation runs in the smoothing's pass where the shares are
    // deep enough for it and the rest of the pass.
    const bool in_pass = split_pass_fits(level, deepest_pass_levels(level), team);
    if (!in_pass) prolongateCorrection(level, team);
    if (!smooth(level, 2, team, last, in_pass) && level == 0) residual(0, false, team);
}


namespace {

// The first plane of thread t's share of planes 1 .. planes when a pass of
// half-sweeps runs split (t = threads gives planes + 1). The first and the
// last thread have a neighbour on one side only and so keep more of their
// share in the first phase; `ends` planes less between them (each about half
// of that less than the others) even out the first phase.
int split_begin(int planes, int ends, int t, int threads) {
    if (t <= 0) return 1;
    if (t >= threads) return planes + 1;
    const int64_t twice = (2 * int64_t(planes) + 2 * ends) * t / threads - ends;
    return 1 + static_cast<int>(std::max<int64_t>(twice, 0) / 2);
}

// The evening out of a split pass of `levels` half-sweeps (levels - 1 planes
// at most, fewer where the shares would be too shallow), or -1 when even
// shares are too shallow. Every share must be at least 2 levels - 1 planes
// deep: the second phase's triangles then neither meet nor read each other's
// planes. One thread has no triangles.
int split_ends(int planes, int levels, int threads) {
    if (threads == 1) return 0;
    for (int ends = levels - 1; ends >= 0; --ends) {
        bool deep = true;
        for (int t = 0; t < threads && deep; ++t)
            deep = split_begin(planes, ends, t + 1, threads) - split_begin(planes, ends, t, threads) >=
                   2 * levels - 1;
        if (deep) return ends;
    }
    return -1;
}

}  // namespace

bool MultigridSolver3D::smooth(int level, int sweeps, const TeamPart& team, After after,
                               bool prolongation_first) {
    // After an abort request the updates are skipped, never the barriers:
    // the team's threads may see the request at different points.
    const bool skip = aborted_.load(std::memory_order_relaxed);
    FieldT<float>& x = *x_[level];
    const FieldT<float>& b = *b_[level];
    const Weights s = nbx::rbgs_weights<double>(stencil_of(level, spacing_[level]), true);
    const Grid g = grid_of(x);
    if (g.nx < 3 || g.ny < 3 || g.nz < 3) {
        for (int n = 0; n < sweeps; ++n) borderConditions(x, team);
        return false;
    }
    const Kernels kern = kernels();
    const int* mode = boundary_mode;
    float* px = x.data();
    const float* pb = b.data();
    const int planes = g.nz - 2;
    // Colour 0 (even i+j+k) first, then colour 1: the restriction's factor of
    // 2 relies on the residual sitting on the colour-0 cells.
    //
    // Sweeps run two at a time as one pass over the planes. Number the
    // half-sweeps of the pass l = 0 .. 2S-1 (sweep l/2, colour l%2). Update
    // (l, k) needs (l-1, k-1 .. k+1) done and must precede (l+1, k-1 .. k+1),
    // which read the values it overwrites; the pass runs (l, t-l) for
    // l = 0 .. 2S-1 at each step t, so every plane is loaded once for all
    // its updates.
    //
    // The border step that opens a sweep is done plane by plane just before
    // the plane's colour-0 update: an update of a plane reads only its own
    // border cells, the interior of its neighbour planes and, next to a z
    // face, that face, so this equals a border pass before the sweep. After
    // borders, the border step also follows each plane's last update, which
    // equals a border pass after the smoothing: the prolongation reads this
    // level's borders, and so needs no pass of its own.
    //
    // The residual that follows the smoothing (after restriction or
    // residual) needs of x what a further half-sweep would, so where the
    // shares allow it runs in the same pass as one more level, l = 2S, on
    // the planes it computes (see residual()), while they are still in the
    // cache. Likewise the prolongation before it (prolongation_first) as
    // two levels ahead of the first half-sweep: the landing planes, then the
    // planes between, which read the landing planes next to them.
    const auto border_step = [&](int k) {
        border_xy(x, k, mode);
        if (k == 1) border_z(x, false, mode);
        if (k == g.nz - 2) border_z(x, true, mode);
    };
    const auto update = [&](int l, int k, bool last) {
        if ((l & 1) == 0) border_step(k);
        kern.relax(px, pb, g, k, l & 1, s);
        if (last && after == After::borders) border_step(k);
    };
    const bool restriction = after == After::restriction;
    const bool wants_residual = restriction || after == After::residual;
    const Int3 f = restriction ? coarsening(level) : Int3{1, 1, 1};
    const Weights rs = nbx::rbgs_weights<double>(stencil_of(level, spacing_[level]), false);
    FieldT<float>& r = *r_[level];
    const int coarse_planes = restriction ? b_[level + 1]->nz() : 0;
    float largest = 0.0f;  // of the residual planes this thread computes
    const auto residual_at = [&](int k) {
        if (k % f.z != 0 && k != g.nz - 2) return;
        border_step(k);
        if (restriction) {
            kern.residual(r.data(), px, pb, g, k, f.y, rs);
            if (k % f.z == 0 && k / f.z <= coarse_planes - 2) restrictPlane(level, k / f.z);
        } else {
            // The cycle's residual serves only its norm: not stored.
            largest = kern.residual_norm(px, pb, g, k, rs, largest);
            if (!plane_finite(x, k)) solution_finite_.store(false, std::memory_order_relaxed);
        }
    };
    bool fused = false;
    std::optional<Prolongation> pro;
    if (prolongation_first) pro.emplace(*this, level);
    for (int done = 0; done < sweeps; done += 2) {
        const int sweep_levels = 2 * std::min(2, sweeps - done);
        const bool last_pass = done + 2 >= sweeps;
        const int first = done == 0 && pro ? 2 : 0;  // prolongation levels
        fused = last_pass && wants_residual &&
                split_ends(planes, first + sweep_levels + 1, team.threads) >= 0;
        const int levels = first + sweep_levels + (fused ? 1 : 0);
        const auto run = [&](int l, int k) {
            if (l < first) pro->plane_step(l, k);
            else if (l - first == sweep_levels) residual_at(k);
            else update(l - first, k, last_pass && l - first == sweep_levels - 1);
        };
        if (fused && restriction) clear_coarse_solution(level, team);
        const int ends = split_ends(planes, levels, team.threads);
        if (ends >= 0) {
            // Two phases, one barrier between. First each thread runs the
            // updates of its share whose dependence cone stays inside it,
            // (l, k) for k0 + l <= k <= k1 - l, narrowing only on the sides
            // that have a neighbour. Then each thread but the last runs the
            // triangle of updates left at its upper edge, (l, k) for
            // k1 - l < k <= k1 + l, level by level: all it reads is done
            // in the first phase or earlier in the triangle, and shares of
            // 2 levels - 1 planes or more keep the triangles apart.
            const int k0 = split_begin(planes, ends, team.thread, team.threads);
            const int k1 = split_begin(planes, ends, team.thread + 1, team.threads) - 1;
            const int low = team.thread > 0 ? 1 : 0;
            const int high = team.thread < team.threads - 1 ? 1 : 0;
            for (int step = k0; step <= k1 + levels - 1 && !skip; ++step)
                for (int l = 0; l < levels; ++l) {
                    const int k = step - l;
                    if (k >= k0 + low * l && k <= k1 - high * l) run(l, k);
                }
            team.barrier();
            if (high)
                for (int l = 1; l < levels && !skip; ++l)
                    for (int k = k1 - l + 1; k <= k1 + l; ++k) run(l, k);
        } else {
            // Shares too shallow for the triangles: each thread takes a
            // contiguous share k0 .. k1 (as a static schedule would) and runs
            // every update whose whole dependence cone lies in its share
            // (k0 + l <= k <= k1 - l) without waiting; the updates near the
            // share's ends then follow level by level, with a barrier before
            // each.
            const int k0 = 1 + team.begin(planes), k1 = team.end(planes);
            for (int step = k0; step <= k1 + levels - 1 && !skip; ++step)
                for (int l = 0; l < levels; ++l) {
                    const int k = step - l;
                    if (k >= k0 + l && k <= k1 - l) run(l, k);
                }
            for (int l = 1; l < levels; ++l) {
                team.barrier();
                for (int k = k0; k <= k1 && !skip; ++k)
                    if (k < k0 + l || k > k1 - l) run(l, k);
            }
        }
        if (fused && !restriction && !skip) note_norm(largest);
        team.barrier();
    }
    return fused;
}

bool MultigridSolver3D::split_pass_fits(int level, int levels, const TeamPart& team) const {
    const Int3 d = x_[level]->dims();
    return d.x >= 3 && d.y >= 3 && d.z >= 3 && split_ends(d.z - 2, levels, team.threads) >= 0;
}

// The border conditions of f by a team: the x and y faces plane by plane,
// then the z faces, which copy whole planes, after every plane has its x and
// y borders. Ends with a barrier.
void MultigridSolver3D::borderConditions(FieldT<float>& f, const TeamPart& team) {
    if (f.empty()) return;
    const int* mode = boundary_mode;
    for (int k = team.begin(f.nz()); k < team.end(f.nz()); ++k) border_xy(f, k, mode);
    team.barrier();
    for (int j = team.begin(f.ny()); j < team.end(f.ny()); ++j) {
        border_z_row(f, j, false, mode);
        border_z_row(f, j, true, mode);
    }
    team.barrier();
}

// The residual of a level into its work field. For the restriction
// (for_restriction) only the planes and rows it reads are computed (every
// coarsening step along an axis, and the last), and each plane is restricted
// into the next level's right-hand side as soon as it is done, while the
// next level's solution is cleared; otherwise every plane is computed and
// the work field's border set to 0. Planes the residual skips keep their
// borders: x's border cells are read only after the next border step. No
// barrier at the end.
void MultigridSolver3D::residual(int level, bool for_restriction, const TeamPart& team) {
    FieldT<float>& r = *r_[level];
    FieldT<float>& x = *x_[level];
    const FieldT<float>& b = *b_[level];
    const Int3 f = for_restriction ? coarsening(level) : Int3{1, 1, 1};
    const bool skip = aborted_.load(std::memory_order_relaxed);
    if (for_restriction) clear_coarse_solution(level, team);
    if (skip) return;
    const Grid g = grid_of(x);
    if (g.nx < 3 || g.ny < 3 || g.nz < 3) {
        // Nothing to compute: the borders, and the restriction of what the
        // work field holds or its border cleared, by one thread.
        if (team.thread == 0) {
            borderConditions(x, TeamPart{0, 1, nullptr});
            if (for_restriction)
                for (int z = 1; z <= b_[level + 1]->nz() - 2; ++z) restrictPlane(level, z);
            else
                for (int k = 0; k < r.nz(); ++k) {
                    zero_border_of_plane(r, k);
                    note_norm(plane_magnitude(r, k, 0.0f));
                    if (!plane_finite(x, k)) solution_finite_.store(false, std::memory_order_relaxed);
                }
        }
        return;
    }
    const Weights s = nbx::rbgs_weights<double>(stencil_of(level, spacing_[level]), false);
    const Kernels kern = kernels();
    const int* mode = boundary_mode;
    float* pr = r.data();
    const float* px = x.data();
    const float* pb = b.data();
    // Planes f.z, 2 f.z, ... <= nz-3, and the last plane, each after its own
    // border step (as in the sweeps).
    const int regular_planes = (g.nz - 3) / f.z;
    const int count = regular_planes + 1;
    const int coarse_planes = for_restriction ? b_[level + 1]->nz() : 0;
    float largest = 0.0f;  // of the planes this thread computes, for the norm
    for (int p = 1 + team.begin(count); p <= team.end(count); ++p) {
        const int k = p <= regular_planes ? p * f.z : g.nz - 2;
        border_xy(x, k, mode);
        if (k == 1) border_z(x, false, mode);
        if (k == g.nz - 2) border_z(x, true, mode);
        if (for_restriction) {
            kern.residual(pr, px, pb, g, k, f.y, s);
            if (k % f.z == 0 && k / f.z <= coarse_planes - 2) restrictPlane(level, k / f.z);
        } else {
            // The cycle's residual serves only its norm: not stored.
            largest = kern.residual_norm(px, pb, g, k, s, largest);
            if (!plane_finite(x, k)) solution_finite_.store(false, std::memory_order_relaxed);
        }
    }
    if (!for_restriction) note_norm(largest);
}

float MultigridSolver3D::residual_norm() const {
    const uint32_t bits = norm_bits_.load(std::memory_order_relaxed);
    float norm;
    std::memcpy(&norm, &bits, sizeof norm);
    return norm;
}

void MultigridSolver3D::note_norm(float largest) {
    // Magnitudes are never negative and never NaN, so their bits order as
    // their values do.
    uint32_t bits;
    std::memcpy(&bits, &largest, sizeof bits);
    uint32_t seen = norm_bits_.load(std::memory_order_relaxed);
    while (seen < bits && !norm_bits_.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
}

// The team's shares of the next level's solution set to 0, its starting
// guess.
void MultigridSolver3D::clear_coarse_solution(int level, const TeamPart& team) {
    FieldT<float>& coarse_x = *x_[level + 1];
    const int count = coarse_x.ny() * coarse_x.nz();
    const int pitch = coarse_x.pitch();
    float* d = coarse_x.data();
    for (int64_t n = team.begin(count); n < team.end(count); ++n) std::fill_n(d + n * pitch, pitch, 0.0f);
}

// Plane z (1 .. nz-2) of the next level's right-hand side from the work
// field's residual.
void MultigridSolver3D::restrictPlane(int level, int z) {
    const Int3 f = coarsening(level);
    const FieldT<float>& fine = *r_[level];
    FieldT<float>& coarse = *b_[level + 1];
    const int cnx = coarse.nx(), cny = coarse.ny();
    for (int y = 1; y <= cny - 2; ++y) {
        const float* src = fine.row(f.y * y, f.z * z);
        float* dst = coarse.row(y, z);
        for (int i = 1; i <= cnx - 2; ++i) dst[i] = nbx::multigrid_cell::restricted(src[f.x * i]);
    }
}

namespace {

// Row loops of the prolongation, compiled for several instruction sets; they
// are plain float arithmetic, so every variant gives the same bits.
// Sanitizer builds go without: the clones' resolvers run before a sanitizer starts.
#if NBX_MG_X86 && !defined(NBX_NO_MULTIVERSIONING)
#define NBX_ROW_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define NBX_ROW_CLONES
#endif

using nbx::multigrid_cell::between;
using nbx::multigrid_cell::midway;

// out = the mean of lo and hi, or the value at w between them.
NBX_ROW_CLONES void interpolate_row(float* __restrict out, const float* __restrict lo,
                                    const float* __restrict hi, int n, bool mean, float w) {
    if (mean)
        for (int i = 0; i < n; ++i) out[i] = midway(lo[i], hi[i]);
    else
        for (int i = 0; i < n; ++i) out[i] = between(lo[i], hi[i], w);
}

// x += the interpolated value, which is not kept.
NBX_ROW_CLONES void add_interpolated_row(float* __restrict x, const float* __restrict lo,
                                         const float* __restrict hi, int n, bool mean, float w) {
    if (mean)
        for (int i = 0; i < n; ++i) x[i] = 1.0f * midway(lo[i], hi[i]) + x[i];
    else
        for (int i = 0; i < n; ++i) x[i] = 1.0f * between(lo[i], hi[i], w) + x[i];
}

NBX_ROW_CLONES void add_row(float* __restrict x, const float* __restrict r, int n) {
    for (int i = 0; i < n; ++i) x[i] = 1.0f * r[i] + x[i];
}

}  // namespace

// The correction is interpolated into r and added to x plane by plane (x =
// 1 * r + x, once per cell). The planes between coarse planes need r only to
// add it, so there it is added without being stored; nothing reads r before
// the next residual overwrites it. Ends with a barrier.
void MultigridSolver3D::prolongateCorrection(int level, const TeamPart& team) {
    if (aborted_.load(std::memory_order_relaxed)) {
        // The same barriers as the work below: the team's threads may see
        // the request at different points.
        for (int n = 0; n < 2; ++n) team.barrier();
        return;
    }
    // The coarse level's borders were set by its last smoothing.
    const Prolongation pro(*this, level);
    for (int cz = team.begin(pro.cnz); cz < team.end(pro.cnz); ++cz) pro.landing_plane(cz);
    team.barrier();
    // The planes between: odd z up to nz-3, and plane nz-2 when nz is odd.
    if (pro.f.z == 2) {
        const int odd_planes = (pro.nz - 2) / 2;
        const int planes = odd_planes + (pro.nz % 2 == 1 ? 1 : 0);
        for (int p = team.begin(planes); p < team.end(planes); ++p)
            pro.between_plane(p == odd_planes ? pro.nz - 2 : 2 * p + 1);
    }
    team.barrier();
}

MultigridSolver3D::Prolongation::Prolongation(MultigridSolver3D& s, int level)
    : coarse(*s.x_[level + 1]), r(*s.r_[level]), x(*s.x_[level]), f(s.coarsening(level)),
      nx(r.nx()), ny(r.ny()), nz(r.nz()), cnz(coarse.nz()) {
    const std::array<double, 3>& sf = s.spacing_[level];
    const std::array<double, 3>& sc = s.spacing_[level + 1];
    // Weight of the last fine cell between the last coarse cell and the border.
    wx = static_cast<float>(1.0 - sf[0] / sc[0]);
    wy = static_cast<float>(1.0 - sf[1] / sc[1]);
    wz = static_cast<float>(1.0 - sf[2] / sc[2]);
}

// The plane that coarse plane cz lands on: scatter (coarse (X, Y, Z) to fine
// (f X, f Y, f Z), clamped), then interpolate along x on the rows that
// received coarse rows, then along y; the plane is added to x.
void MultigridSolver3D::Prolongation::landing_plane(int cz) const {
    const int cnx = coarse.nx(), cny = coarse.ny();
    const int z = std::min(f.z * cz, nz - 1);
    for (int cy = 0; cy < cny; ++cy) {
        const float* src = coarse.row(cy, cz);
        float* dst = r.row(std::min(f.y * cy, ny - 1), z);
        for (int i = 0; i < cnx; ++i) dst[std::min(f.x * i, nx - 1)] = src[i];
    }
    if (z % f.z == 0) {
        if (f.x == 2) {
            for (int y = 0; y < ny; y += f.y) {
                float* row = r.row(y, z);
                for (int i = 1; i <= nx - 3; i += 2) row[i] = midway(row[i - 1], row[i + 1]);
                if (nx % 2 == 1 && nx > 3) row[nx - 2] = between(row[nx - 3], row[nx - 1], wx);
            }
        }
        if (f.y == 2) {
            for (int y = 1; y <= ny - 3; y += 2)
                interpolate_row(r.row(y, z), r.row(y - 1, z), r.row(y + 1, z), nx, true, 0.0f);
            if (ny % 2 == 1 && ny > 3)
                interpolate_row(r.row(ny - 2, z), r.row(ny - 3, z), r.row(ny - 1, z), nx, false, wy);
        }
    }
    for (int y = 0; y < ny; ++y) add_row(x.row(y, z), r.row(y, z), nx);
}

// Odd plane z between two landing planes (coarsening along z only): their
// mean, or at z = nz-2 with nz odd the value at wz between plane nz-3 and
// the border plane, added to x.
void MultigridSolver3D::Prolongation::between_plane(int z) const {
    const bool is_last = z == nz - 2 && nz % 2 == 1;
    for (int y = 0; y < ny; ++y)
        add_interpolated_row(x.row(y, z), r.row(y, z - 1), r.row(y, is_last ? nz - 1 : z + 1), nx,
                             !is_last, wz);
}

// Level `level + 1`'s correction for interior plane k of the level, as the
// first two half-sweeps of a smoothing pass: step 0 the landing plane k (and
// with it the border plane next to k), step 1 the plane between.
void MultigridSolver3D::Prolongation::plane_step(int step, int k) const {
    if (step == 0) {
        if (k == 1) landing_plane(0);
        if (f.z == 1) landing_plane(k);
        else if (k % 2 == 0) landing_plane(k / 2);
        if (k == nz - 2) landing_plane(cnz - 1);
    } else if (f.z == 2 && k % 2 == 1) {
        between_plane(k);
    }
}

namespace nbx {

int multigrid_instruction_set(int wanted) {
    if (wanted < 0) {
        g_forced_set = -1;
        return automatic_instruction_set();
    }
    g_forced_set = std::clamp(wanted, 0, best_instruction_set());
    return g_forced_set;
}

}  // namespace nbx
