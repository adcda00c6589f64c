/*
 * Builds the smoke test scene: a closed cubic box with a ball of density and temperature emitted
 * near its axis. Setup copies the options into the container's settings and adds the source to the
 * driver's modules, so it must come before the run. During the run, reset arms the source, and the
 * step after the objects fills the two channels through a shared mask.
 */
#include "tests/driver/smoke_scene.h"

#include <omp.h>

#include "Core/simulation/modules/scalar_fluid_channel.h"
#include "Core/util/common/constants.h"

namespace nbx::driver {

SmokeSource::SmokeSource(SimulationPipelineManager* m, SmokeSceneOptions o)
    : manager_(m), options_(std::move(o)) {}

// Clears the emitted mark, so a source that emits once does so again in the next run. The mask is
// kept, as it depends on the domain's size.
void SmokeSource::reset() {
    // The first call on the simulation thread: its team size holds for the run.
    if (options_.threads > 0) omp_set_num_threads(options_.threads);
    emitted_ = false;
}

void SmokeSource::frameBegin() {
    // The hook is held back until the manager is initialised.
    if (options_.onFrameBegin && manager_->initialised) options_.onFrameBegin(manager_->params.current_time.frame);
}

void SmokeSource::afterObjects() {
    SimulationParameters& p = manager_->params;
    // With no domain yet, the whole container becomes the domain, and the modules hear of it
    // before the mask is sized from it.
    if (p.domain_box.empty()) {
        p.domain_box = p.container_box;
        for (auto& m : manager_->modules) m->domainChanged(Int3{0, 0, 0});
    }
    // A blob is emitted once per reset, a plume on every call.
    if (emitted_ && !options_.plume) return;
    const Int3 n = p.domain_box.extent();
    if (mask_.dims() != n) {
        mask_.allocate(FieldMemoryType::CPU, n);
        FieldT<float>& f = mask_.cpu();
        f.fill(0.0f);
        // The radius is a fraction of the box height, and the centre is in cell indices. The
        // 32-cell plume has r = 0.085 x 32 = 2.72 around (15.5, 3.1, 15.5), which reaches rows 1
        // to 5.
        const double r = options_.radius * n.y;
        const double c[3] = {0.5 * (n.x - 1), options_.height * (n.y - 1), 0.5 * (n.z - 1)};
        for (int k = 0; k < n.z; ++k)
            for (int j = 0; j < n.y; ++j)
                for (int i = 0; i < n.x; ++i) {
                    const double d[3] = {i - c[0], j - c[1], k - c[2]};
                    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= r * r) f(i, j, k) = 1.0f;
                }
    }
    for (auto& channel : manager_->channels) {
        const std::string name = channel->name();
        if (name != ChannelNames::temperature && name != ChannelNames::density) continue;
        if (auto scalar = std::dynamic_pointer_cast<ScalarFluidChannel>(channel))
            scalar->emitValue(1.0, false, mask_);
    }
    emitted_ = true;
}

void setup_smoke_scene(SimulationDriver& d, const SmokeSceneOptions& o) {
    SimulationParameters& s = d.container->settings;
    const int n = o.cells;
    s.container_box.min = Int3{0, 0, 0};
    // The maximum is inclusive: 32 cells run from 0 to 31.
    s.container_box.max = Int3{n - 1, n - 1, n - 1};
    s.adaptive_domain = false;
    s.open_x_min = s.open_x_max = s.open_y_min = s.open_y_max = s.open_z_min = s.open_z_max = 0;
    s.multigrid_cycles = o.multigrid_cycles;
    s.solver_tolerance = o.solver_tolerance;
    s.interpolation = o.interpolation;
    s.velocity_scheme = o.velocity_scheme;
    s.scalar_scheme = o.scalar_scheme;
    s.vorticity_strength = o.vorticity;
    s.no_trace_buffers = o.no_trace_buffers;
    s.damping = o.damping;
    s.time_scale = o.time_scale;
    if (o.smoke_channels_only) {
        for (ChannelNameSet* set : {&s.simulated_channels, &s.cached_channels}) {
            set->erase(ChannelNames::fuel);
            set->erase(ChannelNames::burn);
        }
    }
    // Stored frames need the velocity for the divergence check.
    for (const std::string* c : {&ChannelNames::velocity_u, &ChannelNames::velocity_v,
                                 &ChannelNames::velocity_w})
        s.cached_channels.insert(*c);
    ChannelParameters temperature;
    temperature.buoyancy = o.buoyancy;
    temperature.dissipation = o.dissipation;
    s.channel_parameters[ChannelNames::temperature] = temperature;
    ChannelParameters density;
    density.dissipation = o.dissipation;
    s.channel_parameters[ChannelNames::density] = density;
    // Both ends count, so the run stores one frame more than o.frames.
    d.container->setFrameRange(0, o.frames);
    // The source keeps a plain pointer to the driver, so it must not be used after the driver is
    // gone.
    d.extraModules.push_back(std::make_shared<SmokeSource>(&d, o));
}

SmokeSceneOptions plume_scene(int cells) {
    SmokeSceneOptions o;
    o.cells = cells;
    o.plume = true;
    o.buoyancy = 8.85;
    o.radius = 0.085;
    o.height = 0.1;
    o.multigrid_cycles = 10;
    o.solver_tolerance = 0.024;
    o.interpolation = 0;
    o.velocity_scheme = 1;
    o.scalar_scheme = 1;
    o.vorticity = 4.8;
    o.smoke_channels_only = true;
    return o;
}

}  // namespace nbx::driver
