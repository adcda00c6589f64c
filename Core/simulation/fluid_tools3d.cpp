/*
 * Implements the CPU grid operations of a MAC fluid step, from forces, curl and solid faces to
 * bounding boxes and advection reach, and drives the pressure projection on either device.
 * mfield_project picks the side, project_cpu or project_gpu checks shapes and prepares working
 * fields and solver levels, and solve_pressure_cpu or solve_pressure_gpu feeds the one step
 * sequence in pressure_solve_steps. Projection and force operations change u, v and w in place.
 * Where a solid field masks an operation, a cell counts as fluid when its value is above 0.
 */
#include "Core/simulation/fluid_tools3d.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_field_kernels.h"
#include "Core/math/cuda_multigrid_solver3d.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/math/mfield.h"
#include "Core/math/multigrid_solver3d.h"
#include "Core/math/grid/reduction_operators.h"
#include "Core/math/rational_spline.h"
#include "Core/simulation/cuda_fluid_tools3d_kernels.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/fluid_tools3d_cells.h"
#include "Core/util/common/exception.h"
#include "Core/util/common/timer.h"

namespace nbx {

namespace {

// These constants go to the exceptions as file and line. Being fixed, the numbers stay the same
// when code above a check moves.
constexpr const char* kSource = __FILE__;
constexpr int kLineNotFinite = 559;
constexpr int kLineProjection = 576;
constexpr int kLineProjectionGpu = 653;
constexpr int kLineCurl = 725;
constexpr int kLineConfinement = 869;
constexpr int kLineCenterForce = 921;
constexpr int kLineScaledCenterForce = 963;
constexpr int kLineSolidFaces = 1219;
constexpr int kLineSpeedSquared = 1288;
constexpr int kLineFaceSpeed = 1512;
constexpr int kLineMargin = 1569;
constexpr int kLineInsideSolid = 1655;
constexpr int kLineScaledForce = 1745;

using fluid_cell::at;

// Drops const so that one view type serves inputs and outputs; write only through the view of a
// field that came in non-const. The view owns nothing, so take it after a resize and don't use it
// once the field's storage has been swapped away.
CUDAFieldPtr view(const FieldT<float>& f) {
    return CUDAFieldPtr{const_cast<float*>(f.data()), f.nx(), f.ny(), f.nz(), f.pitch()};
}

// u, v, w are the MAC shapes of a grid of `cells`.
bool mac_shapes(Int3 cells, Int3 u, Int3 v, Int3 w) {
    // For cells 64 x 32 x 16, u must be 65 x 32 x 16, v 64 x 33 x 16 and w 64 x 32 x 17.
    return u == Int3{cells.x + 1, cells.y, cells.z} && v == Int3{cells.x, cells.y + 1, cells.z} &&
           w == Int3{cells.x, cells.y, cells.z + 1};
}
bool mac_shapes(Int3 cells, const FieldT<float>& u, const FieldT<float>& v,
                const FieldT<float>& w) {
    return mac_shapes(cells, u.dims(), v.dims(), w.dims());
}

void require(bool ok, int line) {
    if (!ok) throw FieldDimensionMismatchException(kSource, line);
}

// The cell grid of a velocity (v.nx, u.ny, u.nz).
Int3 cell_grid(const FieldT<float>& u, const FieldT<float>& v) { return {v.nx(), u.ny(), u.nz()}; }

// Cells whose indices all lie in lo .. n-1-hi_margin.
IntBox cells_between(Int3 n, int lo, int hi_margin) {
    // Both bounds are inclusive. With 64 cells, margins (1, 0) give 1 .. 63 and (2, 2) give 2 ..
    // 61; with 4 cells (2, 2) gives the inverted range 2 .. 1, which holds no cell.
    return IntBox{{lo, lo, lo}, {n.x - 1 - hi_margin, n.y - 1 - hi_margin, n.z - 1 - hi_margin}};
}

}  // namespace

// ---- projection operators ---------------------------------------------------------

// The two operators of every solve run as row loops over row pointers, which
// the compiler vectorises; the kernels reach the same formulas through
// fluid_cell::neg_divergence and fluid_cell::subtract_pressure_gradient.
void neg_divergence_cpu(FieldT<float>& out, const FieldT<float>& u, const FieldT<float>& v,
                        const FieldT<float>& w, const FieldT<float>* solid, double scale) {
    // The shape of out defines the cell grid, so an output of the wrong size is refused like a
    // velocity of the wrong size.
    require(mac_shapes(out.dims(), u, v, w) && (!solid || solid->dims() == out.dims()),
            kLineProjection);
    const IntBox inner = interior_box(out.dims());
    const int x0 = inner.min.x, x1 = inner.max.x;
    for_each_row_in_box(inner, [&](int j, int k) {
        float* __restrict o = out.row(j, k);
        // The high u face of cell i is the next element of the same row, but the high v and w
        // faces lie in row j + 1 and plane k + 1, so v and w need two row pointers each.
        const float* __restrict ur = u.row(j, k);
        const float* __restrict vl = v.row(j, k);
        const float* __restrict vh = v.row(j + 1, k);
        const float* __restrict wl = w.row(j, k);
        const float* __restrict wh = w.row(j, k + 1);
        if (solid) {
            const float* __restrict s = solid->row(j, k);
#pragma omp simd
            for (int i = x0; i <= x1; ++i) {
                const float d = fluid_cell::neg_divergence_of(ur[i], ur[i + 1], vl[i], vh[i], wl[i],
                                                              wh[i], scale);
                // Solid cells get 0. The divergence is computed for them as well and then dropped,
                // which keeps the loop free of branches.
                o[i] = s[i] <= 0.0f ? 0.0f : d;
            }
        } else {
#pragma omp simd
            for (int i = x0; i <= x1; ++i)
                o[i] = fluid_cell::neg_divergence_of(ur[i], ur[i + 1], vl[i], vh[i], wl[i], wh[i],
                                                     scale);
        }
    });
    // The loop skips the outermost layer, and project_cpu passes a pooled field it has not
    // cleared, so old values there must be overwritten.
    out.set_border(0.0f, 0);
}

void subtract_pressure_gradient_cpu(FieldT<float>& u, FieldT<float>& v, FieldT<float>& w,
                                    const FieldT<float>& pressure, float scale,
                                    const FieldT<float>* solid) {
    require(mac_shapes(pressure.dims(), u, v, w) && (!solid || solid->dims() == pressure.dims()),
            kLineProjection);
    // Cell (i, j, k) updates its three low faces. Values with index 0 on some axis keep what they
    // had, and so does the extra last plane of each component, which has no cell above it.
    const IntBox faces = cells_between(pressure.dims(), 1, 0);
    const int x0 = faces.min.x, x1 = faces.max.x;
    using fluid_cell::face_minus_gradient;
    for_each_row_in_box(faces, [&](int j, int k) {
        float* __restrict ur = u.row(j, k);
        float* __restrict vr = v.row(j, k);
        float* __restrict wr = w.row(j, k);
        const float* __restrict p = pressure.row(j, k);
        // The neighbours below in y and z come from other rows; the one in x is p[i - 1] in the
        // same row. Starting at index 1 keeps all three inside the pressure field.
        const float* __restrict py = pressure.row(j - 1, k);
        const float* __restrict pz = pressure.row(j, k - 1);
        if (solid) {
            const float* __restrict s = solid->row(j, k);
            const float* __restrict sy = solid->row(j - 1, k);
            const float* __restrict sz = solid->row(j, k - 1);
#pragma omp simd
            for (int i = x0; i <= x1; ++i) {
                // Selects rather than branches, so the loop vectorises.
                const bool fluid = s[i] > 0.0f;
                const float nu = face_minus_gradient(ur[i], p[i], p[i - 1], scale);
                const float nv = face_minus_gradient(vr[i], p[i], py[i], scale);
                const float nw = face_minus_gradient(wr[i], p[i], pz[i], scale);
                // A face changes only when the cells on both sides are fluid; a face touching a
                // solid cell is written back with the value it had.
                ur[i] = (fluid & (s[i - 1] > 0.0f)) ? nu : ur[i];
                vr[i] = (fluid & (sy[i] > 0.0f)) ? nv : vr[i];
                wr[i] = (fluid & (sz[i] > 0.0f)) ? nw : wr[i];
            }
        } else {
#pragma omp simd
            for (int i = x0; i <= x1; ++i) {
                // Without a solid, faces inside or next to solid cells are corrected too.
                // pressure_solve_steps ends a projection this way even when there is a solid.
                ur[i] = face_minus_gradient(ur[i], p[i], p[i - 1], scale);
                vr[i] = face_minus_gradient(vr[i], p[i], py[i], scale);
                wr[i] = face_minus_gradient(wr[i], p[i], pz[i], scale);
            }
        }
    });
}

// Runs the per-cell rule of fluid_cell over cells 1 .. n - 1 on each axis, the same cells whose
// low faces subtract_pressure_gradient_cpu corrects. project_cpu calls it once, before the first
// divergence is taken, so the solve starts from velocities that already follow the solids.
void constrain_boundary_velocity_cpu(const FieldT<float>& solid, const FieldT<float>& solid_u,
                                     const FieldT<float>& solid_v, const FieldT<float>& solid_w,
                                     FieldT<float>& u, FieldT<float>& v, FieldT<float>& w) {
    require(mac_shapes(solid.dims(), u, v, w) && mac_shapes(solid.dims(), solid_u, solid_v, solid_w),
            kLineProjection);
    const CUDAFieldPtr S = view(solid), SU = view(solid_u), SV = view(solid_v), SW = view(solid_w);
    const CUDAFieldPtr U = view(u), V = view(v), W = view(w);
    for_each_cell_in_box(
        cells_between(solid.dims(), 1, 0),
        [&](int i, int j, int k) {
            fluid_cell::constrain_boundary_velocity(S, SU, SV, SW, U, V, W, i, j, k);
        },
        Schedule::Planes);
}

// ---- vorticity and forces -------------------------------------------------------------

void velocity_curl_cpu(FieldT<float>& curl_x, FieldT<float>& curl_y, FieldT<float>& curl_z,
                       FieldT<float>& curl_length, double h, const FieldT<float>& u,
                       const FieldT<float>& v, const FieldT<float>& w) {
    const Int3 n = curl_x.dims();
    require(mac_shapes(n, u, v, w) && curl_y.dims() == n && curl_z.dims() == n &&
                curl_length.dims() == n,
            kLineCurl);
    // The factor depends on h alone, so it is worked out once and shared by the cells.
    const float factor = fluid_cell::curl_factor(h);
    const CUDAFieldPtr X = view(curl_x), Y = view(curl_y), Z = view(curl_z), L = view(curl_length);
    const CUDAFieldPtr U = view(u), V = view(v), W = view(w);
    FieldT<float>* const fields[4] = {&curl_x, &curl_y, &curl_z, &curl_length};
    const IntBox interior = interior_box(n);
    // A grid without interior cells (two cells thick on some axis) has no
    // curl taken anywhere: its border has no plane inside to copy, and the
    // copy would spread storage no step wrote.
    if (interior.empty()) {
        for (FieldT<float>* f : fields) f->fill(0.0f);
        return;
    }
    // Each row takes its own x borders (the copy of the border step's x
    // faces) while the team has it: as slices they would be serial strided
    // passes over every row. The x faces of the border rows and planes are
    // overwritten by the y and z faces' copies, which take whole rows.
    for_each_row_in_box(interior, [&](int j, int k) {
        for (int i = 1; i <= n.x - 2; ++i) {
            const fluid_cell::Curl c = fluid_cell::velocity_curl(U, V, W, i, j, k, factor);
            at(X, i, j, k) = c.x;
            at(Y, i, j, k) = c.y;
            at(Z, i, j, k) = c.z;
            at(L, i, j, k) = c.length;
        }
        for (FieldT<float>* f : fields) {
            float* r = f->row(j, k);
            // With n.x = 64, element 63 takes 62 and element 0 takes 1. With n.x = 3 both take the
            // single interior cell 1.
            r[n.x - 1] = r[n.x - 2];
            r[0] = r[1];
        }
    });
    // The y copies come before the z copies. A z copy takes a whole plane including its y border
    // rows, so the other order would carry border rows not yet written into planes 0 and n.z - 1.
    for (FieldT<float>* f : fields) {
        f->copy_y_slice_from_upper(1, 0);
        f->copy_y_slice_from_lower(1, n.y - 1);
        f->copy_z_slice_from_upper(1, 0);
        f->copy_z_slice_from_lower(1, n.z - 1);
    }
}

void vorticity_confinement_force_cpu(FieldT<float>& fx, FieldT<float>& fy, FieldT<float>& fz,
                                     const FieldT<float>& curl_length, double scale) {
    const Int3 n = fx.dims();
    require(fy.dims() == n && fz.dims() == n && curl_length.dims() == n, kLineConfinement);
    const float s = static_cast<float>(scale);
    const CUDAFieldPtr X = view(fx), Y = view(fy), Z = view(fz), L = view(curl_length);
    FieldT<float>* const fields[3] = {&fx, &fy, &fz};
    const IntBox interior = interior_box(n);
    // An axis of at most two cells lies wholly in the outermost layer, so these clears cover the
    // whole field and no old value is left.
    if (interior.empty()) {
        for (FieldT<float>* f : fields) {
            f->set_border(0.0f, 0);
            f->set_border(0.0f, 1);
        }
        return;
    }
    // The two outer layers end 0. Each row clears its own x layers while the
    // team has it (a cell's force reads only the length's neighbours, so a
    // row may be cleared once it is done); the y and z layers are whole rows
    // and planes, cleared after.
    for_each_row_in_box(interior, [&](int j, int k) {
        for (int i = 1; i <= n.x - 2; ++i) fluid_cell::vorticity_confinement_force(X, Y, Z, L, i, j, k, s);
        for (FieldT<float>* f : fields) {
            float* r = f->row(j, k);
            // Columns 1 and n.x - 2 were computed just above and are dropped here: with n.x = 64
            // only 2 .. 61 keep a force. That is the range add_center_force_to_mac_cpu walks over.
            r[0] = r[1] = r[n.x - 2] = r[n.x - 1] = 0.0f;
        }
    });
    for (FieldT<float>* f : fields)
        for (int d = 0; d <= 1; ++d) {
            // With n.y = 64 the two passes clear rows 0 and 63, then 1 and 62. Rows 1 and 62 were
            // computed by the loop above, so the clear must follow it.
            f->set_y_slice(0.0f, d);
            f->set_y_slice(0.0f, n.y - d - 1);
            f->set_z_slice(0.0f, d);
            f->set_z_slice(0.0f, n.z - d - 1);
        }
}

void add_center_force_to_mac_cpu(FieldT<float>& u, FieldT<float>& v, FieldT<float>& w,
                                 const FieldT<float>& fx, const FieldT<float>& fy,
                                 const FieldT<float>& fz, float scale) {
    const Int3 n = fx.dims();
    require(mac_shapes(n, u, v, w) && fy.dims() == n && fz.dims() == n, kLineCenterForce);
    const CUDAFieldPtr U = view(u), V = view(v), W = view(w);
    const CUDAFieldPtr X = view(fx), Y = view(fy), Z = view(fz);
    // The two outer layers are skipped, the same ones in which vorticity_confinement_force_cpu
    // leaves its force at 0. On an axis of four cells or fewer no cell is left and the velocities
    // stay as they are.
    for_each_cell_in_box(cells_between(n, 2, 2), [&](int i, int j, int k) {
        formula::add_center_force_to_faces(U, V, W, X, Y, Z, scale, i, j, k);
    });
}

void add_scaled_center_force_to_mac_cpu(FieldT<float>& u, FieldT<float>& v, FieldT<float>& w,
                                        const FieldT<float>& fx, const FieldT<float>& fy,
                                        const FieldT<float>& fz, float scale,
                                        const FieldT<float>& q, const RationalSpline& curve) {
    const Int3 n = fx.dims();
    require(mac_shapes(n, u, v, w) && fy.dims() == n && fz.dims() == n && q.dims() == n,
            kLineScaledCenterForce);
    // Done before the loop rather than in it, because the cells share this one curve object and
    // should only evaluate it.
    curve.update();
    const CUDAFieldPtr U = view(u), V = view(v), W = view(w), Q = view(q);
    const CUDAFieldPtr X = view(fx), Y = view(fy), Z = view(fz);
    for_each_cell_in_box(cells_between(n, 2, 2), [&](int i, int j, int k) {
        // The curve turns the cell's q into a factor on scale: with scale 0.5 and a curve value of
        // 0.4 the force is weighted by 0.2, and a curve value of 0 adds nothing.
        const float weight = scale * curve.evaluate(at(Q, i, j, k));
        formula::add_center_force_to_faces(U, V, W, X, Y, Z, weight, i, j, k);
    });
}

void add_scaled_force_to_mac_cpu(FieldT<float>& u, FieldT<float>& v, FieldT<float>& w,
                                 const FieldT<float>& s, const Vec3f& direction) {
    require(mac_shapes(s.dims(), u, v, w), kLineScaledForce);
    using fluid_cell::half_direction;
    // These depend on the direction only, so they are computed once; s is what varies from cell to
    // cell.
    const float dx = half_direction(direction[0]), dy = half_direction(direction[1]),
                dz = half_direction(direction[2]);
    const CUDAFieldPtr U = view(u), V = view(v), W = view(w), S = view(s);
    // Walks cells 1 .. n - 2, one layer further out than the centre force functions above.
    for_each_cell_in_box(interior_box(s.dims()), [&](int i, int j, int k) {
        fluid_cell::add_scaled_force(U, V, W, S, i, j, k, dx, dy, dz);
    });
}

// ---- solids -----------------------------------------------------------------------------

namespace {

// Velocity component c of a record at a point.
float motion_component(const SolidMotion& r, int c, float x, float y, float z) {
    // m holds a 3 x 3 matrix column by column, followed by a constant vector. For c = 1 the result
    // is m[1] * x + m[4] * y + m[7] * z + m[10].
    return r.m[c] * x + r.m[3 + c] * y + r.m[6 + c] * z + r.m[9 + c];
}

// Fills component c of the solid velocity on the faces. A face next to a solid cell gets the
// velocity of one touching object, evaluated at the face itself, and a face between two fluid
// cells gets 0. The border planes are derived from the inner faces afterwards.
void solid_faces_of_component(FieldT<float>& out, int c, const SolidObjectSet& solids,
                              const SolidMotion* records, size_t record_count) {
    const FieldT<float>& d = *solids.distance;
    const int32_t* labels = solids.labels;
    const int64_t lp = solids.label_pitch;
    const auto label = [&](int i, int j, int k) {
        // Labels have their own row pitch but share the row count of the distance field. The index
        // is computed in 64 bits, so a large grid does not overflow int.
        return labels[(static_cast<int64_t>(k) * d.ny() + j) * lp + i];
    };
    // Exactly one of these is 1, the one of the component's own axis. Subtracting them from a face
    // index gives the cell on the low side, while the index itself names the cell on the high
    // side.
    const int ox = c == 0, oy = c == 1, oz = c == 2;
    // Faces between two cells of the grid: along the own axis 1 .. n-1,
    // across it the interior 1 .. n-2.
    const Int3 n = d.dims();
    const IntBox faces{{1, 1, 1}, {n.x - 2 + ox, n.y - 2 + oy, n.z - 2 + oz}};
    // Across an axis of two cells no face lies between two cells: nothing
    // moves a face there, and the border's copy below would spread storage
    // no step wrote.
    if (faces.empty()) {
        out.fill(0.0f);
        return;
    }
    const CUDAFieldPtr O = view(out), S = view(d);
    for_each_cell_in_box(
        faces,
        [&](int i, int j, int k) {
            const int li = i - ox, lj = j - oy, lk = k - oz;  // the low cell
            const float high = at(S, i, j, k), low = at(S, li, lj, lk);
            float value = 0.0f;
            // Written as a negation so that a NaN distance goes on to the label lookup instead of
            // counting as fluid.
            if (!(high > 0.0f && low > 0.0f)) {
                int32_t index = label(li, lj, lk);
                const int32_t other = label(i, j, k);
                // The low cell's label is preferred. The high cell's is taken when the low cell
                // has none, or when the high cell is nearer the surface and has one: low = -2 with
                // label 4 and high = -0.5 with label 7 gives 7. On equal distances the low cell
                // keeps it.
                if (index < 0 || (std::fabs(low) > std::fabs(high) && other >= 0)) index = other;
                // A label without a record names no known object.
                if (index >= 0 && static_cast<size_t>(index) < record_count)
                    value = motion_component(records[index], c, static_cast<float>(i) - 0.5f * ox,
                                             static_cast<float>(j) - 0.5f * oy,
                                             static_cast<float>(k) - 0.5f * oz);
            }
            at(O, i, j, k) = value;
        },
        Schedule::Planes);
    // The loop wrote no border plane, so the border is filled from inside first and then clipped.
    // The low plane of the own axis keeps only values of 0 or less and the high plane only values
    // of 0 or more, which is motion out of the grid.
    out.copy_border(1);
    if (c == 0) {
        out.min0_x_slice(0);
        out.max0_x_slice(out.nx() - 1);
    } else if (c == 1) {
        out.min0_y_slice(0);
        out.max0_y_slice(out.ny() - 1);
    } else {
        out.min0_z_slice(0);
        out.max0_z_slice(out.nz() - 1);
    }
    out.set_edges(0.0f);
}

}  // namespace

void solid_face_velocity_cpu(FieldT<float>& solid_u, FieldT<float>& solid_v,
                             FieldT<float>& solid_w, const SolidObjectSet& solids,
                             const SolidMotion* records, size_t record_count) {
    // An empty distance field needs no labels. Otherwise a label row must hold at least nx
    // entries, or the lookup would run into the next row.
    require(solids.distance && mac_shapes(solids.distance->dims(), solid_u, solid_v, solid_w) &&
                (solids.distance->empty() ||
                 (solids.labels && solids.label_pitch >= solids.distance->nx())),
            kLineSolidFaces);
    // With a count of 0 no label passes the range test, so the faces come out 0 and the null
    // pointer is not read.
    if (!records) record_count = 0;
    solid_faces_of_component(solid_u, 0, solids, records, record_count);
    solid_faces_of_component(solid_v, 1, solids, records, record_count);
    solid_faces_of_component(solid_w, 2, solids, records, record_count);
}

void set_channel_inside_solid_cpu(FieldT<float>& channel, const FieldT<float>& solid,
                                  bool extrapolate, float value) {
    require(channel.dims() == solid.dims(), kLineInsideSolid);
    const CUDAFieldPtr C = view(channel), S = view(solid);
    // In place: the samples read fluid cells only, which the loop never
    // writes (see fluid_cell::channel_inside_solid).
    for_each_cell_in_box(
        interior_box(channel.dims()),
        [&](int i, int j, int k) {
            // Fluid cells and the outermost layer keep their values, and so does a cell whose
            // distance is NaN, since the comparison fails.
            if (at(S, i, j, k) <= 0.0f)
                at(C, i, j, k) = fluid_cell::channel_inside_solid(C, S, i, j, k, extrapolate, value);
        },
        Schedule::Planes);
}

float sample_fluid_masked(const FieldT<float>& channel, const Vec3f& p, Int3 base,
                          const FieldT<float>& solid, float fallback) {
    return fluid_cell::sample_fluid_masked(view(channel), p[0], p[1], p[2], base.x, base.y,
                                           base.z, view(solid), fallback);
}

// ---- queries ----------------------------------------------------------------------------

void center_speed_squared_cpu(FieldT<float>& out, const FieldT<float>& u, const FieldT<float>& v,
                              const FieldT<float>& w) {
    require(mac_shapes(out.dims(), u, v, w), kLineSpeedSquared);
    const CUDAFieldPtr O = view(out), U = view(u), V = view(v), W = view(w);
    for_each_cell(out.dims(), [&](int i, int j, int k) {
        // Each sum of two opposite faces is twice the velocity at the cell centre, and the factor
        // 0.25 takes the squared 2 out again. Faces 1 and 3 on x with 0 elsewhere give 4 * 4 *
        // 0.25 = 4, the square of their mean 2.
        const float a = at(U, i, j, k) + at(U, i + 1, j, k);
        const float b = at(V, i, j, k) + at(V, i, j + 1, k);
        const float c = at(W, i, j, k) + at(W, i, j, k + 1);
        at(O, i, j, k) = (a * a + b * b + c * c) * 0.25f;
    });
}

IntBox occupied_bbox_cpu(const FieldT<float>& field, float threshold) {
    const Int3 n = field.dims();
    const CUDAFieldPtr F = view(field);
    const IntBox inner = interior_box(n);
    // Each row reduces to one segment from its first to its last hit, and the segments are merged
    // into a box. Starting from the empty box lets rows without a hit add nothing.
    IntBox found = reduce_rows_in_box(
        inner, IntBox::empty_box(),
        [&](IntBox& acc, int j, int k) {
            // -1 can mark "no hit yet" because interior indices start at 1.
            int lo = -1, hi = -1;
            for (int i = inner.min.x; i <= inner.max.x; ++i)
                if (std::fabs(at(F, i, j, k)) > threshold) {
                    if (lo < 0) lo = i;
                    // hi follows the latest hit, so gaps are included: hits at 5 and 9 give 5 ..
                    // 9. A NaN value is no hit.
                    hi = i;
                }
            if (lo < 0) return;
            acc.extend(IntBox{{lo, j, k}, {hi, j, k}});
        },
        [](IntBox a, const IntBox& b) {
            a.extend(b);
            return a;
        });
    // When nothing exceeds the threshold the box has an inverted z range (63 .. 62 for n.z = 64),
    // so a loop over it does nothing.
    if (found.empty()) return IntBox{{1, 1, n.z - 1}, {n.x - 2, n.y - 2, n.z - 2}};
    return found;
}

float max_face_speed(const FieldT<float>& u, const FieldT<float>& v, const FieldT<float>& w) {
    const Int3 n = cell_grid(u, v);
    require(mac_shapes(n, u, v, w), kLineFaceSpeed);
    const CUDAFieldPtr U = view(u), V = view(v), W = view(w);
    // The reduction compares squared speeds, which leaves a single square root for the end. The
    // start value 0 is also the result for a grid without interior cells.
    const float best = reduce_rows_in_box(
        interior_box(n), 0.0f,
        [&](float& acc, int j, int k) {
            for (int i = 1; i <= n.x - 2; ++i) {
                // Takes the larger magnitude of the two faces, not their mean: faces -3 and 1
                // count as 3, where the mean would be -1. The result is therefore not below the
                // speed at any interior cell centre.
                const float mx = std::max(std::fabs(at(U, i, j, k)), std::fabs(at(U, i + 1, j, k)));
                const float my = std::max(std::fabs(at(V, i, j, k)), std::fabs(at(V, i, j + 1, k)));
                const float mz = std::max(std::fabs(at(W, i, j, k)), std::fabs(at(W, i, j, k + 1)));
                const float s = mx * mx + my * my + mz * mz;
                if (s > acc) acc = s;
            }
        },
        [](float a, float b) { return b > a ? b : a; });
    return std::sqrt(best);
}

namespace {

// Starts inverted, with lo above hi, so the first value sets both ends and a span that received no
// value can still be recognised.
struct Span {
    float lo = FLT_MAX, hi = -FLT_MAX;
};

// The range of face_destination over the faces of `box` of one component
// (own axis a: faces min .. max + 1 of the box).
Span destination_span(const FieldT<float>& f, int a, const IntBox& box, float dt) {
    // Along its own axis a component has one face more than the box has cells: cells 4 .. 9 have
    // the faces 4 .. 10.
    IntBox faces = box;
    if (a == 0) ++faces.max.x;
    else if (a == 1) ++faces.max.y;
    else ++faces.max.z;
    const CUDAFieldPtr F = view(f);
    return reduce_rows_in_box(
        faces, Span{},
        [&](Span& s, int j, int k) {
            for (int i = faces.min.x; i <= faces.max.x; ++i) {
                const int face = a == 0 ? i : a == 1 ? j : k;
                const float p = fluid_cell::face_destination(face, dt, at(F, i, j, k));
                // A NaN destination fails both comparisons and widens nothing. If no face gives a
                // number, the span stays inverted and advection_margin_cpu sees that.
                if (p < s.lo) s.lo = p;
                if (p > s.hi) s.hi = p;
            }
        },
        [](Span x, const Span& y) {
            if (y.lo < x.lo) x.lo = y.lo;
            if (y.hi > x.hi) x.hi = y.hi;
            return x;
        });
}

}  // namespace

IntBox advection_margin_cpu(float dt, IntBox box, const FieldT<float>& u, const FieldT<float>& v,
                            const FieldT<float>& w) {
    const Int3 n = cell_grid(u, v);
    require(mac_shapes(n, u, v, w), kLineMargin);
    // Clipping the box to the cells keeps the face loops inside the fields: with max.x = n.x - 1
    // the last face read is n.x, the last plane of u.
    box.min = {std::max(box.min.x, 0), std::max(box.min.y, 0), std::max(box.min.z, 0)};
    box.max = {std::min(box.max.x, n.x - 1), std::min(box.max.y, n.y - 1),
               std::min(box.max.z, n.z - 1)};
    if (box.empty()) return IntBox::empty_box();
    const Span s[3] = {destination_span(u, 0, box, dt), destination_span(v, 1, box, dt),
                       destination_span(w, 2, box, dt)};
    // Turns the three spans of positions into cells. With cell c reaching from c - 0.5 to c + 0.5,
    // a span from 3.2 to 7.8 gives floor(3.7) = 3 and ceil(7.3) = 8.
    IntBox out;
    int* lo[3] = {&out.min.x, &out.min.y, &out.min.z};
    int* hi[3] = {&out.max.x, &out.max.y, &out.max.z};
    for (int a = 0; a < 3; ++a) {
        // One component without a usable span makes the whole result empty. The negated test also
        // catches NaN bounds.
        if (!(s[a].lo <= s[a].hi)) return IntBox::empty_box();
        *lo[a] = clamped_cell_bound(std::floor(s[a].lo + 0.5f));
        *hi[a] = clamped_cell_bound(std::ceil(s[a].hi - 0.5f));
    }
    return out;
}

Vec3f velocity_curl_at(const FieldT<float>& u, const FieldT<float>& v, const FieldT<float>& w,
                       const Vec3f& p, float h) {
    // A field with fewer than two planes on some axis has no pair of values to interpolate
    // between, so the curl is given as 0.
    for (const FieldT<float>* f : {&u, &v, &w})
        if (f->nx() < 2 || f->ny() < 2 || f->nz() < 2) return Vec3f{0.0f, 0.0f, 0.0f};
    // A cell size of 0 is replaced by FLT_EPSILON, which keeps the factor finite.
    const float k = 1.0f / (h == 0.0f ? FLT_EPSILON : h);
    const float x = p[0], y = p[1], z = p[2];
    const auto S = [](const FieldT<float>& f, float a, float b, float c) {
        return f.sample_linear(a, b, c);
    };
    // The 0.5 added on a component's own axis turns a position into its face index, as face k lies
    // at k - 0.5. The plus and minus 0.5 on the other axis are the ends of a difference one cell
    // long. The three parts are dw/dy - dv/dz, du/dz - dw/dx and dv/dx - du/dy.
    return Vec3f{
        k * (S(w, x, y + 0.5f, z + 0.5f) - S(w, x, y - 0.5f, z + 0.5f) -
             S(v, x, y + 0.5f, z + 0.5f) + S(v, x, y + 0.5f, z - 0.5f)),
        k * (S(u, x + 0.5f, y, z + 0.5f) - S(u, x + 0.5f, y, z - 0.5f) -
             S(w, x + 0.5f, y, z + 0.5f) + S(w, x - 0.5f, y, z + 0.5f)),
        k * (S(v, x + 0.5f, y + 0.5f, z) - S(v, x - 0.5f, y + 0.5f, z) -
             S(u, x + 0.5f, y + 0.5f, z) + S(u, x + 0.5f, y - 0.5f, z))};
}

// ---- position fields ----------------------------------------------------------------

namespace {

int component(Int3 v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

}  // namespace

// Each field stores the cell's own position along one axis, its index plus the origin: with
// origin.x = 10, x holds 13 at i = 3.
void reset_position_fields(Int3 origin, FieldT<float>& x, FieldT<float>& y, FieldT<float>& z) {
    FieldT<float>* fields[3] = {&x, &y, &z};
    for (int a = 0; a < 3; ++a) {
        FieldT<float>& f = *fields[a];
        const CUDAFieldPtr F = view(f);
        const int o = component(origin, a);
        for_each_cell(f.dims(), [&](int i, int j, int k) {
            at(F, i, j, k) = static_cast<float>((a == 0 ? i : a == 1 ? j : k) + o);
        });
    }
}

// Carries a position field over to a grid of size dims. New cell i takes old cell i + shift, and a
// cell that falls outside the old grid starts at its own position. On the x field with shift.x = 4
// and 64 old cells, new cell 60 points at old cell 64, which does not exist, so it gets 60 +
// origin.x.
void shift_position_field(int axis, Int3 shift, Int3 origin, Int3 dims, FieldT<float>& field) {
    // The result is built in a second field, because shifting in place could read cells already
    // overwritten and the new size may differ.
    PooledFieldGuardT<FieldT<float>> guard;
    guard.acquire();
    FieldT<float>& out = *guard;
    out.resize(dims);
    const Int3 old = field.dims();
    // Views come after the resize above, which may move the storage of out.
    const CUDAFieldPtr O = view(out), F = view(field);
    const int o = component(origin, axis);
    for_each_cell_in_box(
        IntBox{{0, 0, 0}, {out.nx() - 1, out.ny() - 1, out.nz() - 1}},
        [&](int i, int j, int k) {
            // Widened to 64 bits before adding, so an extreme shift cannot overflow int and pass
            // for a valid index.
            const int64_t si = int64_t(i) + shift.x, sj = int64_t(j) + shift.y,
                          sk = int64_t(k) + shift.z;
            if (si >= 0 && si < old.x && sj >= 0 && sj < old.y && sk >= 0 && sk < old.z)
                at(O, i, j, k) = at(F, int(si), int(sj), int(sk));
            else
                at(O, i, j, k) = static_cast<float>((axis == 0 ? i : axis == 1 ? j : k) + o);
        },
        Schedule::Planes);
    field.swap(out);  // the old storage goes back to the pool with the guard
}

void shift_position_fields(Int3 shift, Int3 origin, Int3 dims, FieldT<float>& x, FieldT<float>& y,
                           FieldT<float>& z) {
    shift_position_field(0, shift, origin, dims, x);
    shift_position_field(1, shift, origin, dims, y);
    shift_position_field(2, shift, origin, dims, z);
}

Vec3d normalize_or_keep(const Vec3d& v, const Vec3d& fallback) {
    const double l = length(v);
    // A vector this short, the zero vector included, has no usable direction, and dividing by its
    // length could give infinities or NaN.
    if (l < 1e-20) return fallback;
    return Vec3d{v[0] / l, v[1] / l, v[2] / l};
}

// ---- pressure projection ----------------------------------------------------------

void throw_floating_point_error(const std::string& detail) {
    std::string text = "Floating point error during linear solving";
    if (!detail.empty()) text += ": " + detail;
    throw Exception(text, kSource, kLineNotFinite, "Exception");
}

namespace {

[[noreturn]] void throw_not_finite() { throw_floating_point_error(); }

// The steps of a pressure solve, written once for both sides. A side gives
// the operations on its own fields:
//   apply_boundary()          the domain boundary of u, v, w
//   build_rhs(scale, solid)   rhs = -div(u, v, w) * scale (fluid cells only
//                             when solid) + the divergence source
//   solve(cycles, max_cycles, tolerance, abort) -> the solver's residual
//   pressure_finite()         no NaN or infinity in the pressure
//   subtract(h, solid)        the pressure gradient from u, v, w (between
//                             fluid cells only when solid)
// With a solid, coupling passes of one V-cycle each run first while the last
// pass's residual (twice the tolerance before the first) is above the
// tolerance; a one-cycle solve reports FLT_MAX, so all passes run unless the
// tolerance is 0 or less. A pressure that is not finite raises before the
// velocity takes it.
template <class Side>
void pressure_solve_steps(Side& side, bool solid, const ProjectionSettings& settings, int* cycles,
                          double* seconds, const std::function<bool()>& abort) {
    Timer timer;
    timer.start();
    const double tol = settings.tolerance;
    const float tolf = static_cast<float>(tol);
    const float h = static_cast<float>(settings.voxel_size);
    const double inv_h = 1.0 / settings.voxel_size;
    const auto fail = [&] {
        // Time is added to the caller's total, not assigned, and a failed solve counts too. A null
        // pointer means no timing is wanted.
        if (seconds) *seconds += timer.elapsed();
        throw_not_finite();
    };
    const auto subtract = [&](bool fluid_only) {
        if (!side.pressure_finite()) fail();
        side.subtract(h, fluid_only);
    };
    const auto rhs = [&] {
        // Needed before each right side: the previous subtraction changed faces 1 .. n - 1, wall
        // faces among them, and the divergence would otherwise read those values.
        side.apply_boundary();
        side.build_rhs(inv_h, solid);
    };
    if (solid) {
        float last = 2.0f * tolf;
        for (int n = 0; n < settings.coupling_iterations && static_cast<double>(last) > tol; ++n) {
            rhs();
            // One cycle per coupling pass. The pass then corrects only faces between fluid cells,
            // leaving those at the solid as they were for the next right side.
            last = side.solve(cycles, 1, tolf, abort);
            subtract(true);
        }
    }
    // This solve runs with or without a solid and is the one that may take max_cycles. Its
    // divergence still skips solid cells, but its gradient is taken from faces at solids as well.
    rhs();
    const float r = side.solve(cycles, settings.max_cycles, tolf, abort);
    // A NaN residual stops here, ahead of the check on the pressure itself, while u, v and w have
    // not yet taken this solve's result.
    if (std::isnan(r)) fail();
    // No boundary step follows, so the border rules are not put back on the corrected velocity
    // here; that is left to the caller.
    subtract(false);
    if (seconds) *seconds += timer.elapsed();
}

// Only borrows its fields and lives for one solve_pressure_cpu call. The members are filled by
// position from a brace list, so their order here and in that list must change together. solid and
// source may be null.
struct CpuSolveSide {
    MultigridSolver3D& solver;
    const FieldT<float>* solid;
    FieldT<float>&u, &v, &w;
    const FieldT<float>* source;
    FieldT<float>&rhs, &pressure;
    const DomainBoundary& boundary;

    void apply_boundary() {
        apply_domain_boundary_u_cpu(u, boundary);
        apply_domain_boundary_v_cpu(v, boundary);
        apply_domain_boundary_w_cpu(w, boundary);
    }
    void build_rhs(double scale, bool fluid_only) {
        neg_divergence_cpu(rhs, u, v, w, fluid_only ? solid : nullptr, scale);
        // Added after the solid mask, so a source inside a solid cell still enters the right side.
        if (source) rhs.axpy(1.0f, *source, rhs);
    }
    float solve(int* cycles, int max_cycles, float tolerance, const std::function<bool()>& abort) {
        return solver.solve(pressure, rhs, cycles, max_cycles, tolerance, abort);
    }
    // The solver checks the solution while it takes each cycle's residual.
    bool pressure_finite() { return solver.solution_finite(); }
    void subtract(float h, bool fluid_only) {
        subtract_pressure_gradient_cpu(u, v, w, pressure, h, fluid_only ? solid : nullptr);
    }
};

// Counterpart of CpuSolveSide with the same operations under the same names, which is what the
// template pressure_solve_steps relies on. A step added there must be provided by both.
struct GpuSolveSide {
    CUDAMultigridSolver3D& solver;
    CUDAField* solid;
    CUDAField &u, &v, &w;
    CUDAField* source;
    CUDAField &rhs, &pressure;
    const DomainBoundary& boundary;
    CUDAField* scratch;  // for the finiteness reduction; a temporary when null

    void apply_boundary() {
        apply_domain_boundary_u_gpu(u, boundary);
        apply_domain_boundary_v_gpu(v, boundary);
        apply_domain_boundary_w_gpu(w, boundary);
    }
    void build_rhs(double scale, bool fluid_only) {
        cuda_neg_divergence(rhs, u, v, w, fluid_only ? solid : nullptr, scale);
        if (source) cuda_axpy(rhs, 1.0f, *source, rhs);
    }
    float solve(int* cycles, int max_cycles, float tolerance, const std::function<bool()>& abort) {
        return solver.solve(pressure, rhs, cycles, max_cycles, tolerance, abort);
    }
    // Here the check is a separate reduction over the pressure field, whereas the CPU side asks
    // its solver.
    bool pressure_finite() { return cuda_all_finite(pressure, scratch); }
    void subtract(float h, bool fluid_only) {
        cuda_subtract_pressure_gradient(u, v, w, pressure, h, fluid_only ? solid : nullptr);
    }
};

}  // namespace

void solve_pressure_cpu(MultigridSolver3D& solver, const FieldT<float>* solid, FieldT<float>& u,
                        FieldT<float>& v, FieldT<float>& w, const FieldT<float>* divergence_source,
                        FieldT<float>& rhs, FieldT<float>& pressure,
                        const ProjectionSettings& settings, int* cycles, double* seconds,
                        std::function<bool()> abort) {
    // These three sizes are the cell counts ny, nz and nx, each read from a component that has no
    // extra plane on that axis. With two cells or fewer on an axis there is no interior cell, so
    // the velocity is left as it is.
    if (std::min({u.ny(), u.nz(), v.nx()}) <= 2) return;
    // The solver belongs to the caller, so its modes are rewritten from this call's settings
    // before the first cycle.
    settings.boundary.solver_modes(solver.boundary_mode);
    CpuSolveSide side{solver, solid, u, v, w, divergence_source, rhs, pressure, settings.boundary};
    pressure_solve_steps(side, solid != nullptr, settings, cycles, seconds, abort);
}

void solve_pressure_gpu(CUDAMultigridSolver3D& solver, CUDAField* solid, CUDAField& u,
                        CUDAField& v, CUDAField& w, CUDAField* divergence_source, CUDAField& rhs,
                        CUDAField& pressure, const ProjectionSettings& settings, int* cycles,
                        double* seconds, std::function<bool()> abort, CUDAField* scratch) {
    if (std::min({u.ny(), u.nz(), v.nx()}) <= 2) return;
    settings.boundary.solver_modes(solver.boundary_mode);
    GpuSolveSide side{solver,   solid,    u, v, w, divergence_source, rhs,
                      pressure, settings.boundary, scratch};
    pressure_solve_steps(side, solid != nullptr, settings, cycles, seconds, abort);
}

void project_cpu(MultigridSolver3D& solver, std::shared_ptr<FieldT<float>> solid,
                 std::shared_ptr<FieldT<float>> solid_u, std::shared_ptr<FieldT<float>> solid_v,
                 std::shared_ptr<FieldT<float>> solid_w, FieldT<float>& u, FieldT<float>& v,
                 FieldT<float>& w, FieldT<float>* divergence_source,
                 const ProjectionSettings& settings, int* cycles, double* seconds,
                 std::function<bool()> abort) {
    const Int3 n = cell_grid(u, v);
    // The solid velocity is used only when all three components are there. With one missing, the
    // solid still masks the solve but imposes no motion.
    const bool solid_velocity = solid && solid_u && solid_v && solid_w;
    require(mac_shapes(n, u, v, w) && (!solid || solid->dims() == n) &&
                (!solid_velocity || mac_shapes(n, *solid_u, *solid_v, *solid_w)) &&
                (!divergence_source || divergence_source->dims() == n),
            kLineProjection);
    // Comes after the shape check, so mismatched fields raise on thin grids too, and before
    // anything is allocated.
    if (std::min({n.x, n.y, n.z}) <= 2) return;
    if (solid_velocity) constrain_boundary_velocity_cpu(*solid, *solid_u, *solid_v, *solid_w, u, v, w);
    // The solid velocity is not needed past this point. This gives up only this function's share;
    // the storage is freed once no other owner is left.
    solid_u.reset();
    solid_v.reset();
    solid_w.reset();

    PooledFieldGuardT<FieldT<float>> rhs, pressure, work, buffer;
    for (PooledFieldGuardT<FieldT<float>>* g : {&rhs, &pressure, &work, &buffer}) {
        g->acquire();
        (*g)->resize(n);
    }
    // Pooled storage may hold old values. The pressure is cleared once per projection, and
    // pressure_solve_steps hands the same field to later passes without clearing it again.
    pressure->fill(0.0f);
    // The levels view the buffer: free them before it goes back to its pool,
    // also when the solve throws.
    struct Levels {
        MultigridSolver3D& s;
        // Declared after the guards and therefore destroyed before them, since C++ destroys locals
        // in reverse order.
        ~Levels() { s.freeLevels(); }
    } levels{solver};
    // The Levels object already exists here, so freeLevels also runs when the allocation itself
    // throws.
    solver.allocateLevels(n.x, n.y, n.z, *work, *buffer);
    solve_pressure_cpu(solver, solid.get(), u, v, w, divergence_source, *rhs, *pressure, settings,
                       cycles, seconds, std::move(abort));
}

void project_gpu(CUDAMultigridSolver3D& solver, CUDAField* solid, CUDAField* solid_u,
                 CUDAField* solid_v, CUDAField* solid_w, CUDAField& u, CUDAField& v, CUDAField& w,
                 CUDAField* divergence_source, const ProjectionSettings& settings, int* cycles,
                 double* seconds, std::function<bool()> abort) {
    const Int3 n{v.nx(), u.ny(), u.nz()};
    const bool solid_velocity = solid && solid_u && solid_v && solid_w;
    require(mac_shapes(n, u.dims(), v.dims(), w.dims()) && (!solid || solid->dims() == n) &&
                (!solid_velocity ||
                 mac_shapes(n, solid_u->dims(), solid_v->dims(), solid_w->dims())) &&
                (!divergence_source || divergence_source->dims() == n),
            kLineProjectionGpu);
    if (std::min({n.x, n.y, n.z}) <= 2) return;

    // Every allocation of the projection comes before the first kernel that
    // changes u, v or w: a device that runs out of memory leaves the inputs
    // as they were, and the caller's CPU fall-back starts from them.
    PooledFieldGuardT<CUDAField> rhs, pressure, work;
    for (PooledFieldGuardT<CUDAField>* g : {&rhs, &pressure, &work}) {
        // The result of pitched_ptr() is unused; the call stands here so that device storage it
        // may have to allocate is asked for now.
        g->acquire();
        (*g)->resize(n);
        (*g)->pitched_ptr();
    }
    // Handed down to pressure_finite, which would otherwise use a temporary in the middle of the
    // solve, after the velocities have changed.
    CUDAField scratch;
    scratch.resize(1024, 1, 1);
    scratch.pitched_ptr();
    struct Levels {
        CUDAMultigridSolver3D& s;
        ~Levels() { s.freeLevels(); }
    } levels{solver};
    solver.allocateLevels(n.x, n.y, n.z, *work);

    // The first change to u, v and w, so it has to stay below the allocations. The solid velocity
    // fields are then released outright, where project_cpu only drops its references.
    if (solid_velocity) {
        cuda_constrain_boundary_velocity(*solid, *solid_u, *solid_v, *solid_w, u, v, w);
        // The solids phase gives the solid velocity again for the next
        // projection.
        solid_u->release();
        solid_v->release();
        solid_w->release();
    }
    pressure->zero();
    solve_pressure_gpu(solver, solid, u, v, w, divergence_source, *rhs, *pressure, settings, cycles,
                       seconds, std::move(abort), &scratch);
}

// ---- dual-side operations ------------------------------------------------------

namespace {

// A field argument that holds storage, else none.
MField* held(MField* f) { return f && f->valid() ? f : nullptr; }
// Null passes through here and in on_host, so an optional field that is absent stays absent on the
// chosen side.
CUDAField* on_device(MField* f) { return f ? &device_field(*f) : nullptr; }
std::shared_ptr<FieldT<float>> on_host(MField* f) { return f ? f->cpu_ptr() : nullptr; }

}  // namespace

void mfield_project(MultigridSolver3D& cpu_solver, CUDAMultigridSolver3D& gpu_solver,
                    MField* solid, MField* solid_u, MField* solid_v, MField* solid_w, MField& u,
                    MField& v, MField& w, MField* divergence_source,
                    const ProjectionSettings& settings, int* cycles, double* seconds,
                    const std::function<bool()>& abort) {
    MField* s = held(solid);
    // Without a solid its velocity means nothing, so the components are dropped even if they hold
    // storage.
    MField* su = s ? held(solid_u) : nullptr;
    MField* sv = s ? held(solid_v) : nullptr;
    MField* sw = s ? held(solid_w) : nullptr;
    MField* source = held(divergence_source);
    run_gpu_or_cpu(
        [&] {
            // The fields are fetched before project_gpu starts, so a failure while moving them
            // comes before the velocity changes. Only the side that runs has its fields fetched.
            CUDAField *gs = on_device(s), *gsu = on_device(su), *gsv = on_device(sv),
                      *gsw = on_device(sw), *gsource = on_device(source);
            CUDAField &gu = device_field(u), &gv = device_field(v), &gw = device_field(w);
            project_gpu(gpu_solver, gs, gsu, gsv, gsw, gu, gv, gw, gsource, settings, cycles,
                        seconds, abort);
        },
        [&] {
            // The shared pointers keep the host storage of the solid fields alive for the whole
            // projection.
            std::shared_ptr<FieldT<float>> cs = on_host(s), csu = on_host(su), csv = on_host(sv),
                                           csw = on_host(sw);
            FieldT<float>* csource = source ? &source->cpu() : nullptr;
            FieldT<float>&cu = u.cpu(), &cv = v.cpu(), &cw = w.cpu();
            project_cpu(cpu_solver, cs, csu, csv, csw, cu, cv, cw, csource, settings, cycles,
                        seconds, abort);
        });
}

IntBox mfield_occupied_bbox(MField& field, const double& threshold) {
    // Narrowed once up front, so both sides compare against the same float.
    const float t = static_cast<float>(threshold);
    return run_gpu_or_cpu([&] { return cuda_occupied_bbox(device_field(field), t); },
                          [&] { return occupied_bbox_cpu(field.cpu(), t); });
}

void mfield_set_channel_inside_solid(MField& channel, MField& solid, const bool& extrapolate) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &c = device_field(channel), &s = device_field(solid);
            // The launcher takes the solid first and the CPU function below takes the channel
            // first. Both arguments have the same type, so a mix-up would compile.
            cuda_set_channel_inside_solid(s, c, extrapolate, 0.0f);
        },
        [&] {
            FieldT<float>&c = channel.cpu(), &s = solid.cpu();
            set_channel_inside_solid_cpu(c, s, extrapolate, 0.0f);
        });
}

}  // namespace nbx
