// The field launchers on the emulated device: the launchers' own rules
// (sizes, layers, reductions, separable passes) and their CPU twins.
#include "Core/math/cuda_field_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <cuda_emulation.h>

#include "Core/math/cuda_field.h"
#include "Core/math/field.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/util/common/exception.h"
#include "tests/Core/math/field_test_data.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;

namespace {

using FieldKernels = test::EmulatedDevices;

FieldT<float> distinct(Int3 d) {
    FieldT<float> f(d);
    for (int k = 0; k < d.z; ++k)
        for (int j = 0; j < d.y; ++j)
            for (int i = 0; i < d.x; ++i) f(i, j, k) = float(1 + i + 10 * j + 100 * k);
    return f;
}

// ---- reductions: launch shape ---------------------------------------------------------

TEST(ReduceShape, BlockSizeFollowsTheStoredElements) {
    const std::pair<uint64_t, unsigned> cases[] = {
        {0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {1024, 512}, {1025, 1024}, {262144, 1024}};
    for (auto [stored, n] : cases) EXPECT_EQ(reduce_block_size(stored), n) << stored;
}

TEST(ReduceShape, StepsFromThePitch) {
    const ReduceShape row = reduce_shape(8, 10, 12);  // (10, 1, 1) cells at a pitch of 12
    EXPECT_EQ(row.blocks, 2u);
    EXPECT_EQ(row.short_step_mod_pitch, 8u);
    EXPECT_EQ(row.long_step, 24u);
    EXPECT_EQ(row.long_step_mod_pitch, 0u);
    const ReduceShape cube = reduce_shape(1024, 64 * 64 * 64, 64);
    EXPECT_EQ(cube.blocks, 256u);
    EXPECT_EQ(cube.long_step, 523264u);
    EXPECT_EQ(cube.short_step_mod_pitch, 0u);
    EXPECT_EQ(cube.long_step_mod_pitch, 0u);
    EXPECT_EQ(reduce_shape(1024, 3000, 3000).blocks, 3u);
    EXPECT_EQ(reduce_shape(1024, 100000000, 512).blocks, 1024u);
}

// ---- reductions: results ----------------------------------------------------------------

// Sizes around every block size, rows of every width modulo the pitch, and
// fields larger than 1024 blocks of 1024: the device agrees with the CPU.
TEST_F(FieldKernels, ReductionsMatchTheCpu) {
    const Int3 sizes[] = {{1, 1, 1}, {10, 1, 1}, {3, 5, 7}, {33, 17, 9}, {129, 100, 90}};
    for (const Int3 d : sizes) {
        const FieldT<float> h = test::random_field(d, 5 + d.x);
        CUDAField g;
        test::uploaded(g, h);
        EXPECT_EQ(cuda_reduce_max(g), h.max()) << d;
        EXPECT_EQ(cuda_reduce_min(g), h.min()) << d;
        EXPECT_EQ(cuda_reduce_infnorm(g), h.infnorm()) << d;
        EXPECT_NEAR(cuda_reduce_sum(g), h.sum(), 1e-5 * h.cell_count()) << d;
    }
    CUDAField empty;
    EXPECT_EQ(cuda_reduce_sum(empty), 0.0f);
    EXPECT_EQ(cuda_reduce_min(empty), 3.4028235e38f);
    EXPECT_EQ(cuda_reduce_max(empty), -3.4028235e38f);
    EXPECT_EQ(cuda_reduce_infnorm(empty), 0.0f);
    EXPECT_EQ(IntBox(cuda_reduce_bbox(empty, 0.0f)), IntBox(empty_cuda_bbox()));
}

TEST_F(FieldKernels, ReductionsPassOverNaN) {
    FieldT<float> h = test::random_field({20, 3, 3}, 9);
    h(4, 1, 1) = std::nanf("");
    CUDAField g;
    test::uploaded(g, h);
    EXPECT_EQ(cuda_reduce_max(g), h.max());
    EXPECT_EQ(cuda_reduce_min(g), h.min());
}

// A scratch field of the caller is grown when too small and never shrunk; a
// field whose memory is not made yet is reduced after making it.
TEST_F(FieldKernels, ReductionScratchGrowsOnly) {
    CUDAField scratch;
    scratch.resize(1024, 1, 1);
    CUDAField g;
    test::uploaded(g, test::random_field({64, 64, 64}, 3));
    cuda_reduce_sum(g, &scratch);
    EXPECT_EQ(scratch.dims(), (Int3{1024, 1, 1}));
    CUDAField small;
    small.resize(4, 1, 1);
    cuda_reduce_bbox(g, 0.5f, &small);  // 6 floats per record
    EXPECT_EQ(small.dims().x % 6, 0);
    EXPECT_GE(small.dims().x, 6);

    CUDAField unmade;
    unmade.resize(5, 5, 5);
    const uint64_t before = cudaemu::call_count("cudaMalloc3D");
    cuda_reduce_max(unmade);  // its contents are undefined; its memory is made
    EXPECT_TRUE(unmade.has_linear());
    EXPECT_GE(cudaemu::call_count("cudaMalloc3D"), before + 1);
}

TEST_F(FieldKernels, OccupiedBoxOfInteriorCells) {
    FieldT<float> h(8, 6, 5);
    h.fill(0.0f);
    h(0, 3, 3) = 9.0f;    // border cells never count
    h(2, 1, 2) = -0.75f;  // magnitude counts
    h(5, 4, 3) = 0.6f;
    h(6, 2, 1) = 0.5f;  // not above the threshold
    CUDAField g;
    test::uploaded(g, h);
    EXPECT_EQ(IntBox(cuda_reduce_bbox(g, 0.5f)), (IntBox{{2, 1, 2}, {5, 4, 3}}));
    EXPECT_TRUE(IntBox(cuda_reduce_bbox(g, 1.0f)).empty());
    CUDAField thin;
    test::uploaded(thin, test::random_field({2, 5, 5}, 1));
    const uint64_t launches = cudaemu::kernel_launches();
    EXPECT_EQ(IntBox(cuda_reduce_bbox(thin, -1.0f)), IntBox(empty_cuda_bbox()));
    EXPECT_EQ(cudaemu::kernel_launches(), launches);
}

// The MAC velocity of cells (10, 8, 6) moves its faces; the reach box holds
// the cells of the moved face positions.
TEST_F(FieldKernels, AdvectionMarginOfMovedFaces) {
    const Int3 n{10, 8, 6};
    FieldT<float> u(n.x + 1, n.y, n.z), v(n.x, n.y + 1, n.z), w(n.x, n.y, n.z + 1);
    u.fill(0.0f);
    v.fill(0.0f);
    w.fill(0.0f);
    u(3, 4, 2) = -2.5f;  // face 3 at x = 2.5 moves to 0 with dt = 1
    v(5, 7, 3) = 1.6f;   // face 7 at y = 6.5 moves to 8.1
    CUDAField gu, gv, gw;
    test::uploaded(gu, u);
    test::uploaded(gv, v);
    test::uploaded(gw, w);
    IntBox box{{2, 2, 2}, {6, 6, 4}};
    EXPECT_EQ(advection_margin(1.0f, box, gu, gv, gw), (IntBox{{0, 2, 2}, {6, 8, 4}}));
    IntBox wide{{-5, 1, 0}, {20, 30, 40}};
    EXPECT_EQ(advection_margin(0.0f, wide, gu, gv, gw), (IntBox{{0, 1, 0}, {9, 7, 5}}));
    EXPECT_EQ(wide, (IntBox{{0, 1, 0}, {9, 7, 5}}));  // clamped in place
    IntBox outside{{12, 1, 1}, {15, 2, 2}};
    EXPECT_TRUE(advection_margin(0.0f, outside, gu, gv, gw).empty());
    CUDAField wrong;
    test::uploaded(wrong, FieldT<float>(n.x, n.y, n.z));
    IntBox unchanged{{1, 1, 1}, {2, 2, 2}};
    EXPECT_THROW(advection_margin(0.0f, unchanged, gu, gv, wrong), FieldDimensionMismatchException);
    EXPECT_EQ(unchanged, (IntBox{{1, 1, 1}, {2, 2, 2}}));
    EXPECT_TRUE(advection_margin_box(0.0f, IntBox::empty_box(), gu, gv, gw).empty());
}

// A face moved by an enormous or infinite distance reaches beyond the grid on
// its side, on the device and on the CPU alike, with bounds that leave room
// for the margins and shifts the caller adds.
TEST_F(FieldKernels, AdvectionMarginOfEnormousMotionStaysInRange) {
    const Int3 n{10, 8, 6};
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float dt, velocity;
    } cases[] = {{1.0f, 1e30f}, {1.0f, -1e30f}, {1.0f, inf}, {1.0f, -inf}, {1e30f, 2.0f}, {1e30f, -2.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dt " << c.dt << " velocity " << c.velocity);
        FieldT<float> u(n.x + 1, n.y, n.z), v(n.x, n.y + 1, n.z), w(n.x, n.y, n.z + 1);
        u.fill(0.0f);
        v.fill(0.0f);
        w.fill(0.0f);
        u(3, 4, 2) = c.velocity;
        CUDAField gu, gv, gw;
        test::uploaded(gu, u);
        test::uploaded(gv, v);
        test::uploaded(gw, w);
        const IntBox box{{2, 2, 2}, {6, 6, 4}};
        IntBox clamped = box;
        const IntBox device = advection_margin(c.dt, clamped, gu, gv, gw);
        const IntBox cpu = advection_margin_cpu(c.dt, box, u, v, w);
        EXPECT_EQ(device, cpu);
        ASSERT_FALSE(cpu.empty());
        if (c.dt * c.velocity > 0.0f) {
            EXPECT_GE(cpu.max.x, n.x);
            EXPECT_LE(cpu.min.x, box.min.x);
        } else {
            EXPECT_LT(cpu.min.x, 0);
            EXPECT_GE(cpu.max.x, box.max.x);
        }
        for (int32_t bound : {cpu.min.x, cpu.max.x, cpu.min.y, cpu.max.y, cpu.min.z, cpu.max.z}) {
            EXPECT_GT(bound, std::numeric_limits<int32_t>::min() / 2);
            EXPECT_LT(bound, std::numeric_limits<int32_t>::max() / 2);
        }
    }
}

// ---- element-wise and centre-to-face -----------------------------------------------------

TEST_F(FieldKernels, ElementWiseEdgeCases) {
    CUDAField dst, src;
    FieldT<float> s(10, 4, 4);
    s.fill(1.5f);
    test::uploaded(src, s);
    dst.resize(10, 4, 4);
    cuda_add(dst, src, 2.0f);
    EXPECT_EQ(test::cells(dst), std::vector<float>(160, 3.5f));
    s(0, 0, 0) = 0.5f;
    s(1, 0, 0) = 2.0f;
    test::uploaded(src, s);
    cuda_add_max0(dst, src, -1.0f);
    EXPECT_EQ(test::cells(dst)[0], 0.0f);
    EXPECT_EQ(test::cells(dst)[1], 1.0f);
    cuda_clamp(dst, 2.0f, 1.0f);  // lo wins, on both sides
    EXPECT_EQ(test::cells(dst), std::vector<float>(160, 2.0f));
    FieldT<float> cpu = test::random_field({10, 4, 4}, 3);
    cpu.clamp(2.0f, 1.0f);
    EXPECT_EQ(test::cells(cpu), std::vector<float>(160, 2.0f));

    CUDAField longer;
    longer.resize(10, 4, 5);
    EXPECT_THROW(cuda_add(dst, longer, 1.0f), FieldDimensionMismatchException);
    EXPECT_EQ(test::cells(dst), std::vector<float>(160, 2.0f));
}

TEST_F(FieldKernels, CenterToFacesTouchesInteriorFacesOnly) {
    for (int n : {2, 3}) {
        FieldT<float> c(n, n, n);
        c.fill(0.5f);
        CUDAField gu, gv, gw, gc;
        test::uploaded(gu, FieldT<float>(n + 1, n, n));
        cuda_set(gu, 0.0f);
        test::uploaded(gv, FieldT<float>(n, n + 1, n));
        cuda_set(gv, 0.0f);
        test::uploaded(gw, FieldT<float>(n, n, n + 1));
        cuda_set(gw, 0.0f);
        test::uploaded(gc, c);
        cuda_add_center_to_mac(gu, gv, gw, gc, 1.0f, 2.0f, 4.0f);
        int changed = 0;
        for (CUDAField* f : {&gu, &gv, &gw})
            for (float x : test::cells(*f)) changed += x != 0.0f;
        EXPECT_EQ(changed, n == 2 ? 0 : 3) << n;
    }
    CUDAField u, v, w, c;
    u.resize(3, 3, 3);
    v.resize(3, 4, 3);
    w.resize(3, 3, 4);
    c.resize(3, 3, 3);
    EXPECT_THROW(cuda_add_center_to_mac(u, v, w, c, 1, 1, 1), FieldDimensionMismatchException);
}

// ---- border layers ------------------------------------------------------------------------

TEST_F(FieldKernels, ClampBordersFillsEdgesAndCornersDiagonally) {
    CUDAField g;
    test::uploaded(g, distinct({4, 4, 4}));
    cuda_clamp_borders(g);
    FieldT<float> cpu = distinct({4, 4, 4});
    cpu.copy_border(1);  // the CPU twin
    const std::vector<float> got = test::cells(g);
    EXPECT_TRUE(test::same_bits(got, test::cells(cpu)));
    const FieldT<float> d = distinct({4, 4, 4});
    EXPECT_EQ(got[0], d(1, 1, 1));                   // corner (0, 0, 0)
    EXPECT_EQ(got[2 * 16 + 0 * 4 + 0], d(1, 1, 2));  // edge (0, 0, 2)
    EXPECT_EQ(got[1 * 16 + 1 * 4 + 1], d(1, 1, 1));  // interior unchanged
}

TEST_F(FieldKernels, LayerRulesOfThinFieldsAndDepths) {
    // nx = 1: no clamp along x, the outflow limit still acts.
    FieldT<float> h(1, 3, 3);
    h.fill(0.3f);
    CUDAField g;
    test::uploaded(g, h);
    cuda_clamp_border_xmin(g);
    cuda_clamp_border_xmax(g);
    EXPECT_EQ(test::cells(g), std::vector<float>(9, 0.3f));
    cuda_min0_border_xmin(g);
    EXPECT_EQ(test::cells(g), std::vector<float>(9, 0.0f));

    // nx = 2: both x-layers end with the old values of x-layer 1.
    CUDAField two;
    test::uploaded(two, distinct({2, 2, 2}));
    cuda_clamp_border_xmin(two);
    cuda_clamp_border_xmax(two);
    const std::vector<float> t = test::cells(two);
    for (int c = 0; c < 8; c += 2) EXPECT_EQ(t[c], t[c + 1]);
    EXPECT_EQ(t[0], distinct({2, 2, 2})(1, 0, 0));

    // The outflow limits: min0 on the minimum face, max0 on the maximum one.
    FieldT<float> m(3, 1, 1);
    m(0, 0, 0) = 0.3f;
    m(1, 0, 0) = -0.3f;
    m(2, 0, 0) = -0.3f;
    CUDAField gm;
    test::uploaded(gm, m);
    cuda_min0_border_xmin(gm);
    cuda_max0_border_xmax(gm);
    EXPECT_EQ(test::cells(gm), (std::vector<float>{0.0f, -0.3f, 0.0f}));

    // set_border_layers at depth 1, 2 and 5 of a 5^3 field.
    for (int k : {1, 2, 5}) {
        CUDAField f;
        test::uploaded(f, FieldT<float>(5, 5, 5));
        cuda_set(f, 0.0f);
        cuda_set_border_layers(f, 7.0f, k);
        FieldT<float> cpu(5, 5, 5);
        cpu.fill(0.0f);
        cpu.set_border(7.0f, k);  // the CPU twin
        EXPECT_TRUE(test::same_bits(test::cells(f), test::cells(cpu))) << k;
    }
    // Layers counted from the maximum face; outside the field nothing.
    CUDAField f;
    test::uploaded(f, distinct({4, 2, 2}));
    cuda_set_layer_xmax(f, -1.0f, 1);
    cuda_set_layer_xmax(f, -2.0f, 4);
    const std::vector<float> got = test::cells(f);
    EXPECT_EQ(got[2], -1.0f);
    EXPECT_EQ(got[3], distinct({4, 2, 2})(3, 0, 0));
}

// ---- separable filters -------------------------------------------------------------------

TEST_F(FieldKernels, ConvolutionWeights) {
    // A delta through (0.5, 0.25): 0.125 at the cell, 0.0625 at face, 0.03125 at
    // edge and 0.015625 at corner neighbours.
    FieldT<float> delta(5, 5, 5);
    delta.fill(0.0f);
    delta(2, 2, 2) = 1.0f;
    FieldT<float> taps(2, 1, 1);
    taps(0, 0, 0) = 0.5f;
    taps(1, 0, 0) = 0.25f;
    CUDAField filter, a, b;
    test::uploaded(filter, taps);
    test::uploaded(a, delta);
    test::uploaded(b, delta);
    cuda_convolve3D(filter, a, b);
    const std::vector<float> got = test::cells(a);
    FieldT<float> cpu(5, 5, 5), tmp(5, 5, 5);
    cpu.copy_values(delta);
    convole3d(taps, cpu, tmp);  // the CPU twin
    EXPECT_TRUE(test::same_bits(got, test::cells(cpu)));
    auto at = [&](int i, int j, int k) { return got[(k * 5 + j) * 5 + i]; };
    EXPECT_EQ(at(2, 2, 2), 0.125f);
    EXPECT_EQ(at(1, 2, 2), 0.0625f);
    EXPECT_EQ(at(1, 3, 2), 0.03125f);
    EXPECT_EQ(at(3, 1, 1), 0.015625f);
    EXPECT_EQ(at(0, 2, 2), 0.0f);

    // (1, 0, 0) copies: a keeps its values, b ends equal to a.
    FieldT<float> identity(3, 1, 1);
    identity.fill(0.0f);
    identity(0, 0, 0) = 1.0f;
    const FieldT<float> r = test::random_field({6, 5, 4}, 4);
    test::uploaded(filter, identity);
    test::uploaded(a, r);
    test::uploaded(b, test::random_field({6, 5, 4}, 8));
    cuda_convolve3D(filter, a, b);
    EXPECT_TRUE(test::same_bits(test::cells(a), test::cells(r)));
    EXPECT_TRUE(test::same_bits(test::cells(b), test::cells(r)));
    EXPECT_EQ(cudaemu::live_textures(), 0u);
}

TEST_F(FieldKernels, ConvolutionOfOneTapIsLoggedAndChangesNothing) {
    test::LogCapture log;
    FieldT<float> one(1, 1, 1);
    one(0, 0, 0) = 2.0f;
    const FieldT<float> r = test::random_field({4, 4, 4}, 2);
    CUDAField filter, a, b;
    test::uploaded(filter, one);
    test::uploaded(a, r);
    test::uploaded(b, r);
    cuda_convolve3D(filter, a, b);
    EXPECT_TRUE(test::same_bits(test::cells(a), test::cells(r)));
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0], "convole3d: filter width < 2");
    CUDAField other;
    other.resize(4, 4, 5);
    EXPECT_THROW(cuda_convolve3D(filter, a, other), FieldDimensionMismatchException);
}

// The GPU box blur of a field and of its CPU twin, for radii below one,
// whole and fractional: equal bit for bit, and the border operations of the
// GPU multigrid give the CPU's values too.
TEST_F(FieldKernels, BoxBlurAndBorderConditionsMatchTheCpu) {
    const FieldT<float> r = test::random_field({11, 7, 6}, 12);
    for (double radius : {0.4, 1.0, 2.0, 2.5}) {
        FieldT<float> cpu(r.dims()), tmp(r.dims());
        cpu.copy_values(r);
        box_blur3D(radius, cpu, tmp);
        CUDAField a, b;
        test::uploaded(a, r);
        b.resize(r.dims());
        box_blur3D(radius, a, b);
        EXPECT_TRUE(test::same_bits(test::cells(a), test::cells(cpu))) << radius;
    }
    test::LogCapture log;
    CUDAField a, b, c;
    test::uploaded(a, r);
    b.resize(r.dims());
    c.resize(1, 1, 1);
    EXPECT_THROW(box_blur3D(-1.0, a, c), FieldDimensionMismatchException);  // sizes first
    box_blur3D(0.0, a, b);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"box_blur3D: radius <= 0."});
    EXPECT_TRUE(test::same_bits(test::cells(a), test::cells(r)));

    for (int mode : {0, 1}) {
        CUDAField g;
        test::uploaded(g, distinct({5, 4, 3}));
        g.apply_border_conditions(mode, mode, mode, mode, mode, mode);
        FieldT<float> cpu = distinct({5, 4, 3});
        if (mode == 1)
            cpu.copy_border(1);
        else
            cpu.set_border(0.0f, 0);
        EXPECT_TRUE(test::same_bits(test::cells(g), test::cells(cpu))) << mode;
    }
}

}  // namespace
