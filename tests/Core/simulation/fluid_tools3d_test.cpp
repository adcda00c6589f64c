#include "Core/simulation/fluid_tools3d.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Core/math/rational_spline.h"
#include "Core/util/common/exception.h"
#include "tests/Core/simulation/fluid_test_fields.h"

using namespace nbx;
using nbx::test::for_cells;
using nbx::test::Mac;

namespace {

template <class F>
void for_interior(const FieldT<float>& f, F fn) {
    for (int k = 1; k < f.nz() - 1; ++k)
        for (int j = 1; j < f.ny() - 1; ++j)
            for (int i = 1; i < f.nx() - 1; ++i) fn(i, j, k);
}

struct Curl {
    FieldT<float> x, y, z, length;
    explicit Curl(Int3 n) : x(n), y(n), z(n), length(n) {}
};

}  // namespace

// ---- analytic checks ------------------------------------------------------------------

TEST(FluidOperators, UniformFlowHasNoDivergenceOrCurlAndRotationHasTwiceItsRate) {
    const Int3 n{12, 10, 9};
    Mac m(n);
    m.u.fill(0.75f);
    m.v.fill(-1.5f);
    m.w.fill(2.0f);
    FieldT<float> div(n);
    div.fill(7.0f);
    neg_divergence_cpu(div, m.u, m.v, m.w, nullptr, 1.0);
    for_cells(div, [&](int i, int j, int k) { EXPECT_EQ(div(i, j, k), 0.0f); });
    Curl c(n);
    velocity_curl_cpu(c.x, c.y, c.z, c.length, 0.5, m.u, m.v, m.w);
    for_cells(c.length, [&](int i, int j, int k) { EXPECT_EQ(c.length(i, j, k), 0.0f); });

    const Vec3f omega{0.25f, -0.5f, 0.75f};
    test::rotation(m, omega, Vec3f{5.0f, 4.0f, 4.0f});
    neg_divergence_cpu(div, m.u, m.v, m.w, nullptr, 1.0);
    velocity_curl_cpu(c.x, c.y, c.z, c.length, 1.0, m.u, m.v, m.w);
    const float expect_length = 2.0f * length(omega);
    for_interior(div, [&](int i, int j, int k) {
        EXPECT_NEAR(div(i, j, k), 0.0f, 1e-5f);
        EXPECT_NEAR(c.x(i, j, k), 2.0f * omega[0], 1e-5f);
        EXPECT_NEAR(c.y(i, j, k), 2.0f * omega[1], 1e-5f);
        EXPECT_NEAR(c.z(i, j, k), 2.0f * omega[2], 1e-5f);
        EXPECT_NEAR(c.length(i, j, k), expect_length, 1e-5f);
    });
    // The border planes copy the planes inside.
    EXPECT_EQ(c.x(0, 3, 3), c.x(1, 3, 3));
    EXPECT_EQ(c.length(5, 5, n.z - 1), c.length(5, 5, n.z - 2));
}

// sum p * (-div u) = sum u * grad p, p being 0 on the border cells: the
// gradient subtraction is the exact negative transpose of the divergence.
// Small integers keep every float operation exact, so the sums must agree
// to the last bit.
TEST(FluidOperators, DivergenceAndGradientAreExactNegativeTransposes) {
    for (const Int3 n : {Int3{9, 7, 6}, Int3{16, 5, 11}}) {
        Mac u(n), grad(n);
        for (int c = 0; c < 3; ++c) test::fill_random(u[c], 40 + c, -8.0f, 8.0f, true);
        FieldT<float> p(n), div(n);
        test::fill_random(p, 50, -8.0f, 8.0f, true);
        p.set_border(0.0f, 0);
        neg_divergence_cpu(div, u.u, u.v, u.w, nullptr, 1.0);
        // grad starts at 0 and loses -1 * the pressure difference.
        subtract_pressure_gradient_cpu(grad.u, grad.v, grad.w, p, -1.0f, nullptr);
        double lhs = 0.0, rhs = 0.0;
        for_cells(p, [&](int i, int j, int k) { lhs += double(p(i, j, k)) * div(i, j, k); });
        for (int c = 0; c < 3; ++c)
            for_cells(u[c], [&](int i, int j, int k) { rhs += double(u[c](i, j, k)) * grad[c](i, j, k); });
        EXPECT_EQ(lhs, rhs);
        EXPECT_NE(lhs, 0.0);
    }
}

TEST(FluidOperators, SolidVariantsSkipSolidCells) {
    const Int3 n{8, 8, 8};
    Mac m(n);
    for (int c = 0; c < 3; ++c) test::fill_random(m[c], 60 + c);
    FieldT<float> solid(n), div(n), p(n);
    solid.fill(1.0f);
    solid(3, 4, 4) = 0.0f;  // <= 0 is solid
    solid(5, 5, 5) = -2.0f;
    neg_divergence_cpu(div, m.u, m.v, m.w, &solid, 2.0);
    FieldT<float> plain(n);
    neg_divergence_cpu(plain, m.u, m.v, m.w, nullptr, 2.0);
    for_cells(div, [&](int i, int j, int k) {
        const bool border = i == 0 || j == 0 || k == 0 || i == n.x - 1 || j == n.y - 1 || k == n.z - 1;
        const float expect = border || solid(i, j, k) <= 0.0f ? 0.0f : plain(i, j, k);
        EXPECT_EQ(div(i, j, k), expect);
    });

    test::fill_random(p, 70);
    Mac before(n);
    before.copy_from(m);
    subtract_pressure_gradient_cpu(m.u, m.v, m.w, p, 0.5f, &solid);
    // Faces touching a solid cell keep their value, the others move.
    EXPECT_EQ(m.u(3, 4, 4), before.u(3, 4, 4));
    EXPECT_EQ(m.u(4, 4, 4), before.u(4, 4, 4));
    EXPECT_EQ(m.w(5, 5, 6), before.w(5, 5, 6));
    EXPECT_FLOAT_EQ(m.u(2, 4, 4), before.u(2, 4, 4) - 0.5f * (p(2, 4, 4) - p(1, 4, 4)));
    // All-fluid solid gives the plain result.
    solid.fill(1.0f);
    Mac a(n), b(n);
    a.copy_from(before);
    b.copy_from(before);
    subtract_pressure_gradient_cpu(a.u, a.v, a.w, p, 0.5f, &solid);
    subtract_pressure_gradient_cpu(b.u, b.v, b.w, p, 0.5f, nullptr);
    EXPECT_TRUE(test::same_bits(a, b));
}

// ---- forces -------------------------------------------------------------------------------

TEST(FluidOperators, ConfinementVanishesForConstantCurlAndClearsTwoLayers) {
    const Int3 n{9, 9, 9};
    FieldT<float> fx(n), fy(n), fz(n), len(n);
    test::fill_random(fx, 1);
    test::fill_random(fy, 2);
    test::fill_random(fz, 3);
    len.fill(3.0f);
    vorticity_confinement_force_cpu(fx, fy, fz, len, 2.0);
    for (FieldT<float>* f : {&fx, &fy, &fz})
        for_cells(*f, [&](int i, int j, int k) { EXPECT_EQ((*f)(i, j, k), 0.0f); });

    // A curl length rising along x pushes along N x curl = x^ x (0, 0, 1).
    for_cells(len, [&](int i, int j, int k) { len(i, j, k) = float(i); });
    fx.fill(0.0f);
    fy.fill(0.0f);
    fz.fill(1.0f);
    vorticity_confinement_force_cpu(fx, fy, fz, len, 2.0);
    EXPECT_FLOAT_EQ(fy(4, 4, 4), -2.0f);
    EXPECT_EQ(fx(4, 4, 4), 0.0f);
    EXPECT_EQ(fz(4, 4, 4), 0.0f);
    EXPECT_EQ(fy(1, 4, 4), 0.0f);  // layer 1 cleared
    EXPECT_EQ(fy(4, 7, 4), 0.0f);
}

TEST(FluidOperators, FaceForces) {
    const Int3 n{10, 9, 8};
    Mac m(n);
    FieldT<float> fx(n), fy(n), fz(n), s(n);
    fx.fill(1.0f);
    fy.fill(2.0f);
    fz.fill(-1.0f);
    add_center_force_to_mac_cpu(m.u, m.v, m.w, fx, fy, fz, 0.25f);
    // Faces of cells 2 .. n-3 only: never within two cells of the border.
    for (int c = 0; c < 3; ++c)
        for_cells(m[c], [&](int i, int j, int k) {
            const int idx[3] = {i, j, k}, lim[3] = {n.x, n.y, n.z};
            bool inside = true;
            for (int a = 0; a < 3; ++a) inside = inside && idx[a] >= 2 && idx[a] <= lim[a] - 3;
            const float f = c == 0 ? 1.0f : c == 1 ? 2.0f : -1.0f;
            EXPECT_EQ(m[c](i, j, k), inside ? 0.25f * 2.0f * f : 0.0f);
        });

    // The spline weighs each face by its high cell's control value.
    RationalSpline curve;
    curve.add_knot(0.0f, 0.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    curve.add_knot(1.0f, 2.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    FieldT<float> q(n);
    q.fill(-1.0f);  // below the first knot: its value, 0
    q(4, 4, 4) = 5.0f;  // beyond the last: 2
    m.fill(0.0f);
    add_scaled_center_force_to_mac_cpu(m.u, m.v, m.w, fx, fy, fz, 0.5f, q, curve);
    EXPECT_FLOAT_EQ(m.u(4, 4, 4), 0.5f * 2.0f * 2.0f);
    EXPECT_EQ(m.u(5, 4, 4), 0.0f);
    EXPECT_FLOAT_EQ(m.v(4, 4, 4), 0.5f * 2.0f * 4.0f);

    // Half the direction times the positive face sums.
    m.fill(1.0f);
    s.fill(0.0f);
    s(4, 4, 4) = 3.0f;
    s(4, 5, 4) = -5.0f;
    add_scaled_force_to_mac_cpu(m.u, m.v, m.w, s, Vec3f{2.0f, 4.0f, 0.0f});
    EXPECT_FLOAT_EQ(m.u(4, 4, 4), 1.0f + 1.0f * 3.0f);
    EXPECT_FLOAT_EQ(m.u(5, 4, 4), 1.0f + 1.0f * 3.0f);
    EXPECT_FLOAT_EQ(m.v(4, 4, 4), 1.0f + 2.0f * 3.0f);
    EXPECT_EQ(m.v(4, 5, 4), 1.0f);  // 3 - 5 < 0 adds nothing
    for_cells(m.w, [&](int i, int j, int k) { EXPECT_EQ(m.w(i, j, k), 1.0f); });
}

TEST(FluidOperators, ShapeMismatchesThrowBeforeWriting) {
    const Int3 n{6, 6, 6};
    Mac m(n);
    FieldT<float> c(n), bad(5, 6, 6), bad_u(6, 6, 6);
    c.fill(1.0f);
    const auto line_of = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const FieldDimensionMismatchException& e) {
            const std::string t = e.what();
            return std::stoi(t.substr(t.find(".cpp:") + 5));
        }
        return -1;
    };
    RationalSpline curve;
    EXPECT_EQ(line_of([&] { velocity_curl_cpu(c, c, c, bad, 1.0, m.u, m.v, m.w); }), 725);
    EXPECT_EQ(line_of([&] { vorticity_confinement_force_cpu(c, bad, c, c, 1.0); }), 869);
    EXPECT_EQ(line_of([&] { add_center_force_to_mac_cpu(bad_u, m.v, m.w, c, c, c, 1.0f); }), 921);
    EXPECT_EQ(line_of([&] { add_scaled_center_force_to_mac_cpu(m.u, m.v, m.w, c, c, c, 1.0f, bad, curve); }), 963);
    EXPECT_EQ(line_of([&] { add_scaled_force_to_mac_cpu(m.u, m.v, m.w, bad, Vec3f{1, 0, 0}); }), 1745);
    EXPECT_EQ(line_of([&] { set_channel_inside_solid_cpu(c, bad, false, 0.0f); }), 1655);
    EXPECT_EQ(line_of([&] { center_speed_squared_cpu(bad, m.u, m.v, m.w); }), 1288);
    EXPECT_EQ(line_of([&] { advection_margin_cpu(1.0f, IntBox{{1, 1, 1}, {2, 2, 2}}, bad_u, m.v, m.w); }), 1569);
    EXPECT_EQ(line_of([&] { neg_divergence_cpu(c, bad_u, m.v, m.w, nullptr, 1.0); }), 576);
    for_cells(c, [&](int i, int j, int k) { EXPECT_EQ(c(i, j, k), 1.0f); });
}

// ---- solids -------------------------------------------------------------------------------

namespace {

// A 10^3 grid with a solid block of cells 3..7 (the surface at 2.5 and 7.5
// on every axis): the solid field holds minus the squared depth inside and
// the squared distance outside; the block's cells carry label 0.
struct SolidScene {
    Int3 n{10, 10, 10};
    FieldT<float> distance{10, 10, 10};
    int pitch = FieldT<float>::pitch_for(10);
    std::vector<int32_t> labels;

    SolidScene() : labels(size_t(pitch) * 100, -1) {
        for_cells(distance, [&](int i, int j, int k) {
            const int c[3] = {i, j, k};
            float depth = 1e9f, out2 = 0.0f;
            for (int a = 0; a < 3; ++a) {
                depth = std::min(depth, std::min(float(c[a]) - 2.5f, 7.5f - float(c[a])));
                const float o = std::max({2.5f - float(c[a]), 0.0f, float(c[a]) - 7.5f});
                out2 += o * o;
            }
            distance(i, j, k) = depth > 0.0f ? -depth * depth : out2;
            if (depth > 0.0f) label(i, j, k) = 0;
        });
    }
    int32_t& label(int i, int j, int k) { return labels[(size_t(k) * 10 + j) * pitch + i]; }
    SolidObjectSet set() const { return SolidObjectSet{&distance, labels.data(), pitch}; }
};

}  // namespace

TEST(FluidSolids, MovingSolidGivesItsFacesItsVelocityAndTheConstraintCopiesThem) {
    SolidScene scene;
    // Object 0 translates by (1, -2, 3) and spins about z: velocity at p is
    // (1 - 0.5 y, -2 + 0.5 x, 3).
    const SolidMotion records[] = {{{0, 0.5f, 0, -0.5f, 0, 0, 0, 0, 0, 1, -2, 3}}};
    Mac solid_vel(scene.n);
    solid_vel.fill(9.0f);
    solid_face_velocity_cpu(solid_vel.u, solid_vel.v, solid_vel.w, scene.set(), records, 1);
    // A face inside the block and the faces at its surface move with it.
    EXPECT_FLOAT_EQ(solid_vel.u(5, 5, 5), 1.0f - 0.5f * 5.0f);
    EXPECT_FLOAT_EQ(solid_vel.u(3, 5, 5), 1.0f - 0.5f * 5.0f);  // low cell fluid, unlabelled
    EXPECT_FLOAT_EQ(solid_vel.v(5, 8, 5), -2.0f + 0.5f * 5.0f);
    EXPECT_FLOAT_EQ(solid_vel.w(4, 6, 3), 3.0f);
    // Faces between two fluid cells, and the edges, carry nothing.
    EXPECT_EQ(solid_vel.u(2, 2, 2), 0.0f);
    EXPECT_EQ(solid_vel.u(9, 5, 5), 0.0f);
    EXPECT_EQ(solid_vel.w(0, 0, 5), 0.0f);

    // A label with no record is no object: the faces stay at rest.
    Mac orphan(scene.n);
    solid_face_velocity_cpu(orphan.u, orphan.v, orphan.w, scene.set(), records, 0);
    for (int c = 0; c < 3; ++c)
        for_cells(orphan[c], [&](int i, int j, int k) { EXPECT_EQ(orphan[c](i, j, k), 0.0f); });

    // After the constraint every face with a solid cell beside it carries
    // the solid's velocity; the others keep the fluid's.
    Mac m(scene.n);
    for (int c = 0; c < 3; ++c) test::fill_random(m[c], 80 + c);
    Mac before(scene.n);
    before.copy_from(m);
    constrain_boundary_velocity_cpu(scene.distance, solid_vel.u, solid_vel.v, solid_vel.w, m.u,
                                    m.v, m.w);
    const int own[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int c = 0; c < 3; ++c)
        for_cells(m[c], [&](int i, int j, int k) {
            const int li = i - own[c][0], lj = j - own[c][1], lk = k - own[c][2];
            if (li < 0 || lj < 0 || lk < 0 || i == 0 || j == 0 || k == 0 || i > 9 || j > 9 || k > 9)
                return;
            const bool at_solid = scene.distance(i, j, k) <= 0.0f || scene.distance(li, lj, lk) <= 0.0f;
            EXPECT_EQ(m[c](i, j, k), at_solid ? solid_vel[c](i, j, k) : before[c](i, j, k));
        });
}

TEST(FluidSolids, FillInsideSolidsIsReproducibleAndSamplesTheFluid) {
    SolidScene scene;
    FieldT<float> channel(scene.n);
    test::fill_random(channel, 90, 0.0f, 1.0f);
    FieldT<float> reference(scene.n);
    reference.copy_from(channel);
    // Reference: cell by cell on one thread from an unchanged copy.
    FieldT<float> copy(scene.n);
    copy.copy_from(channel);
    for_cells(channel, [&](int i, int j, int k) {
        if (i == 0 || j == 0 || k == 0 || i == 9 || j == 9 || k == 9) return;
        if (scene.distance(i, j, k) > 0.0f) return;
        if (scene.distance(i, j, k) <= -12.0f) {
            reference(i, j, k) = -1.0f;
            return;
        }
        const auto s = [&](int a, int b, int c) { return std::sqrt(std::fabs(scene.distance(a, b, c))); };
        float g[3] = {s(i + 1, j, k) - s(i - 1, j, k), s(i, j + 1, k) - s(i, j - 1, k),
                      s(i, j, k + 1) - s(i, j, k - 1)};
        const float gl = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        const float d = s(i, j, k);
        Vec3f p{float(i), float(j), float(k)};
        if (gl >= 1e-20f)
            for (int a = 0; a < 3; ++a) p[a] -= g[a] * (1.0f / gl) * d;
        Int3 base{std::min(std::max(int(std::floor(p[0])), 0), 8), std::min(std::max(int(std::floor(p[1])), 0), 8),
                  std::min(std::max(int(std::floor(p[2])), 0), 8)};
        reference(i, j, k) = sample_fluid_masked(copy, p, base, scene.distance, -1.0f);
    });
    const int before = omp_get_max_threads();
    for (int threads : {1, 4, 8}) {
        omp_set_num_threads(threads);
        FieldT<float> c(scene.n);
        c.copy_from(channel);
        set_channel_inside_solid_cpu(c, scene.distance, true, -1.0f);
        EXPECT_TRUE(test::same_bits(c, reference)) << threads << " threads";
    }
    omp_set_num_threads(before);
    // The centre of the block has no direction to the surface: it takes the
    // value; a surface cell takes the fluid value just outside.
    EXPECT_EQ(reference(5, 5, 5), -1.0f);
    EXPECT_EQ(reference(3, 5, 5), channel(2, 5, 5));
    // Without extrapolation, or deeper than sqrt(12), the plain value.
    scene.distance(5, 5, 5) = -13.0f;
    FieldT<float> c(scene.n);
    c.copy_from(channel);
    set_channel_inside_solid_cpu(c, scene.distance, true, -2.0f);
    EXPECT_EQ(c(5, 5, 5), -2.0f);
    set_channel_inside_solid_cpu(c, scene.distance, false, -3.0f);
    EXPECT_EQ(c(4, 4, 4), -3.0f);
    EXPECT_EQ(c(2, 2, 2), channel(2, 2, 2));
}

// ---- queries ------------------------------------------------------------------------------

TEST(FluidQueries, BoxesSpeedsAndPointCurl) {
    const Int3 n{10, 8, 6};
    FieldT<float> f(n);
    f.fill(0.0f);
    const IntBox none = occupied_bbox_cpu(f, 0.5f);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.min.z, n.z - 1);
    f(0, 0, 0) = 9.0f;  // border cells do not count
    f(3, 2, 4) = -1.0f;
    f(7, 5, 2) = 0.75f;
    f(5, 5, 3) = 0.5f;  // not above the threshold
    EXPECT_EQ(occupied_bbox_cpu(f, 0.5f), (IntBox{{3, 2, 2}, {7, 5, 4}}));

    Mac m(n);
    m.u.fill(1.0f);
    m.v.fill(-2.0f);
    m.u(4, 4, 3) = -4.0f;
    EXPECT_FLOAT_EQ(max_face_speed(m.u, m.v, m.w), std::sqrt(16.0f + 4.0f));
    FieldT<float> speed(n);
    center_speed_squared_cpu(speed, m.u, m.v, m.w);
    EXPECT_FLOAT_EQ(speed(0, 0, 0), 1.0f + 4.0f);
    EXPECT_FLOAT_EQ(speed(3, 4, 3), 2.25f + 4.0f);

    // dt = 0 gives the box clamped to the grid; motion widens it.
    const IntBox box{{-2, 1, 2}, {4, 20, 3}};
    EXPECT_EQ(advection_margin_cpu(0.0f, box, m.u, m.v, m.w), (IntBox{{0, 1, 2}, {4, 7, 3}}));
    EXPECT_EQ(advection_margin_cpu(1.0f, box, m.u, m.v, m.w), (IntBox{{0, -1, 2}, {5, 5, 3}}));
    EXPECT_TRUE(advection_margin_cpu(1.0f, IntBox{{20, 0, 0}, {30, 3, 3}}, m.u, m.v, m.w).empty());

    test::rotation(m, Vec3f{0.0f, 0.0f, 0.5f}, Vec3f{4.0f, 4.0f, 3.0f});
    const Vec3f c = velocity_curl_at(m.u, m.v, m.w, Vec3f{4.2f, 3.7f, 2.5f}, 1.0f);
    EXPECT_NEAR(c[2], 1.0f, 1e-5f);
    EXPECT_NEAR(c[0], 0.0f, 1e-5f);
    const Vec3f c0 = velocity_curl_at(m.u, m.v, m.w, Vec3f{4.2f, 3.7f, 2.5f}, 0.0f);
    EXPECT_NEAR(c0[2] * FLT_EPSILON, 1.0f, 1e-5f);

    EXPECT_EQ(normalize_or_keep(Vec3d{0, 0, 0}, Vec3d{1, 2, 3}), (Vec3d{1, 2, 3}));
    EXPECT_EQ(normalize_or_keep(Vec3d{0, 3, 4}, Vec3d{1, 2, 3}), (Vec3d{0, 0.6, 0.8}));
}

TEST(FluidQueries, PositionFieldsResetAndShift) {
    const Int3 n{5, 4, 3}, origin{10, -2, 7};
    FieldT<float> x(n), y(n), z(n);
    reset_position_fields(origin, x, y, z);
    EXPECT_EQ(x(3, 1, 2), 13.0f);
    EXPECT_EQ(y(3, 1, 2), -1.0f);
    EXPECT_EQ(z(3, 1, 2), 9.0f);
    x(2, 2, 1) = 100.0f;  // content that moved
    FieldT<float> x0(n);
    x0.copy_from(x);
    shift_position_fields(Int3{0, 0, 0}, origin, n, x, y, z);
    EXPECT_TRUE(test::same_bits(x, x0));
    // The domain grows by one cell at the low x end.
    const Int3 origin2{9, -2, 7}, n2{6, 4, 3};
    shift_position_fields(Int3{-1, 0, 0}, origin2, n2, x, y, z);
    EXPECT_EQ(x.dims(), n2);
    EXPECT_EQ(x(3, 2, 1), 100.0f);
    EXPECT_EQ(x(0, 1, 1), 9.0f);  // new cell: its own position
    EXPECT_EQ(y(0, 3, 2), 1.0f);
    EXPECT_EQ(z(5, 3, 2), 9.0f);
}
