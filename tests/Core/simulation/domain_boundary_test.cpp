#include "Core/simulation/domain_boundary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/Core/simulation/fluid_test_fields.h"

using namespace nbx;
using nbx::test::Mac;

namespace {

const Int3 kCells{7, 6, 5};
const IntBox kContainer{{0, 0, 0}, {20, 20, 20}};
const int kAllOpen[6] = {1, 1, 1, 1, 1, 1};
const int kAllClosed[6] = {0, 0, 0, 0, 0, 0};

DomainBoundary boundary(const IntBox& domain, const int open[6], Vec3d wind = {1, 0, 0},
                        double speed = 0.0) {
    return DomainBoundary::from_settings(domain, kContainer, open, wind, speed);
}

void apply(Mac& m, const DomainBoundary& b) {
    apply_domain_boundary_u_cpu(m.u, b);
    apply_domain_boundary_v_cpu(m.v, b);
    apply_domain_boundary_w_cpu(m.w, b);
}

int planes(const FieldT<float>& f, int a) { return a == 0 ? f.nx() : a == 1 ? f.ny() : f.nz(); }

// f at plane p across axis a, position (s, t) on the other two axes in order.
float& at_plane(FieldT<float>& f, int a, int p, int s, int t) {
    return a == 0 ? f(p, s, t) : a == 1 ? f(s, p, t) : f(s, t, p);
}

template <class Fn>
void for_plane(FieldT<float>& f, int a, Fn fn) {
    const int sa = a == 0 ? 1 : 0, ta = a == 2 ? 1 : 2;
    for (int t = 0; t < planes(f, ta); ++t)
        for (int s = 0; s < planes(f, sa); ++s) fn(s, t);
}

}  // namespace

TEST(DomainBoundary, WallsComeFromTheFlagsWhereTheDomainReachesTheContainer) {
    struct Case {
        IntBox domain;
        const int* open;
        bool walls;
    };
    const Case cases[] = {
        {kContainer, kAllClosed, true},
        {kContainer, kAllOpen, false},
        // Strictly inside: fluid beyond each face is still in the container.
        {IntBox{{2, 2, 2}, {10, 10, 10}}, kAllClosed, false},
        // Reaching past the container still takes the face's flag.
        {IntBox{{-3, -3, -3}, {25, 25, 25}}, kAllClosed, true},
    };
    for (const Case& c : cases) {
        const DomainBoundary b = boundary(c.domain, c.open);
        int modes[6];
        b.solver_modes(modes);
        for (int f = 0; f < 6; ++f) {
            EXPECT_EQ(b.wall[f], c.walls) << f;
            EXPECT_EQ(modes[f], c.walls ? 1 : 0) << f;
        }
    }
    const int only_x_low_closed[6] = {0, 1, 1, 1, 1, 1};
    const DomainBoundary b = boundary(IntBox{{0, 3, 3}, {9, 9, 9}}, only_x_low_closed);
    EXPECT_TRUE(b.wall[0]);
    for (int f = 1; f < 6; ++f) EXPECT_FALSE(b.wall[f]) << f;
}

// At a wall nothing crosses: the border plane and the wall face of every
// component's normal faces are 0; tangential borders copy their neighbours.
TEST(DomainBoundary, ClosedFacesStopTheNormalFlowAndCopyTangentialFlow) {
    Mac m(kCells);
    for (int c = 0; c < 3; ++c) test::fill_random(m[c], 10 + c);
    apply(m, boundary(kContainer, kAllClosed));
    for (int c = 0; c < 3; ++c) {
        FieldT<float>& f = m[c];
        const int n = planes(f, c);
        for (int p : {0, 1, n - 2, n - 1})
            for_plane(f, c, [&](int s, int t) {
                EXPECT_EQ(at_plane(f, c, p, s, t), 0.0f) << "component " << c << " plane " << p;
            });
        for (int a = 0; a < 3; ++a) {
            if (a == c) continue;
            const int na = planes(f, a);
            for_plane(f, a, [&](int s, int t) {
                EXPECT_EQ(at_plane(f, a, 0, s, t), at_plane(f, a, 1, s, t));
                EXPECT_EQ(at_plane(f, a, na - 1, s, t), at_plane(f, a, na - 2, s, t));
            });
        }
    }
}

// Open faces let fluid leave but not enter; a domain strictly inside the
// container is open on every face whatever the flags.
TEST(DomainBoundary, OpenFacesKeepOnlyOutflow) {
    for (const IntBox& domain : {kContainer, IntBox{{2, 2, 2}, {10, 10, 10}}}) {
        Mac m(kCells);
        for (int c = 0; c < 3; ++c) test::fill_random(m[c], 20 + c);
        m.u(1, 2, 2) = std::numeric_limits<float>::quiet_NaN();
        Mac before(kCells);
        before.copy_from(m);
        apply(m, boundary(domain, domain == kContainer ? kAllOpen : kAllClosed));
        for (int c = 0; c < 3; ++c) {
            FieldT<float>& f = m[c];
            FieldT<float>& g = before[c];
            const int n = planes(f, c);
            for_plane(f, c, [&](int s, int t) {
                // Side steps overwrite the rows on the other faces.
                const int ns = planes(f, c == 0 ? 1 : 0), nt = planes(f, c == 2 ? 1 : 2);
                if (s == 0 || t == 0 || s == ns - 1 || t == nt - 1) return;
                const float in_low = at_plane(g, c, 1, s, t), in_high = at_plane(g, c, n - 2, s, t);
                EXPECT_EQ(at_plane(f, c, 0, s, t), in_low < 0.0f ? in_low : 0.0f);
                EXPECT_EQ(at_plane(f, c, n - 1, s, t), in_high > 0.0f ? in_high : 0.0f);
                // The faces between the border and the interior are the
                // solve's to set.
                if (!std::isnan(in_low)) {
                    EXPECT_EQ(at_plane(f, c, 1, s, t), in_low);
                }
                EXPECT_EQ(at_plane(f, c, n - 2, s, t), in_high);
            });
        }
    }
}

TEST(DomainBoundary, WindDrivesEveryNonWallFaceOfItsComponent) {
    const int y_closed[6] = {1, 1, 0, 0, 1, 1};
    for (const int* open : {kAllOpen, y_closed}) {
        Mac m(kCells);
        for (int c = 0; c < 3; ++c) test::fill_random(m[c], 30 + c);
        Mac before(kCells);
        before.copy_from(m);
        apply(m, boundary(kContainer, open, Vec3d{0, 1, 0}, 2.0));
        const bool walls = open == y_closed;
        FieldT<float>& v = m.v;
        for (int a = 0; a < 3; ++a) {
            const int n = planes(v, a);
            for_plane(v, a, [&](int s, int t) {
                if (a == 1 && walls) {
                    // The wall wins over the wind on its own axis...
                    if (s > 0 && t > 0 && s < planes(v, 0) - 1 && t < planes(v, 2) - 1) {
                        EXPECT_EQ(at_plane(v, 1, 0, s, t), 0.0f);
                        EXPECT_EQ(at_plane(v, 1, n - 1, s, t), 0.0f);
                    }
                    return;
                }
                EXPECT_EQ(at_plane(v, a, 0, s, t), 2.0f) << a;
                EXPECT_EQ(at_plane(v, a, n - 1, s, t), 2.0f) << a;
            });
        }
        // ...and u, w without wind keep the still-air rule.
        for (int j = 1; j < kCells.y - 1; ++j)
            for (int k = 1; k < kCells.z - 1; ++k)
                EXPECT_EQ(m.u(0, j, k), std::min(before.u(1, j, k), 0.0f));
    }
}
