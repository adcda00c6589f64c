#include "Core/simulation/modules/curl_noise.h"

#include "Core/math/mfield.h"
#include "Core/simulation/force_operations.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/modules/velocity_field.h"

namespace nbx {

CurlNoise::CurlNoise(SimulationPipelineManager* m) : manager(m) { generator.noise.init(); }

void CurlNoise::addForces(VelocityField& velocity) {
    const SimulationParameters& P = manager->params;
    if (!(P.noise_amplitude > 0.0f)) return;
    MField &u = velocity.u, &v = velocity.v, &w = velocity.w;
    if (!u.valid() || !v.valid() || !w.valid()) return;

    generator.frequency = P.noise_frequency;
    generator.time_frequency = P.noise_time_frequency;
    generator.amplitude = P.noise_amplitude;
    generator.octaves = P.noise_octaves;
    generator.octave_ratio = P.noise_octave_ratio;
    generator.spare = P.noise_spare_factor;
    // The noise is sampled where each cell lies in the container, so the
    // pattern stays with the container and the smoke when the domain grows
    // on its low sides.
    const IntBox& box = P.domain_box;
    generator.offset = P.noise_offset;
    if (!box.empty()) {
        generator.offset[0] += static_cast<float>(box.min.x);
        generator.offset[1] += static_cast<float>(box.min.y);
        generator.offset[2] += static_cast<float>(box.min.z);
    }

    // The pattern moves on with the simulated time since the run's first
    // frame, both times on the run's clock: every run begins at the first
    // level, and a continue reaches the level of its time by skipping the
    // levels from there, which the uninterrupted run went through.
    generator.time = static_cast<float>(P.frame_start_time + P.elapsed_in_frame);
    const float t0 = static_cast<float>(P.run_start.to_double());
    generator.noise.set_octave(0.0f, (generator.time - t0) * generator.time_frequency);

    const Int3 n{v.nx(), u.ny(), u.nz()};
    MField fx, fy, fz;
    fx.allocate(u.memory_type(), n);
    fy.allocate(v.memory_type(), n);
    fz.allocate(w.memory_type(), n);
    MField channel = manager->field(P.curl_noise_channel);
    mfield_curl_noise(fx, fy, fz, channel.valid() ? &channel : nullptr, P.curl_noise_spline,
                      generator);
    add_center_force_to_mac(u, v, w, fx, fy, fz, P.time_step / 2.0);
}

bool CurlNoise::addDivergence(MField&) { return false; }

}  // namespace nbx
