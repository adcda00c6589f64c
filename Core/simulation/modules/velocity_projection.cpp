/*
 * Makes a velocity's face components divergence-free in place, against solids that are registered
 * beforehand as borrowed pointers. The setters have to run before project, and again after
 * frameEnd, which drops the pointers; otherwise the solve sees no solid. project first decides
 * whether there is anything to do, then clears the source inside the solid, runs the solve and
 * imposes the domain's faces on the result.
 */
#include "Core/simulation/modules/velocity_projection.h"

#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/modules/velocity_field.h"

namespace nbx {

// Built anew for each projection, so a changed parameter takes effect at the next one.
ProjectionSettings projection_settings(const SimulationParameters& p) {
    ProjectionSettings s;
    s.voxel_size = p.voxel_size;
    s.coupling_iterations = p.solver_iterations;
    s.max_cycles = p.multigrid_cycles;
    s.tolerance = p.solver_tolerance;
    s.boundary = DomainBoundary::from_parameters(p);
    return s;
}

VelocityProjection::VelocityProjection(SimulationPipelineManager* m) : manager(m) {}

void VelocityProjection::frameEnd() {
    solid = nullptr;
    solidU = solidV = solidW = nullptr;
}

void VelocityProjection::setSolid(MField* s) { solid = s; }

void VelocityProjection::setSolidFields(MField* u, MField* v, MField* w) {
    solidU = u;
    solidV = v;
    solidW = w;
}

namespace {

// A registered pointer may still lead to a field without storage; both cases count as absent.
bool holds(const MField* f) { return f && f->valid(); }

}  // namespace

bool VelocityProjection::project(VelocityField& velocity, MField& source) {
    currentVelocity = &velocity;
    // A still fluid stays still unless a source or a moving solid drives it.
    if (velocity.velocityIsZero && !source.valid()) {
        // One non-zero face is enough: with solidU all zero and a single solidV face at -0.2, the
        // norm is 0.2 and the solve runs.
        bool work = false;
        for (MField* s : {solidU, solidV, solidW}) {
            if (holds(s) && mfield_infnorm(*s) > 0.0f) {
                work = true;
                break;
            }
        }
        if (!work) return false;
    }
    const bool with_solid = holds(solid);
    // The solid's inside takes no expansion: the source there could not
    // leave through the solid's faces.
    if (with_solid && source.valid()) mfield_set_channel_inside_solid(source, *solid, false);

    const SimulationParameters& p = manager->params;
    const ProjectionSettings settings = projection_settings(p);
    SimulationPipelineManager* m = manager;
    // Reads the flag afresh at each call, so a request raised during the solve is noticed.
    const auto abort = [m] { return m->abortNow.load(std::memory_order_relaxed); };
    int cycles = 0;
    double seconds = 0.0;
    // The solid velocity counts only with a solid field.
    mfield_project(cpuSolver, gpuSolver, with_solid ? solid : nullptr, with_solid ? solidU : nullptr,
                   with_solid ? solidV : nullptr, with_solid ? solidW : nullptr, velocity.u,
                   velocity.v, velocity.w, source.valid() ? &source : nullptr, settings, &cycles,
                   &seconds, abort);

    // Uses the same boundary the solve was given, so both agree on which faces are open.
    apply_domain_boundary_u(velocity.u, settings.boundary);
    apply_domain_boundary_v(velocity.v, settings.boundary);
    apply_domain_boundary_w(velocity.w, settings.boundary);
    currentVelocity = nullptr;
    return true;
}

}  // namespace nbx
