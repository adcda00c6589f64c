#pragma once
// The level-0 residual of a multigrid solution, computed cell by cell with
// the solver's own formula (Core/math/grid/multigrid_cells.h): what the solver
// takes the norm of after each cycle, for tests that check that norm or what
// the solution leaves behind. x's border cells are read as the solver's last
// border step left them.
#include <cmath>

#include "Core/math/field.h"
#include "Core/math/grid/multigrid_cells.h"
#include "Core/math/multigrid_solver3d.h"

namespace nbx::test {

// r = b - A x on the interior (level-0 weights: node spacing 1 on every
// axis), 0 on the border.
inline FieldT<float> multigrid_residual(const FieldT<float>& x, const FieldT<float>& b) {
    const RBGSWeights<double> w = rbgs_weights<double>(RBGSStencil(1.0, 1.0, 1.0, 1.0), false);
    FieldT<float> r(x.dims());
    r.fill(0.0f);
    for (int k = 1; k < x.nz() - 1; ++k)
        for (int j = 1; j < x.ny() - 1; ++j)
            for (int i = 1; i < x.nx() - 1; ++i) {
                const multigrid_cell::Around<double> a{x(i - 1, j, k), x(i + 1, j, k), x(i, j - 1, k),
                                                       x(i, j + 1, k), x(i, j, k - 1), x(i, j, k + 1)};
                const double c = x(i, j, k), rhs = b(i, j, k);
                const int last = (i == x.nx() - 2 ? 1 : 0) | (j == x.ny() - 2 ? 2 : 0) |
                                 (k == x.nz() - 2 ? 4 : 0);
                using multigrid_cell::residual;
                double v = 0.0;
                switch (last) {
                    case 0: v = residual<false, false, false>(c, rhs, a, w); break;
                    case 1: v = residual<true, false, false>(c, rhs, a, w); break;
                    case 2: v = residual<false, true, false>(c, rhs, a, w); break;
                    case 3: v = residual<true, true, false>(c, rhs, a, w); break;
                    case 4: v = residual<false, false, true>(c, rhs, a, w); break;
                    case 5: v = residual<true, false, true>(c, rhs, a, w); break;
                    case 6: v = residual<false, true, true>(c, rhs, a, w); break;
                    default: v = residual<true, true, true>(c, rhs, a, w); break;
                }
                r(i, j, k) = static_cast<float>(v);
            }
    return r;
}

// Its infinity norm, NaN cells left out (as the solver takes it).
inline float multigrid_residual_norm(const FieldT<float>& x, const FieldT<float>& b) {
    const FieldT<float> r = multigrid_residual(x, b);
    float largest = 0.0f;
    for (int k = 0; k < r.nz(); ++k)
        for (int j = 0; j < r.ny(); ++j)
            for (int i = 0; i < r.nx(); ++i) {
                const float m = std::fabs(r(i, j, k));
                if (m > largest) largest = m;
            }
    return largest;
}

}  // namespace nbx::test
