// The fluid-tool launchers on the emulated device: every one gives its CPU
// twin's cells bit for bit, and the analytic checks hold on the device too.
#include "Core/simulation/cuda_fluid_tools3d_kernels.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_field_kernels.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/util/common/exception.h"
#include "tests/Core/math/field_test_data.h"
#include "tests/Core/simulation/fluid_test_fields.h"
#include "tests/support/cuda_test_env.h"

using namespace nbx;
using nbx::test::for_cells;
using nbx::test::Mac;

namespace {

using Host = std::vector<FieldT<float>>;
using Device = std::vector<CUDAField>;

// One operator: its field shapes (with the value range of each), the CPU
// twin and the launcher.
struct Op {
    std::string name;
    // The position in this list is the index the two callables use: shapes[2] is the size of f[2]
    // on both sides.
    std::vector<Int3> shapes;
    std::function<void(Host&)> cpu;
    std::function<void(Device&)> gpu;
    float lo = -2.0f, hi = 2.0f;  // of the inputs; a solid field in last place takes -15 .. 5
    // Marks the last entry of shapes as the solid, so an operator that uses one has to list it at
    // the end, wherever its own signature takes it.
    bool solid_last = false;
};

// Each entry hands the same inputs and constants to both sides. Argument order may differ between
// them: set_channel_inside_solid takes the channel first on the CPU and the solid first on the
// device, hence f[0], f[1] against f[1], f[0].
std::vector<Op> operations() {
    // Three different extents, so a mix-up of axes or strides cannot pass unnoticed as it could on
    // a cube.
    const Int3 n{13, 9, 7};
    // Face fields have one more plane than the cells along their own axis: 13 cells in x are
    // bounded by 14 u faces.
    const Int3 u{14, 9, 7}, v{13, 10, 7}, w{13, 9, 8};
    // The lambdas using this capture it by copy, because they are called after this function has
    // returned.
    const Vec3f direction{1.5f, 0.0f, -3.0f};
    return {
        {"neg_divergence", {n, u, v, w},
         [](Host& f) { neg_divergence_cpu(f[0], f[1], f[2], f[3], nullptr, 1.0 / 0.3); },
         [](Device& f) { cuda_neg_divergence(f[0], f[1], f[2], f[3], nullptr, 1.0 / 0.3); }},
        {"neg_divergence solid", {n, u, v, w, n},
         [](Host& f) { neg_divergence_cpu(f[0], f[1], f[2], f[3], &f[4], 1.0 / 0.3); },
         [](Device& f) { cuda_neg_divergence(f[0], f[1], f[2], f[3], &f[4], 1.0 / 0.3); },
         -2.0f, 2.0f, true},
        {"subtract_pressure_gradient", {u, v, w, n},
         [](Host& f) { subtract_pressure_gradient_cpu(f[0], f[1], f[2], f[3], 0.3f, nullptr); },
         [](Device& f) { cuda_subtract_pressure_gradient(f[0], f[1], f[2], f[3], 0.3f, nullptr); }},
        {"subtract_pressure_gradient solid", {u, v, w, n, n},
         [](Host& f) { subtract_pressure_gradient_cpu(f[0], f[1], f[2], f[3], 0.3f, &f[4]); },
         [](Device& f) { cuda_subtract_pressure_gradient(f[0], f[1], f[2], f[3], 0.3f, &f[4]); },
         -2.0f, 2.0f, true},
        {"constrain_boundary_velocity", {u, v, w, u, v, w, n},
         [](Host& f) { constrain_boundary_velocity_cpu(f[6], f[0], f[1], f[2], f[3], f[4], f[5]); },
         [](Device& f) {
             // The cell field is f[6] though it is passed first: it is the solid, and only the
             // last shape gets the solid's value range.
             cuda_constrain_boundary_velocity(f[6], f[0], f[1], f[2], f[3], f[4], f[5]);
         },
         -2.0f, 2.0f, true},
        {"velocity_curl", {n, n, n, n, u, v, w},
         [](Host& f) { velocity_curl_cpu(f[0], f[1], f[2], f[3], 0.7, f[4], f[5], f[6]); },
         [](Device& f) { cuda_velocity_curl(f[0], f[1], f[2], f[3], 0.7, f[4], f[5], f[6]); }},
        {"vorticity_confinement_force", {n, n, n, n},
         [](Host& f) { vorticity_confinement_force_cpu(f[0], f[1], f[2], f[3], 1.3); },
         [](Device& f) { cuda_vorticity_confinement_force(f[0], f[1], f[2], f[3], 1.3); }},
        {"add_center_force_to_mac", {u, v, w, n, n, n},
         [](Host& f) { add_center_force_to_mac_cpu(f[0], f[1], f[2], f[3], f[4], f[5], 0.35f); },
         [](Device& f) {
             cuda_add_center_force_to_mac(f[0], f[1], f[2], f[3], f[4], f[5], 0.35f);
         }},
        {"add_scaled_force_to_mac", {u, v, w, n},
         [=](Host& f) { add_scaled_force_to_mac_cpu(f[0], f[1], f[2], f[3], direction); },
         [=](Device& f) { cuda_add_scaled_force_to_mac(f[0], f[1], f[2], f[3], direction); }},
        {"set_channel_inside_solid", {n, n},
         [](Host& f) { set_channel_inside_solid_cpu(f[0], f[1], false, -0.5f); },
         [](Device& f) { cuda_set_channel_inside_solid(f[1], f[0], false, -0.5f); }, -2.0f,
         2.0f, true},
        {"set_channel_inside_solid extrapolating", {n, n},
         [](Host& f) { set_channel_inside_solid_cpu(f[0], f[1], true, -0.5f); },
         [](Device& f) { cuda_set_channel_inside_solid(f[1], f[0], true, -0.5f); }, -2.0f, 2.0f,
         true},
    };
}

// Seeds depend only on the position in shapes, so two calls for the same operator return identical
// fields. The comparison of the two sides relies on this.
Host inputs(const Op& op) {
    Host h;
    for (size_t a = 0; a < op.shapes.size(); ++a) {
        // The solid's range spans both signs, so cells on either side of zero occur.
        const bool solid = op.solid_last && a + 1 == op.shapes.size();
        h.push_back(test::random_field(op.shapes[a], static_cast<uint32_t>(31 + a),
                                       solid ? -15.0f : op.lo, solid ? 5.0f : op.hi));
    }
    return h;
}

class FluidLaunchers : public test::EmulatedDevices {};

}  // namespace

TEST_F(FluidLaunchers, EveryLauncherGivesItsCpuTwinsCells) {
    for (const Op& op : operations()) {
        Host want = inputs(op);
        op.cpu(want);
        // A second set of inputs is built because the CPU twin has already overwritten the first
        // in place.
        const Host in = inputs(op);
        Device d(in.size());
        for (size_t a = 0; a < in.size(); ++a) d[a].upload(in[a]);
        op.gpu(d);
        // Every field is compared, inputs too, so a launcher that changes an argument its CPU twin
        // leaves alone also fails.
        for (size_t a = 0; a < in.size(); ++a)
            EXPECT_TRUE(test::same_bits(test::cells(d[a]), test::cells(want[a])))
                << op.name << ", field " << a;
    }
}

// On the device as on the CPU: a uniform flow has no divergence and no curl,
// a rigid rotation has the curl 2 omega inside, and the divergence and the
// gradient are exact negative transposes.
TEST_F(FluidLaunchers, AnalyticChecksHoldOnTheDevice) {
    const Int3 n{12, 10, 9};
    Mac m(n);
    m.u.fill(0.75f);
    m.v.fill(-1.5f);
    m.w.fill(2.0f);
    CUDAField u, v, w, div, cx, cy, cz, len;
    // The result fields are sized here, since nothing is uploaded to them; the velocities are
    // filled by upload.
    for (CUDAField* f : {&div, &cx, &cy, &cz, &len}) f->resize(n);
    u.upload(m.u);
    v.upload(m.v);
    w.upload(m.w);
    cuda_neg_divergence(div, u, v, w, nullptr, 1.0);
    cuda_velocity_curl(cx, cy, cz, len, 0.5, u, v, w);
    // Differences of equal values are exactly 0, so no tolerance is needed and the border cells
    // are checked as well.
    for (float c : test::cells(div)) EXPECT_EQ(c, 0.0f);
    for (float c : test::cells(len)) EXPECT_EQ(c, 0.0f);

    // The expected curl is (0.5, -1, 1.5), of length about 1.871.
    const Vec3f omega{0.25f, -0.5f, 0.75f};
    test::rotation(m, omega, Vec3f{5.0f, 4.0f, 4.0f});
    u.upload(m.u);
    v.upload(m.v);
    w.upload(m.w);
    cuda_neg_divergence(div, u, v, w, nullptr, 1.0);
    cuda_velocity_curl(cx, cy, cz, len, 1.0, u, v, w);
    FieldT<float> hd, hx, hy, hz, hl;
    div.download(hd);
    cx.download(hx);
    cy.download(hy);
    cz.download(hz);
    len.download(hl);
    // The outermost layer of cells is skipped, as the rotation's values are expected only inside.
    for (int k = 1; k < n.z - 1; ++k)
        for (int j = 1; j < n.y - 1; ++j)
            for (int i = 1; i < n.x - 1; ++i) {
                EXPECT_NEAR(hd(i, j, k), 0.0f, 1e-5f);
                EXPECT_NEAR(hx(i, j, k), 2.0f * omega[0], 1e-5f);
                EXPECT_NEAR(hy(i, j, k), 2.0f * omega[1], 1e-5f);
                EXPECT_NEAR(hz(i, j, k), 2.0f * omega[2], 1e-5f);
                EXPECT_NEAR(hl(i, j, k), 2.0f * length(omega), 1e-5f);
            }

    // Small integers keep every operation exact: the sums agree to the bit.
    Mac a(n), grad(n);
    // With values up to 8 in size, a divergence is at most 6 * 8 = 48 and a product with p at most
    // 384. Over 1080 cells the sum stays below 414721, which a double holds exactly.
    for (int c = 0; c < 3; ++c) test::fill_random(a[c], 40 + c, -8.0f, 8.0f, true);
    FieldT<float> p(n);
    test::fill_random(p, 50, -8.0f, 8.0f, true);
    // With p zero on the border, the outer faces of the grid add no term to either sum; otherwise
    // the two could differ there.
    p.set_border(0.0f, 0);
    CUDAField gp, gu, gv, gw;
    gp.upload(p);
    u.upload(a.u);
    v.upload(a.v);
    w.upload(a.w);
    gu.upload(grad.u);
    gv.upload(grad.v);
    gw.upload(grad.w);
    cuda_neg_divergence(div, u, v, w, nullptr, 1.0);
    // Subtracting with the factor -1 adds the gradient, so gu, gv and gw hold the plain gradient
    // provided they start at zero.
    cuda_subtract_pressure_gradient(gu, gv, gw, gp, -1.0f, nullptr);
    div.download(hd);
    gu.download(grad.u);
    gv.download(grad.v);
    gw.download(grad.w);
    double lhs = 0.0, rhs = 0.0;
    for_cells(p, [&](int i, int j, int k) { lhs += double(p(i, j, k)) * hd(i, j, k); });
    for (int c = 0; c < 3; ++c)
        for_cells(a[c], [&](int i, int j, int k) { rhs += double(a[c](i, j, k)) * grad[c](i, j, k); });
    EXPECT_EQ(lhs, rhs);
    // Guards against an empty success, where both sums are equal only because both are 0.
    EXPECT_NE(lhs, 0.0);
}

TEST_F(FluidLaunchers, ShapeMismatchesThrowBeforeAnyLaunch) {
    const Int3 n{6, 6, 6};
    CUDAField c, bad_u, u, v, w;
    c.resize(n);
    // Known contents, so that the last check can tell whether a rejected call wrote to its output.
    c.zero();
    // Cell-shaped, 6 x 6 x 6, where a face field needs a seventh plane along one axis.
    bad_u.resize(n);
    u.resize(7, 6, 6);
    v.resize(6, 7, 6);
    w.resize(6, 6, 7);
    // Runs f and returns the source line named in the exception's text: the digits after ".cu:",
    // so "kernels.cu:80" gives 80. Returns -1 if nothing is thrown; other exception types pass
    // through.
    const auto line_of = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const FieldDimensionMismatchException& e) {
            const std::string t = e.what();
            EXPECT_NE(t.find("cuda_fluid_tools3d_kernels.cu:"), std::string::npos) << t;
            return std::stoi(t.substr(t.find(".cu:") + 4));
        }
        return -1;
    };
    // Reset after the setup, so only launches made by the three rejected calls are counted.
    cudaemu::reset_counters();
    // The expected numbers are the lines in cuda_fluid_tools3d_kernels.cu that raise the error.
    // Edits that move those checks must be followed here and in the two calls below.
    EXPECT_EQ(line_of([&] { cuda_neg_divergence(c, bad_u, v, w, nullptr, 1.0); }), 80);
    EXPECT_EQ(line_of([&] { cuda_subtract_pressure_gradient(u, v, bad_u, c, 1.0f, nullptr); }),
              143);
    EXPECT_EQ(line_of([&] { cuda_constrain_boundary_velocity(c, u, v, w, bad_u, v, w); }), 191);
    EXPECT_EQ(cudaemu::kernel_launches(), 0u);
    for (float x : test::cells(c)) EXPECT_EQ(x, 0.0f);
}

// The extrapolating fill on a grid large enough that the device's blocks and
// the CPU's planes are shared among threads: repeated runs from the same
// input give the same cells, equal to the CPU twin's (a cell read by one
// thread is never a cell another one writes).
TEST_F(FluidLaunchers, InsideSolidFillIsTheSameOnEveryRunAndSide) {
    const Int3 n{48, 40, 36};
    const FieldT<float> channel = test::random_field(n, 61, -2.0f, 2.0f);
    const FieldT<float> solid = test::random_field(n, 62, -15.0f, 5.0f);
    // The fill works in place, so the reference starts as a copy and channel stays untouched for
    // the runs below.
    FieldT<float> want(n);
    want.copy_from(channel);
    set_channel_inside_solid_cpu(want, solid, true, -0.5f);
    CUDAField gs;
    gs.upload(solid);
    // Repeated because a clash between threads depends on timing and may not show in a single run.
    for (int run = 0; run < 3; ++run) {
        // Each run starts from a fresh copy; filling an already filled field would be a different
        // input.
        FieldT<float> c(n);
        c.copy_from(channel);
        set_channel_inside_solid_cpu(c, solid, true, -0.5f);
        EXPECT_TRUE(test::same_bits(test::cells(c), test::cells(want))) << "CPU run " << run;
        CUDAField gc;
        gc.upload(channel);
        // The solid is uploaded once and shared by all runs, so the launcher must leave it
        // unchanged.
        cuda_set_channel_inside_solid(gs, gc, true, -0.5f);
        EXPECT_TRUE(test::same_bits(test::cells(gc), test::cells(want))) << "device run " << run;
    }
}
