#pragma once
// The CPU field operators of a fluid step on the staggered (MAC) grid: the
// negative divergence and pressure-gradient subtraction of the projection,
// the solid velocity constraint, vorticity and its confinement force, forces
// onto faces, the solid and field queries, and the pressure projection.
//
// Conventions: a cell field of nx x ny x nz cells has a one-cell border
// (interior cells 1 .. n-2 on every axis). The velocity components are
// u (nx+1) x ny x nz, v nx x (ny+1) x nz, w nx x ny x (nz+1); face u(i, j, k)
// lies between cells i-1 and i, likewise v along y and w along z. A solid
// field is <= 0 inside solids and > 0 in fluid. Shape mismatches throw
// FieldDimensionMismatchException before anything is written. Every
// operator is an OpenMP loop; the per-cell formulas live in
// fluid_tools3d_cells.h, shared with the kernels.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/math/field.h"
#include "Core/math/types/geometry.h"
#include "Core/math/types/vector.h"
#include "Core/simulation/domain_boundary.h"

class CUDAMultigridSolver3D;
class MultigridSolver3D;

namespace nbx {

class CUDAField;
class MField;
class RationalSpline;

// ---- projection operators ---------------------------------------------------------

// out = -div(u, v, w) * scale at interior cells (computed in double); with a
// solid field 0 in solid cells. The border planes of out become 0.
void neg_divergence_cpu(FieldT<float>& out, const FieldT<float>& u, const FieldT<float>& v,
                        const FieldT<float>& w, const FieldT<float>* solid, double scale);

// For every cell with each index in 1 .. n-1 (n from the pressure), its three
// low faces lose scale * the pressure difference across them; with a solid
// field only the faces between two fluid cells change.
void subtract_pressure_gradient_cpu(FieldT<float>& u, FieldT<float>& v, FieldT<float>& w,
                                    const FieldT<float>& pressure, float scale,
                                    const FieldT<float>* solid);

// Faces with a solid cell on either side (cells with indices 1 .. n-1) take
// the solid's face velocity from solid_u, solid_v, solid_w (MAC shapes).
void constrain_boundary_velocity_cpu(const FieldT<float>& solid, const FieldT<float>& solid_u,
                                     const FieldT<float>& solid_v, const FieldT<float>& solid_w,
                                     FieldT<float>& u, FieldT<float>& v, FieldT<float>& w);

// ---- vorticity and forces -------------------------------------------------------------

// The curl of the velocity at the interior cell centres (h the voxel size)
// and its length; the border planes of all four copy the planes inside.
// A grid without interior cells gets 0 everywhere.
void velocity_curl_cpu(FieldT<float>& curl_x, FieldT<float>& curl_y, FieldT<float>& curl_z,
                       FieldT<float>& curl_length, double h, const FieldT<float>& u,
                       const FieldT<float>& v, const FieldT<float>& w);

// fx, fy, fz hold the curl on entry and the confinement force scale * (N x
// curl) on return (N the normalised gradient of the curl length); layers 0
// and 1 of all six faces of the three become 0.
void vorticity_confinement_force_cpu(FieldT<float>& fx, FieldT<float>& fy, FieldT<float>& fz,
                                     const FieldT<float>& curl_length, double scale);

// Faces of the cells with indices 2 .. n-3 gain scale * (sum of the two
// adjacent cell forces); callers fold the 1/2 of the mean into scale.
void add_center_force_to_mac_cpu(FieldT<float>& u, FieldT<float>& v, FieldT<float>& w,
                                 const FieldT<float>& fx, const FieldT<float>& fy,
                                 const FieldT<float>& fz, float scale);

// As add_center_force_to_mac_cpu with the weight scale * curve(q) of the cell
// on the faces' high side.
void add_scaled_center_force_to_mac_cpu(FieldT<float>& u, FieldT<float>& v, FieldT<float>& w,
                                        const FieldT<float>& fx, const FieldT<float>& fy,
                                        const FieldT<float>& fz, float scale,
                                        const FieldT<float>& q, const RationalSpline& curve);

// Faces of the interior cells gain half the direction's component times the
// sum of s over their two cells, where that component is not 0 and the sum
// is positive.
void add_scaled_force_to_mac_cpu(FieldT<float>& u, FieldT<float>& v, FieldT<float>& w,
                                 const FieldT<float>& s, const Vec3f& direction);

// ---- solids -----------------------------------------------------------------------------

// The motion of one solid object: its velocity at a point p of cell
// coordinates is (m0 x + m3 y + m6 z + m9, m1 x + m4 y + m7 z + m10,
// m2 x + m5 y + m8 z + m11).
struct SolidMotion {
    float m[12];
};

// What the solids phase knows per cell: the solid field (<= 0 inside, its
// magnitude a squared distance in cells) and the index of the nearest solid
// object's motion record (negative: none), the labels laid out like the
// field's cells with label_pitch labels per row.
struct SolidObjectSet {
    const FieldT<float>* distance = nullptr;
    const int32_t* labels = nullptr;
    int label_pitch = 0;
};

// Face velocities of the moving solids: each face with a solid cell beside
// it takes the velocity, at the face centre, of the object labelled at the
// face's low cell (or at its high cell, when the low one has none or lies
// deeper and the high one has one); other faces get 0, and so do faces whose
// label has no record. Then the border planes copy the planes inside, the
// low and high planes along each component's own axis keep only outflow,
// and the twelve edges become 0. A component without faces between two
// cells (an axis across it two cells thick) is 0 everywhere.
void solid_face_velocity_cpu(FieldT<float>& solid_u, FieldT<float>& solid_v,
                             FieldT<float>& solid_w, const SolidObjectSet& solids,
                             const SolidMotion* records, size_t record_count);

// Interior cells inside solids get value; with extrapolate, solid cells
// within sqrt(12) cells of the surface take the channel's fluid-only sample
// at the nearest surface point instead (value when it has no fluid corner).
// Repeated runs give identical results whatever the thread timing.
void set_channel_inside_solid_cpu(FieldT<float>& channel, const FieldT<float>& solid,
                                  bool extrapolate, float value);

// Trilinear sample of channel at p in the cell whose low corner is base,
// from the corners with solid > 0 only, renormalised by their weights;
// fallback when no such corner has weight. base and base + 1 must lie inside
// both fields.
float sample_fluid_masked(const FieldT<float>& channel, const Vec3f& p, Int3 base,
                          const FieldT<float>& solid, float fallback);

// ---- queries ----------------------------------------------------------------------------

// out = |cell-centred velocity|^2 at every cell, border included.
void center_speed_squared_cpu(FieldT<float>& out, const FieldT<float>& u, const FieldT<float>& v,
                              const FieldT<float>& w);

// The inclusive box of the interior cells whose |value| exceeds threshold.
// Without such a cell the result is empty with min z = nz-1 > max z.
IntBox occupied_bbox_cpu(const FieldT<float>& field, float threshold);

// An upper bound of the speed at the interior cells: the largest
// sqrt(mx^2 + my^2 + mz^2), mx the larger |u| of the cell's two x faces.
float max_face_speed(const FieldT<float>& u, const FieldT<float>& v, const FieldT<float>& w);

// The cell box that the faces of `box` (clamped to the grid) reach when they
// move for dt with their velocity; empty when nothing is there to move.
IntBox advection_margin_cpu(float dt, IntBox box, const FieldT<float>& u, const FieldT<float>& v,
                            const FieldT<float>& w);

// The curl at a point by clamped trilinear samples (h = 0 counts as
// FLT_EPSILON); 0 when a component has fewer than two cells on an axis.
Vec3f velocity_curl_at(const FieldT<float>& u, const FieldT<float>& v, const FieldT<float>& w,
                       const Vec3f& p, float h);

// ---- position fields ----------------------------------------------------------------
// Three cell fields in which every cell holds its own absolute position
// (cell index plus the domain's origin) on the field's axis; advected like
// any channel, they record where the content came from.

void reset_position_fields(Int3 origin, FieldT<float>& x, FieldT<float>& y, FieldT<float>& z);

// Moves the field of `axis` to a domain of `dims` cells at `origin`: a new
// cell copies the old cell at its index + shift where that lies inside the
// old field, else takes its identity position. Negative sizes count as 0.
void shift_position_field(int axis, Int3 shift, Int3 origin, Int3 dims, FieldT<float>& field);
void shift_position_fields(Int3 shift, Int3 origin, Int3 dims, FieldT<float>& x, FieldT<float>& y,
                           FieldT<float>& z);

// v / |v|, or fallback when |v| < 1e-20.
Vec3d normalize_or_keep(const Vec3d& v, const Vec3d& fallback);

// ---- pressure projection ----------------------------------------------------------

// What one projection needs of the run's settings; the pipeline fills it
// from its simulation parameters.
struct ProjectionSettings {
    double voxel_size = 1.0;
    // Coupling passes with solids (boundaries, right-hand side, one
    // multigrid cycle, fluid-only gradient subtraction) before the final solve.
    int coupling_iterations = 10;
    // Multigrid cycles of the final solve, and the residual it stops at.
    int max_cycles = 1;
    double tolerance = 0.01;
    // Walls, open faces and wind of the domain; the solver's boundary modes
    // are taken from the same walls.
    DomainBoundary boundary;
};

// nbx::Exception "Floating point error during linear solving": the text a
// run ends with when its values stop being numbers, in the solve or
// anywhere else; `detail`, when given, says where after a colon.
[[noreturn]] void throw_floating_point_error(const std::string& detail = std::string());

// Makes u, v, w divergence-free apart from the optional divergence source:
// with a solid field, faces at solids first take the solid velocity and
// coupling passes run; then the final solve with settings.max_cycles and the
// tolerance, and the gradient subtraction. The pressure starts at 0 in every
// call. Writes the last solve's cycle count to *cycles and adds the solve
// time to *seconds. Grids with an axis of 2 cells or fewer are left alone.
// A pressure that is not finite raises nbx::Exception "Floating point error
// during linear solving" before u, v or w change. Every field given must
// have its shape on the cell grid (v.nx, u.ny, u.nz), else
// FieldDimensionMismatchException before anything changes.
void project_cpu(MultigridSolver3D& solver, std::shared_ptr<FieldT<float>> solid,
                 std::shared_ptr<FieldT<float>> solid_u, std::shared_ptr<FieldT<float>> solid_v,
                 std::shared_ptr<FieldT<float>> solid_w, FieldT<float>& u, FieldT<float>& v,
                 FieldT<float>& w, FieldT<float>* divergence_source,
                 const ProjectionSettings& settings, int* cycles, double* seconds,
                 std::function<bool()> abort);

// The solves of a projection on a solver whose levels are built for the
// grid: sets the solver's boundary modes from settings.boundary, runs the
// coupling passes (solid given) and the final solve, and subtracts the
// gradient. rhs and pressure are cell fields of the grid; pressure is the
// initial guess.
void solve_pressure_cpu(MultigridSolver3D& solver, const FieldT<float>* solid, FieldT<float>& u,
                        FieldT<float>& v, FieldT<float>& w, const FieldT<float>* divergence_source,
                        FieldT<float>& rhs, FieldT<float>& pressure,
                        const ProjectionSettings& settings, int* cycles, double* seconds,
                        std::function<bool()> abort);

// The same projection on the calling thread's current device, with the GPU
// multigrid solver: the same steps, scales, coupling passes, cycle counts
// and messages (shape mismatch at line 653 of this unit). Every device
// allocation it makes comes before the first change of u, v, w, so an
// out-of-memory failure leaves them as they were. With a solid field and all
// three solid-velocity fields, the faces at solids first take the solid
// velocity, and then the solid-velocity fields lose their device storage:
// the solids phase gives them again before the next projection. CUDA
// failures raise.
void project_gpu(CUDAMultigridSolver3D& solver, CUDAField* solid, CUDAField* solid_u,
                 CUDAField* solid_v, CUDAField* solid_w, CUDAField& u, CUDAField& v, CUDAField& w,
                 CUDAField* divergence_source, const ProjectionSettings& settings, int* cycles,
                 double* seconds, std::function<bool()> abort);

// solve_pressure_cpu on the device. `scratch` (a field of 1024 floats, or
// null for a temporary each time) serves the finiteness test of the
// pressure.
void solve_pressure_gpu(CUDAMultigridSolver3D& solver, CUDAField* solid, CUDAField& u,
                        CUDAField& v, CUDAField& w, CUDAField* divergence_source, CUDAField& rhs,
                        CUDAField& pressure, const ProjectionSettings& settings, int* cycles,
                        double* seconds, std::function<bool()> abort,
                        CUDAField* scratch = nullptr);

// ---- dual-side operations ------------------------------------------------------
// On the GPU when the calling thread is bound to one (every field argument
// moved there first), else on the CPU (every field argument moved there); an
// out-of-memory failure on the GPU finishes the same call on the CPU and
// leaves the thread there, every other CUDA error propagates
// (run_gpu_or_cpu, Core/simulation/fluid_system.h). A field argument without
// storage raises "Empty CPU field" (or "Empty CUDA field").

// The projection with whichever solver fits the side: project_gpu or
// project_cpu. A pointer that is null or names a field without storage
// means none; the solid velocity counts only with a solid field.
void mfield_project(MultigridSolver3D& cpu_solver, CUDAMultigridSolver3D& gpu_solver,
                    MField* solid, MField* solid_u, MField* solid_v, MField* solid_w, MField& u,
                    MField& v, MField& w, MField* divergence_source,
                    const ProjectionSettings& settings, int* cycles, double* seconds,
                    const std::function<bool()>& abort);

// occupied_bbox_cpu or cuda_occupied_bbox, with the threshold as a float;
// the box of whichever side ran (empty as max < min on some axis).
IntBox mfield_occupied_bbox(MField& field, const double& threshold);

// set_channel_inside_solid_cpu or cuda_set_channel_inside_solid with the
// value 0: the channel's interior cells inside solids become 0, or with
// extrapolate (within sqrt(12) cells of the surface) the channel's value
// outside the solid.
void mfield_set_channel_inside_solid(MField& channel, MField& solid, const bool& extrapolate);

}  // namespace nbx
