#pragma once
// The module that makes the velocity divergence-free after the forces of
// every sub-step: a pressure solve whose gradient is subtracted from u, v, w,
// with the domain's open faces, the solids and their own velocity, and an
// optional divergence source (expansion from combustion). It owns one
// multigrid solver per side and solves on the side of the calling thread; a
// device that runs out of memory during the solve has the same call finish
// on the CPU.
#include "Core/math/cuda_multigrid_solver3d.h"
#include "Core/math/mfield.h"
#include "Core/math/multigrid_solver3d.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/simulation/pipeline/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;
struct SimulationParameters;

// What one projection takes of the run: voxel size, coupling passes, cycles,
// tolerance and the domain's faces.
ProjectionSettings projection_settings(const SimulationParameters& p);

class VelocityProjection : public SimulationModule {
public:
    explicit VelocityProjection(SimulationPipelineManager* manager);

    // Forgets the solid field and the solid velocity.
    void frameEnd() override;
    // The solid field of the following projections (the manager's).
    void setSolid(MField* solid) override;
    // The solids' face velocities for the following projections (the
    // manager's fields, which live as long as the run).
    void setSolidFields(MField* u, MField* v, MField* w);
    // Projects the velocity's u, v, w in place apart from the divergence
    // source (a cell field of the domain, or one without storage for none).
    // False when there was nothing to project: a still fluid, no source and
    // no moving solid; nothing is changed then. An abort requested during a
    // multigrid cycle leaves as AbortException, without the boundary step.
    bool project(VelocityField& velocity, MField& source);

    SimulationPipelineManager* manager;
    CUDAMultigridSolver3D gpuSolver{true};
    MultigridSolver3D cpuSolver{true};
    // The velocity being projected; cleared when a projection completes.
    VelocityField* currentVelocity = nullptr;
    MField* solid = nullptr;
    MField* solidU = nullptr;
    MField* solidV = nullptr;
    MField* solidW = nullptr;
};

}  // namespace nbx
