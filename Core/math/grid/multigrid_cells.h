#pragma once
// The per-cell operator of the multigrid levels, written once for the CPU
// loops (double precision, scalar or one vector of cells at a time) and the
// device kernels (float): the relaxed value of a cell and its residual.
//
// On a level of node spacing h the equation of an interior cell c is
// h^2 (D x_c - sum w_n x_n) = b_c over its six axis neighbours n. Along an
// axis on which the cell is regular both neighbours weigh 1/h^2; along an
// axis on which it is the last interior cell (the high border s away instead
// of h) the interior neighbour weighs `near` and the border neighbour `far`.
// LX, LY, LZ say on which axes the cell is last; D is the sum of the weights.
#include "Core/util/host_device.h"

namespace nbx {

// The weights of one level in the order the kernels take them. A
// relaxation filling has centre 1/6 and last_* the reciprocal diagonals
// (1/D of the cells last on those axes); a residual filling has centre 6,
// rhs_scale h^2 and last_* the diagonals themselves. neighbour_weight is
// 1/h^2 in both.
template <class T>
struct RBGSWeights {
    T centre;
    T rhs_scale;
    T neighbour_weight;
    T wx_far, wx_near;
    T wy_far, wy_near;
    T wz_far, wz_near;
    T last_x, last_y, last_z;
    T last_yz, last_xz, last_xy;
    T last_xyz;
};

namespace multigrid_cell {

// The six axis neighbours of a cell (or of a run of cells, V a vector).
template <class V>
struct Around {
    V xm, xp, ym, yp, zm, zp;
};

template <bool LX, bool LY, bool LZ, class T>
NBX_HD_INLINE T last_weight(const RBGSWeights<T>& k) {
    if constexpr (LX && LY && LZ) return k.last_xyz;
    else if constexpr (LX && LY) return k.last_xy;
    else if constexpr (LX && LZ) return k.last_xz;
    else if constexpr (LY && LZ) return k.last_yz;
    else if constexpr (LX) return k.last_x;
    else if constexpr (LY) return k.last_y;
    else return k.last_z;
}

// w: sum over the axes on which the cell is last of near*low + far*high;
// reg: `start` plus the neighbours on the other axes, in axis order.
template <bool LX, bool LY, bool LZ, class V, class T>
NBX_HD_INLINE void gather(const Around<V>& a, const RBGSWeights<T>& k, const V& start, V& w,
                          V& reg) {
    w = V{};
    reg = start;
    if constexpr (LX) w += k.wx_near * a.xm + k.wx_far * a.xp;
    else {
        reg += a.xm;
        reg += a.xp;
    }
    if constexpr (LY) w += k.wy_near * a.ym + k.wy_far * a.yp;
    else {
        reg += a.ym;
        reg += a.yp;
    }
    if constexpr (LZ) w += k.wz_near * a.zm + k.wz_far * a.zp;
    else {
        reg += a.zm;
        reg += a.zp;
    }
}

// The value that satisfies the cell's equation with its neighbours fixed
// (relaxation weights).
template <bool LX, bool LY, bool LZ, class V, class T>
NBX_HD_INLINE V relaxed(const V& b, const Around<V>& a, const RBGSWeights<T>& k) {
    V w, reg;
    gather<LX, LY, LZ>(a, k, b, w, reg);
    if constexpr (!LX && !LY && !LZ) return reg * k.centre;
    else return (w + k.neighbour_weight * reg) * last_weight<LX, LY, LZ>(k);
}

// b_c - h^2 (D x_c - sum w x_n) (residual weights).
template <bool LX, bool LY, bool LZ, class V, class T>
NBX_HD_INLINE V residual(const V& c, const V& b, const Around<V>& a, const RBGSWeights<T>& k) {
    if constexpr (!LX && !LY && !LZ) {
        V n = a.xm;
        n += a.xp;
        n += a.ym;
        n += a.yp;
        n += a.zm;
        n += a.zp;
        return b - (k.centre * c - n);
    } else {
        V w, reg;
        gather<LX, LY, LZ>(a, k, V{}, w, reg);
        return b - k.rhs_scale * (last_weight<LX, LY, LZ>(k) * c - (w + k.neighbour_weight * reg));
    }
}

// ---- transfers between levels --------------------------------------------------
// Restriction injects the fine residual at the coarse node's position, doubled:
// after a sweep ending with colour 1 the residual sits on the colour-0 cells
// at about twice its local mean, so 2 x the injected value has the coarse
// level's h^2 scaling.
NBX_HD_INLINE float restricted(float fine) { return 2.0f * fine; }

// Prolongation along one axis: a fine node between two coarse nodes takes
// their mean; the last fine node of an axis with an odd interior lies w of
// the way from the last coarse node (lo) to the border (hi).
NBX_HD_INLINE float midway(float lo, float hi) { return 0.5f * (lo + hi); }
NBX_HD_INLINE float between(float lo, float hi, float w) { return lo + w * (hi - lo); }

}  // namespace multigrid_cell
}  // namespace nbx
