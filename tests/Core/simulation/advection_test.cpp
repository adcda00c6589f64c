// Advection through the MAC velocity: exact shifts, the zero step, the
// MacCormack limiter, buffered against traced points, accuracy on a rotating
// blob, and robustness against extreme velocities and wrong shapes.
#include "Core/simulation/advection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/math/types/vector.h"
#include "Core/simulation/advection_tracers.h"
#include "Core/simulation/cuda_advection.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/pipeline/simulation_parameters.h"
#include "Core/util/common/exception.h"
#include "Core/util/field_pool.h"
#include "tests/support/cuda_test_env.h"

#include <cuda_emulation.h>

using namespace nbx;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Largest differences between the CPU and an emulated device on a smooth
// field of amplitude 1.5 carried by a swirl of up to about two cells per step
// (DeviceAndCpuAgreeWithinTheFilteringTolerance): the semi-Lagrangian pass,
// and the MacCormack correction, whose limiter may decide differently where
// the two traces differ slightly.
constexpr double kDeviceTolerance = 1e-3;
constexpr double kDeviceMacCormackTolerance = 2e-2;

const char* const kPositionNames[] = {"u", "v", "w", "centre"};
const char* const kTracerNames[] = {"euler", "rk2", "adaptive"};
const char* const kInterpolationNames[] = {"trilinear", "cubic", "nonzero"};

enum Scheme { SEMI_LAGRANGIAN, MACCORMACK };

// Points of the grid of a sample position for a cell grid.
Int3 grid_dims(Int3 cells, int position) {
    if (position == SAMPLE_U_FACES) ++cells.x;
    if (position == SAMPLE_V_FACES) ++cells.y;
    if (position == SAMPLE_W_FACES) ++cells.z;
    return cells;
}

// A CPU field with value(i, j, k) in every cell and NaN in the row padding,
// which no formula may read.
MField make_field(Int3 dims, const std::function<float(int, int, int)>& value) {
    MField f;
    f.allocate(FieldMemoryType::CPU, dims);
    FieldT<float>& c = f.cpu();
    c.fill(kNaN);
    for (int k = 0; k < dims.z; ++k)
        for (int j = 0; j < dims.y; ++j)
            for (int i = 0; i < dims.x; ++i) c(i, j, k) = value(i, j, k);
    return f;
}

// Random values in [-1, 1], about one in five exactly 0 (for the mode that
// skips zero samples).
MField random_field(Int3 dims, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    return make_field(dims, [&](int, int, int) {
        const float x = d(rng);
        return std::fabs(x) < 0.2f ? 0.0f : x;
    });
}

// The MAC velocity of a cell grid from a function of cell coordinates.
struct Velocity {
    MField u, v, w;
};

Velocity make_velocity(Int3 cells, const std::function<Vec3f(float, float, float)>& at) {
    const auto f = [](int i) { return static_cast<float>(i); };
    return {make_field(grid_dims(cells, 0),
                       [&](int i, int j, int k) { return at(f(i) - 0.5f, f(j), f(k))[0]; }),
            make_field(grid_dims(cells, 1),
                       [&](int i, int j, int k) { return at(f(i), f(j) - 0.5f, f(k))[1]; }),
            make_field(grid_dims(cells, 2),
                       [&](int i, int j, int k) { return at(f(i), f(j), f(k) - 0.5f)[2]; })};
}

// A smooth swirl of up to about two cells per unit of time.
Vec3f swirl(float x, float y, float z) {
    return {1.2f * std::sin(0.31f * y + 0.2f) + 0.4f * std::cos(0.17f * z),
            -1.1f * std::sin(0.27f * x) + 0.5f * std::sin(0.23f * z + 1.0f),
            0.9f * std::cos(0.21f * x + 0.33f * y)};
}

struct Choice {
    uint32_t tracer, interpolation;
    int32_t position;
    Scheme scheme;

    std::string name() const {
        return std::string(kTracerNames[tracer]) + "/" + kInterpolationNames[interpolation] + "/" +
               kPositionNames[position] + (scheme == MACCORMACK ? "/maccormack" : "/sl");
    }
};

std::vector<Choice> all_choices(uint32_t interpolations = 3) {
    std::vector<Choice> out;
    for (uint32_t t = 0; t < 3; ++t)
        for (uint32_t i = 0; i < interpolations; ++i)
            for (int32_t p = 0; p < 4; ++p)
                for (Scheme s : {SEMI_LAGRANGIAN, MACCORMACK}) out.push_back({t, i, p, s});
    return out;
}

void prepare(AdvectionSettings& s, const Velocity& vel, double time_step, double cell_size,
             const Choice& c) {
    s.reset();
    s.u = vel.u;
    s.v = vel.v;
    s.w = vel.w;
    s.time_step = time_step;
    s.cell_size = cell_size;
    s.kernel_parameter = 1.0;
    s.tracer = c.tracer;
    s.interpolation = c.interpolation;
    s.sample_position = c.position;
}

// Gives the record empty buffer fields of its own for the departure set and,
// when asked, the forward set.
void add_buffers(AdvectionSettings& s, Int3 dims, bool forward) {
    for (MField* b : {&s.departure_x, &s.departure_y, &s.departure_z})
        b->allocate(FieldMemoryType::CPU, dims);
    if (forward)
        for (MField* b : {&s.forward_x, &s.forward_y, &s.forward_z})
            b->allocate(FieldMemoryType::CPU, dims);
}

MField advect(Scheme scheme, MField& src, AdvectionSettings& s) {
    MField dst;
    if (scheme == MACCORMACK)
        advect_maccormack(dst, src, s);
    else
        advect_semi_lagrangian(dst, src, s);
    return dst;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- exact shifts and the zero step ---------------------------------------------

// A constant velocity of whole cells per step moves every sample exactly,
// wherever its departure point lies inside the source (short of the last
// plane); with a zero step every member copies the interior whatever the
// velocity. Every tracer, interpolation, sample position and scheme, on the
// side of the calling thread.
void expect_whole_cell_shifts_and_zero_step_exact() {
    const Int3 cells{11, 10, 9};
    struct Case {
        const char* name;
        Velocity velocity;
        double time_step, cell_size;
        Int3 shift;  // cells per step
    };
    const Case cases[] = {
        {"shift",
         make_velocity(cells,
                       [](float, float, float) {
                           return Vec3f{1.0f, -1.0f, 0.5f};
                       }),
         0.5,
         0.25,
         {2, -2, 1}},
        {"zero step", make_velocity(cells, swirl), 0.0, 0.25, {0, 0, 0}},
    };
    AdvectionSettings s;
    for (const Case& c : cases) {
        for (const Choice& choice : all_choices()) {
            const Int3 n = grid_dims(cells, choice.position);
            MField src = random_field(n, 7);
            prepare(s, c.velocity, c.time_step, c.cell_size, choice);
            MField dst = advect(choice.scheme, src, s);
            ASSERT_EQ(dst.dims(), n);
            const FieldT<float>& in = src.cpu();
            const FieldT<float>& out = dst.cpu();
            int checked = 0, wrong = 0;
            for (int k = 1; k < n.z - 1; ++k)
                for (int j = 1; j < n.y - 1; ++j)
                    for (int i = 1; i < n.x - 1; ++i) {
                        const int x = i - c.shift.x, y = j - c.shift.y, z = k - c.shift.z;
                        // On the last plane trilinear weights give (b - a) * 1 + a,
                        // which need not be b.
                        if (x < 0 || y < 0 || z < 0 || x > n.x - 2 || y > n.y - 2 || z > n.z - 2)
                            continue;
                        ++checked;
                        if (!same_bits(out(i, j, k), in(x, y, z)) && ++wrong <= 3)
                            ADD_FAILURE()
                                << c.name << " " << choice.name() << " at " << i << "," << j << ","
                                << k << ": " << out(i, j, k) << " != " << in(x, y, z);
                    }
            EXPECT_GT(checked, 100) << c.name << " " << choice.name();
            EXPECT_EQ(wrong, 0) << c.name << " " << choice.name();
        }
    }
}

TEST(Advection, WholeCellShiftsAndTheZeroStepAreExact) {
    expect_whole_cell_shifts_and_zero_step_exact();
}

// ---- buffered points ----------------------------------------------------------

// Points traced once into buffers give the same bits as tracing them in the
// loop, for the departure set alone and for both sets, in every member, for
// the advection that fills the buffers and for a second field that reads
// them. The grid is large enough for the loops to run threaded.
TEST(Advection, BufferedPointsGiveTheTracedResultBitForBit) {
    const Int3 cells{36, 32, 30};
    const Velocity vel = make_velocity(cells, swirl);
    AdvectionSettings s;
    for (const Choice& choice : all_choices()) {
        // MacCormack reads only 1 against the rest; semi-Lagrangian all three.
        if (choice.scheme == MACCORMACK && choice.interpolation == 2) continue;
        const Int3 n = grid_dims(cells, choice.position);
        MField src[2] = {random_field(n, 11), random_field(n, 12)};
        MField traced[2];
        for (int f = 0; f < 2; ++f) {
            prepare(s, vel, 0.7, 1.0, choice);
            traced[f] = advect(choice.scheme, src[f], s);
        }
        for (bool forward : {false, true}) {
            if (forward && choice.scheme == SEMI_LAGRANGIAN) continue;
            prepare(s, vel, 0.7, 1.0, choice);
            add_buffers(s, n, forward);
            for (int f = 0; f < 2; ++f) {
                MField buffered = advect(choice.scheme, src[f], s);
                EXPECT_FALSE(s.departure_dirty);
                const FieldT<float>& a = traced[f].cpu();
                const FieldT<float>& b = buffered.cpu();
                int wrong = 0;
                for (int k = 0; k < n.z; ++k)
                    for (int j = 0; j < n.y; ++j)
                        for (int i = 0; i < n.x; ++i) wrong += !same_bits(a(i, j, k), b(i, j, k));
                EXPECT_EQ(wrong, 0) << choice.name() << (forward ? " both sets" : " departure set")
                                    << (f ? ", reading the buffers" : ", filling them");
            }
        }
    }
}

// A field advected once keeps, instead of its departure points, the
// limiter's range around them for its correction: the same bits as tracing,
// in every MacCormack member, with lanes and one point at a time, also where
// the source holds NaN or infinity (a NaN first corner makes the range NaN,
// which must not read as a point outside) and the velocity is not finite.
TEST(Advection, KeptRangesGiveTheTracedResultBitForBit) {
    const Int3 cells{21, 17, 15};
    Velocity vel = make_velocity(cells, swirl);
    vel.u.cpu()(7, 5, 5) = kNaN;
    vel.w.cpu()(12, 8, 3) = kInf;
    AdvectionSettings s;
    for (const Choice& choice : all_choices(2)) {
        if (choice.scheme != MACCORMACK) continue;
        const Int3 n = grid_dims(cells, choice.position);
        MField src = random_field(n, 21);
        FieldT<float>& f = src.cpu();
        for (int c = 0; c < 40; ++c) f((c * 7) % n.x, (c * 5) % n.y, (c * 3) % n.z) = c % 3 ? kNaN : -kInf;
        for (const int width : {0, 16}) {
            limit_lane_width(width);
            prepare(s, vel, 0.9, 1.0, choice);
            MField traced = advect(choice.scheme, src, s);
            prepare(s, vel, 0.9, 1.0, choice);
            for (MField* b : {&s.range_low, &s.range_high}) b->allocate(FieldMemoryType::CPU, n);
            MField kept = advect(choice.scheme, src, s);
            EXPECT_FALSE(s.range_kept) << "the correction takes the range it was kept for";
            const FieldT<float>& a = traced.cpu();
            const FieldT<float>& b = kept.cpu();
            int wrong = 0;
            for (int k = 0; k < n.z; ++k)
                for (int j = 0; j < n.y; ++j)
                    for (int i = 0; i < n.x; ++i)
                        wrong += !same_bits(a(i, j, k), b(i, j, k)) &&
                                 !(std::isnan(a(i, j, k)) && std::isnan(b(i, j, k)));
            EXPECT_EQ(wrong, 0) << choice.name() << ", lanes " << width;
        }
        limit_lane_width(16);
    }
}

// The lane loops (8 or 16 points of a row at once) and the single-point loops
// run one formula: every member gives the same bits either way, here on rows
// whose length is no multiple of the width (the last run overlaps) and with a
// few non-finite velocities, whose NaNs must land on the same points.
TEST(Advection, LaneLoopsGiveTheSinglePointResultBitForBit) {
    const Int3 cells{21, 13, 11};
    Velocity vel = make_velocity(cells, swirl);
    vel.u.cpu()(7, 5, 5) = kNaN;
    vel.v.cpu()(12, 8, 3) = kInf;
    AdvectionSettings s;
    for (const Choice& choice : all_choices()) {
        const Int3 n = grid_dims(cells, choice.position);
        MField src = random_field(n, 13);
        // One cell at a time, then every lane width this processor has.
        MField out[3];
        const int widths[3] = {0, 8, 16};
        for (int w = 0; w < 3; ++w) {
            limit_lane_width(widths[w]);
            prepare(s, vel, 0.9, 1.0, choice);
            out[w] = advect(choice.scheme, src, s);
        }
        limit_lane_width(16);
        const FieldT<float>& a = out[0].cpu();
        int wrong = 0;
        for (int w = 1; w < 3; ++w) {
            const FieldT<float>& b = out[w].cpu();
            for (int k = 0; k < n.z; ++k)
                for (int j = 0; j < n.y; ++j)
                    for (int i = 0; i < n.x; ++i)
                        wrong += !same_bits(a(i, j, k), b(i, j, k)) &&
                                 !(std::isnan(a(i, j, k)) && std::isnan(b(i, j, k)));
        }
        EXPECT_EQ(wrong, 0) << choice.name();
    }
}

// ---- the MacCormack limiter -----------------------------------------------------

// The correction is taken whole only inside the range of the source around
// the departure point, so no value leaves the range of the source within
// reach of the step (nor the source's global range), even for rough data.
TEST(Advection, MacCormackCreatesNoNewExtrema) {
    const Int3 cells{20, 18, 16};
    const Velocity vel = make_velocity(cells, swirl);
    const double time_step = 1.0;  // up to about 2.5 cells per step
    const int reach = 4;
    AdvectionSettings s;
    for (const Choice& choice : all_choices(2)) {
        if (choice.scheme != MACCORMACK) continue;
        const Int3 n = grid_dims(cells, choice.position);
        // Rough: random values with a few isolated spikes.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(0.0f, 1.0f);
        MField src = make_field(n, [&](int i, int j, int k) {
            return (i * 7 + j * 5 + k * 3) % 23 == 0 ? 4.0f : d(rng);
        });
        prepare(s, vel, time_step, 1.0, choice);
        MField dst = advect(MACCORMACK, src, s);
        const FieldT<float>& in = src.cpu();
        const FieldT<float>& out = dst.cpu();
        int outside = 0;
        for (int k = 1; k < n.z - 1; ++k)
            for (int j = 1; j < n.y - 1; ++j)
                for (int i = 1; i < n.x - 1; ++i) {
                    float lo = kInf, hi = -kInf;
                    for (int z = std::max(0, k - reach); z <= std::min(n.z - 1, k + reach); ++z)
                        for (int y = std::max(0, j - reach); y <= std::min(n.y - 1, j + reach); ++y)
                            for (int x = std::max(0, i - reach); x <= std::min(n.x - 1, i + reach);
                                 ++x) {
                                lo = std::min(lo, in(x, y, z));
                                hi = std::max(hi, in(x, y, z));
                            }
                    const float v = out(i, j, k);
                    outside += !(v >= lo && v <= hi);
                }
        EXPECT_EQ(outside, 0) << choice.name();
    }
}

// ---- accuracy ---------------------------------------------------------------------

// L2 error of a Gaussian blob carried once around a rigid rotation.
double rotation_error(uint32_t interpolation, Scheme scheme) {
    const Int3 cells{64, 64, 6};
    const float cx = 31.5f, cy = 31.5f;
    const float omega = 2.0f * 3.14159265f;  // one turn per unit of time
    const int steps = 120;                   // up to about 1.4 cells per step
    const Velocity vel = make_velocity(cells, [&](float x, float y, float) {
        return Vec3f{-omega * (y - cy), omega * (x - cx), 0.0f};
    });
    const auto blob = [&](int i, int j, int k) {
        if (k == 0 || k == cells.z - 1) return 0.0f;
        const float dx = static_cast<float>(i) - (cx + 14.0f), dy = static_cast<float>(j) - cy;
        return std::exp(-(dx * dx + dy * dy) / (2.0f * 3.0f * 3.0f));
    };
    MField field = make_field(cells, blob);
    AdvectionSettings s;
    for (int n = 0; n < steps; ++n) {
        prepare(s, vel, 1.0 / steps, 1.0, {1, interpolation, SAMPLE_CELL_CENTRES, scheme});
        MField next = advect(scheme, field, s);
        field = next;
    }
    const FieldT<float>& out = field.cpu();
    double sum = 0.0;
    for (int j = 1; j < cells.y - 1; ++j)
        for (int i = 1; i < cells.x - 1; ++i) {
            const double e = out(i, j, 2) - blob(i, j, 2);
            sum += e * e;
        }
    return std::sqrt(sum);
}

TEST(Advection, RotatingBlobIsKeptBetterBySecondOrderAndCubic) {
    const double trilinear = rotation_error(0, SEMI_LAGRANGIAN);
    const double cubic = rotation_error(1, SEMI_LAGRANGIAN);
    const double maccormack = rotation_error(0, MACCORMACK);
    EXPECT_LT(maccormack, trilinear);
    EXPECT_LT(cubic, trilinear);
    // The first-order pass loses much of the blob: the comparison is not won
    // by noise.
    EXPECT_LT(maccormack, 0.7 * trilinear);
    EXPECT_LT(cubic, 0.7 * trilinear);
}

// ---- extreme velocities ---------------------------------------------------------

// A huge finite velocity makes every adaptive sub-step fail its error test;
// the bounded halvings still end each trace, and the result reads the
// source's border.
TEST(Advection, AdaptiveTracerFinishesWithAHugeVelocity) {
    const Int3 cells{9, 8, 8};
    const Velocity vel = make_velocity(cells, [](float x, float, float) {
        return Vec3f{1e30f * (x - 4.0f), -1e30f, 1e29f};
    });
    AdvectionSettings s;
    for (Scheme scheme : {SEMI_LAGRANGIAN, MACCORMACK}) {
        MField src =
            make_field(cells, [](int i, int j, int k) { return float(i + 2 * j + 3 * k); });
        prepare(s, vel, 1.0, 1.0, {2, 0, SAMPLE_CELL_CENTRES, scheme});
        add_buffers(s, cells, true);
        MField dst = advect(scheme, src, s);
        const FieldT<float>& out = dst.cpu();
        for (int k = 1; k < cells.z - 1; ++k)
            for (int j = 1; j < cells.y - 1; ++j)
                for (int i = 1; i < cells.x - 1; ++i) ASSERT_TRUE(std::isfinite(out(i, j, k)));
    }
}

// NaN and infinite velocities run every member to its end without reading
// outside a field.
TEST(Advection, NonFiniteVelocitiesNeitherHangNorCrash) {
    const Int3 cells{10, 9, 8};
    Velocity vel = make_velocity(cells, swirl);
    const float bad[] = {kNaN, kInf, -kInf};
    int b = 0;
    for (MField* c : {&vel.u, &vel.v, &vel.w}) {
        FieldT<float>& f = c->cpu();
        for (int k = 1; k < f.nz() - 1; k += 2)
            for (int j = 1; j < f.ny() - 1; j += 3)
                for (int i = 1; i < f.nx() - 1; i += 2) f(i, j, k) = bad[b++ % 3];
    }
    AdvectionSettings s;
    for (const Choice& choice : all_choices())
        for (bool buffers : {false, true}) {
            const Int3 n = grid_dims(cells, choice.position);
            MField src = random_field(n, 5);
            prepare(s, vel, 1.0, 1.0, choice);
            if (buffers) add_buffers(s, n, true);
            MField dst = advect(choice.scheme, src, s);
            EXPECT_EQ(dst.dims(), n) << choice.name();
        }
}

// ---- the record and its checks -------------------------------------------------

TEST(Advection, ResetRestoresTheDefaultsAndEmptiesTheFields) {
    const Int3 cells{6, 6, 6};
    const Velocity vel = make_velocity(cells, swirl);
    AdvectionSettings s;
    prepare(s, vel, 0.5, 2.0, {0, 2, SAMPLE_U_FACES, SEMI_LAGRANGIAN});
    add_buffers(s, cells, true);
    s.scheme = 0;
    s.departure_dirty = s.forward_dirty = false;
    s.reset();
    EXPECT_EQ(s.scheme, 1u);
    EXPECT_EQ(s.interpolation, 0u);
    EXPECT_EQ(s.tracer, 1u);
    EXPECT_EQ(s.sample_position, SAMPLE_CELL_CENTRES);
    EXPECT_TRUE(s.departure_dirty && s.forward_dirty);
    EXPECT_EQ(s.time_step, 0.0);
    EXPECT_EQ(s.cell_size, 0.0);
    EXPECT_EQ(s.owner, nullptr);
    EXPECT_EQ(s.parameters, nullptr);
    for (const MField* f : {&s.u, &s.v, &s.w, &s.departure_x, &s.departure_y, &s.departure_z,
                            &s.forward_x, &s.forward_y, &s.forward_z})
        EXPECT_FALSE(f->valid());
    EXPECT_TRUE(vel.u.valid());  // the copies it shared keep their data
}

// The loops read neighbouring faces and buffer entries without bounds checks:
// a velocity that is not the MAC velocity of the destination's cells, or
// stale buffers of other dims, are refused before anything is written.
TEST(Advection, MismatchedVelocityOrBuffersAreRefused) {
    const Int3 cells{8, 7, 6};
    const Velocity vel = make_velocity(cells, swirl);
    AdvectionSettings s;
    for (Scheme scheme : {SEMI_LAGRANGIAN, MACCORMACK}) {
        // A cell-centred field one cell wider than the velocity's grid.
        MField wide = random_field({9, 7, 6}, 1);
        prepare(s, vel, 1.0, 1.0, {1, 0, SAMPLE_CELL_CENTRES, scheme});
        EXPECT_THROW(advect(scheme, wide, s), FieldDimensionMismatchException);

        MField src = random_field(cells, 2);
        prepare(s, vel, 1.0, 1.0, {1, 0, SAMPLE_CELL_CENTRES, scheme});
        add_buffers(s, {4, 4, 4}, false);
        s.departure_dirty = false;  // claims to hold points for another grid
        EXPECT_THROW(advect(scheme, src, s), FieldDimensionMismatchException);
    }
}

// ---- threads bound to a device ----------------------------------------------

class AdvectionOnDevices : public test::EmulatedDevices {
protected:
    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }
};

TEST_F(AdvectionOnDevices, WholeCellShiftsAndTheZeroStepAreExact) {
    set_thread_device(0);
    ASSERT_TRUE(thread_uses_gpu(current_thread_id()));
    expect_whole_cell_shifts_and_zero_step_exact();
    EXPECT_TRUE(thread_uses_gpu(current_thread_id()));
    EXPECT_GT(cudaemu::kernel_launches(), 0u);
}

// The kernels run the CPU's per-point steps; only the velocity between
// lattice points comes from hardware-style filtering (8-bit weights), so a
// smooth field carried by a swirl agrees within a small tolerance in every
// member both sides have (the kernels read interpolation 2 as trilinear).
// Euler traces read lattice values only and agree bit for bit.
TEST_F(AdvectionOnDevices, DeviceAndCpuAgreeWithinTheFilteringTolerance) {
    const Int3 cells{14, 12, 11};
    const auto smooth = [](int i, int j, int k) {
        return std::sin(0.4f * i + 0.1f) * std::cos(0.3f * j) + 0.5f * std::sin(0.25f * k + 0.7f);
    };
    const Velocity vel = make_velocity(cells, swirl);
    for (const Choice& choice : all_choices(2)) {
        const Int3 n = grid_dims(cells, choice.position);
        MField src = make_field(n, smooth);
        AdvectionSettings s;
        prepare(s, vel, 0.9, 1.0, choice);
        MField on_cpu = advect(choice.scheme, src, s);

        set_thread_device(0);
        Velocity dev = make_velocity(cells, swirl);
        MField dsrc = make_field(n, smooth);
        for (MField* f : {&dev.u, &dev.v, &dev.w, &dsrc}) f->set_memory_type(FieldMemoryType::CUDA);
        prepare(s, dev, 0.9, 1.0, choice);
        MField on_device = advect(choice.scheme, dsrc, s);
        ASSERT_EQ(on_device.memory_type(), FieldMemoryType::CUDA) << choice.name();
        s.reset();
        set_thread_device(-1);

        const FieldT<float>& a = on_cpu.cpu();
        const FieldT<float>& b = on_device.cpu();
        double diff = 0.0;
        int unequal = 0;
        for (int k = 0; k < n.z; ++k)
            for (int j = 0; j < n.y; ++j)
                for (int i = 0; i < n.x; ++i) {
                    diff = std::max(diff, double(std::fabs(a(i, j, k) - b(i, j, k))));
                    unequal += !same_bits(a(i, j, k), b(i, j, k));
                }
        EXPECT_LE(diff, choice.scheme == MACCORMACK ? kDeviceMacCormackTolerance : kDeviceTolerance)
            << choice.name();
        if (choice.tracer == 0) {
            EXPECT_EQ(unequal, 0) << choice.name();
        }
    }
}

// Any failure but running out of memory (here making the fourth texture)
// reaches the caller with every texture made so far destroyed, and the next
// call succeeds on the device. Out of device memory (here the destination's
// memory of the correction pass) the thread moves to the CPU and the same
// call finishes there: Euler traces agree bit for bit on both sides, so the
// result must be the CPU's whichever pass fell back.
TEST_F(AdvectionOnDevices, FailuresFallBackOrLeaveNoTextureBehind) {
    const Int3 cells{12, 10, 9};
    const Choice choice{0, 0, SAMPLE_CELL_CENTRES, MACCORMACK};
    const Velocity cpu_vel = make_velocity(cells, swirl);
    MField cpu_src = random_field(cells, 3);
    AdvectionSettings s;
    prepare(s, cpu_vel, 0.8, 1.0, choice);
    MField expected = advect(choice.scheme, cpu_src, s);

    set_thread_device(0);
    Velocity vel = make_velocity(cells, swirl);
    MField src = random_field(cells, 3);
    for (MField* f : {&vel.u, &vel.v, &vel.w, &src}) f->set_memory_type(FieldMemoryType::CUDA);
    prepare(s, vel, 0.8, 1.0, choice);
    cudaemu::fail_call("cudaCreateTextureObject", cudaErrorInvalidValue, 4);
    EXPECT_THROW(advect(choice.scheme, src, s), CUDAException);
    EXPECT_EQ(cudaemu::live_textures(), 0u);
    EXPECT_TRUE(thread_uses_gpu(current_thread_id()));
    cudaGetLastError();
    EXPECT_EQ(advect(choice.scheme, src, s).memory_type(), FieldMemoryType::CUDA);

    for (MField* f : {&vel.u, &vel.v, &vel.w, &src}) f->set_memory_type(FieldMemoryType::CUDA);
    cudaemu::fail_allocation(1);
    MField dst = advect(choice.scheme, src, s);
    EXPECT_FALSE(thread_uses_gpu(current_thread_id()));
    const FieldT<float>& a = expected.cpu();
    const FieldT<float>& b = dst.cpu();
    int wrong = 0;
    for (int k = 0; k < cells.z; ++k)
        for (int j = 0; j < cells.y; ++j)
            for (int i = 0; i < cells.x; ++i) wrong += !same_bits(a(i, j, k), b(i, j, k));
    EXPECT_EQ(wrong, 0);
    s.reset();
}

// An advected velocity component ends with its axis's domain boundary rule,
// on either side: here walls at the low x face and both y faces, open
// faces elsewhere. Euler traces agree bit for bit on both sides, so the
// device's whole field, border included, must be the CPU's.
TEST_F(AdvectionOnDevices, VelocityComponentsGetTheDomainBoundaryOnEitherSide) {
    const Int3 cells{10, 9, 8};
    SimulationParameters p;
    p.container_box = p.domain_box = IntBox{{0, 0, 0}, {cells.x - 1, cells.y - 1, cells.z - 1}};
    p.open_x_min = p.open_y_min = p.open_y_max = 0;
    for (int32_t position : {0, 1, 2}) {
        MField out[2];
        for (int side = 0; side < 2; ++side) {
            set_thread_device(side == 0 ? -1 : 0);
            Velocity vel = make_velocity(cells, swirl);
            MField src = random_field(grid_dims(cells, position), 4);
            if (side == 1)
                for (MField* f : {&vel.u, &vel.v, &vel.w, &src})
                    f->set_memory_type(FieldMemoryType::CUDA);
            AdvectionSettings s;
            prepare(s, vel, 0.8, 1.0, {0, 0, position, SEMI_LAGRANGIAN});
            s.parameters = &p;
            out[side] = advect(SEMI_LAGRANGIAN, src, s);
            EXPECT_EQ(out[side].memory_type(), side == 0 ? FieldMemoryType::CPU : FieldMemoryType::CUDA);
            s.reset();
        }
        set_thread_device(-1);
        const FieldT<float>& a = out[0].cpu();
        const FieldT<float>& b = out[1].cpu();
        const Int3 n = a.dims();
        int wrong = 0, open_wall = 0;
        for (int k = 0; k < n.z; ++k)
            for (int j = 0; j < n.y; ++j)
                for (int i = 0; i < n.x; ++i) {
                    wrong += !same_bits(a(i, j, k), b(i, j, k));
                    const bool wall_plane = (position == 0 && i <= 1) ||
                                            (position == 1 && (j <= 1 || j >= n.y - 2));
                    open_wall += wall_plane && a(i, j, k) != 0.0f;
                }
        EXPECT_EQ(wrong, 0) << kPositionNames[position];
        EXPECT_EQ(open_wall, 0) << kPositionNames[position];
    }
}

// A tracer kind without kernels and a destination without cells launch
// nothing and make no texture; the destination keeps what it held.
TEST_F(AdvectionOnDevices, NothingIsLaunchedForAnUnknownTracerOrNoCells) {
    set_thread_device(0);
    const Int3 cells{6, 5, 4};
    Velocity vel = make_velocity(cells, swirl);
    MField src = random_field(cells, 1), dst = random_field(cells, 2);
    MField none;
    none.allocate(FieldMemoryType::CUDA, {0, 0, 0});
    CUDAField &u = *vel.u.gpu(), &v = *vel.v.gpu(), &w = *vel.w.gpu();
    const float before = dst.cpu()(2, 2, 2);
    cudaemu::reset_counters();
    cuda_advect_linear(u, v, w, *src.gpu(), *dst.gpu(), 1.0f, 0.0f, SAMPLE_CELL_CENTRES, 3);
    cuda_advect_maccormack(u, v, w, *dst.gpu(), *src.gpu(), *src.gpu(), 1.0f, 0.0f,
                           SAMPLE_CELL_CENTRES, 3, 0);
    EXPECT_EQ(dst.cpu()(2, 2, 2), before);
    Velocity flat = make_velocity({0, 0, 0}, swirl);
    cuda_advect_cubic(*flat.u.gpu(), *flat.v.gpu(), *flat.w.gpu(), *none.gpu(), *none.gpu(), 1.0f,
                      0.0f, SAMPLE_CELL_CENTRES, 1);
    EXPECT_EQ(cudaemu::kernel_launches(), 0u);
    EXPECT_EQ(cudaemu::call_count("cudaCreateTextureObject"), 0u);
}

}  // namespace
