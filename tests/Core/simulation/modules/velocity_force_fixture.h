#pragma once
// A manager, its velocity field and an optional named channel for tests of
// the velocity forces: the forces read the run's settings through the
// manager and change the velocity field's u, v, w in place.
#include <memory>
#include <string>

#include "Core/math/field_set.h"
#include "Core/math/mfield.h"
#include "Core/simulation/pipeline/simulation_module.h"
#include "Core/simulation/modules/velocity_field.h"
#include "tests/Core/simulation/fluid_test_fields.h"
#include "tests/driver/sim_driver.h"

namespace nbx::test {

// A module that shows one field under one name.
class NamedChannel : public SimulationModule, public FieldSet {
public:
    NamedChannel(std::string name, MField field) : field(field), name_(std::move(name)) {}
    MField get_field(const std::string& name) override { return name == name_ ? field : MField(); }
    double voxel_size() override { return 1.0; }
    IntBox bbox() override { return IntBox(); }
    double time_seconds() override { return 0.0; }
    double frame_duration() override { return 0.0; }
    FrameTime frame_time() override { return FrameTime(); }

    MField field;

private:
    std::string name_;
};

inline MField cpu_field(const FieldT<float>& f) {
    MField m;
    m.allocate(FieldMemoryType::CPU, f.dims());
    m.cpu().copy_from(f);
    return m;
}

struct ForceFixture {
    driver::SimulationDriver manager;
    VelocityField velocity{&manager};

    // The velocity becomes a CPU copy of m.
    void set_velocity(const Mac& m) {
        velocity.u = cpu_field(m.u);
        velocity.v = cpu_field(m.v);
        velocity.w = cpu_field(m.w);
    }
    // A CPU copy of the velocity as it is now.
    Mac velocity_now() {
        Mac m(Int3{velocity.v.nx(), velocity.u.ny(), velocity.u.nz()});
        m.u.copy_from(velocity.u.cpu());
        m.v.copy_from(velocity.v.cpu());
        m.w.copy_from(velocity.w.cpu());
        return m;
    }
    // Registers a channel under `name` for the manager's field lookup.
    void add_channel(const std::string& name, const FieldT<float>& values) {
        manager.addModule(std::make_shared<NamedChannel>(name, cpu_field(values)));
    }
};

}  // namespace nbx::test
