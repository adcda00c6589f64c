#include "Core/simulation/modules/vorticity_confinement.h"

#include "Core/math/mfield.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/force_operations.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/util/common/timer.h"

namespace nbx {

VorticityConfinement::VorticityConfinement(SimulationPipelineManager* m) : manager(m) {}

void VorticityConfinement::addForces(VelocityField& velocity) {
    const SimulationParameters& P = manager->params;
    MField &u = velocity.u, &v = velocity.v, &w = velocity.w;
    if (!(P.vorticity_strength > 0.0) || !u.valid() || !v.valid() || !w.valid()) return;
    Timer timer;
    timer.start();

    const Int3 n{v.nx(), u.ny(), u.nz()};
    const FieldMemoryType side =
        thread_uses_gpu(current_thread_id()) ? FieldMemoryType::CUDA : FieldMemoryType::CPU;
    MField curl_x, curl_y, curl_z, curl_length;
    for (MField* f : {&curl_x, &curl_y, &curl_z, &curl_length}) f->allocate(side, n);

    // The curl scales as 1/h and the force as the strength times h, so the
    // same flow gets the same force at any cell size.
    const float h = static_cast<float>(P.voxel_size);
    mfield_velocity_curl(curl_x, curl_y, curl_z, curl_length, h, u, v, w);
    mfield_vorticity_confinement_force(curl_x, curl_y, curl_z, curl_length,
                                       static_cast<float>(P.vorticity_strength * P.voxel_size));

    // Half the step on each of a face's two cells: the face gains the step
    // times their mean force.
    const double scale = P.time_step / 2.0;
    MField channel = manager->field(P.vorticity_channel);
    if (channel.valid())
        mfield_add_scaled_center_force_to_mac(u, v, w, curl_x, curl_y, curl_z, scale, channel,
                                              P.vorticity_spline);
    else
        add_center_force_to_mac(u, v, w, curl_x, curl_y, curl_z, scale);
    forceTime += timer.elapsed();
}

bool VorticityConfinement::addDivergence(MField&) { return false; }

}  // namespace nbx
