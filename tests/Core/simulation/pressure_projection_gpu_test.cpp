// The projection on the emulated device against the CPU projection, through
// the dual-side entry the pipeline calls: the same result within float
// rounding with the same cycle counts, the same error before the velocity
// changes, and the CPU finishing the call when the device runs out of memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <cuda_emulation.h>

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_multigrid_solver3d.h"
#include "Core/math/mfield.h"
#include "Core/math/multigrid_solver3d.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/util/common/exception.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/system_util.h"
#include "tests/Core/math/field_test_data.h"
#include "tests/Core/simulation/fluid_test_fields.h"
#include "tests/support/cuda_test_env.h"

using namespace nbx;
using nbx::test::Mac;

namespace {

// One flag per side of the domain, 1 for open and 0 for closed; kXClosed closes the first two and
// leaves the other four open.
const int kOpen[6] = {1, 1, 1, 1, 1, 1};
const int kClosed[6] = {0, 0, 0, 0, 0, 0};
const int kXClosed[6] = {0, 0, 1, 1, 1, 1};

// The domain box includes its maximum cell, so n = (14, 11, 10) gives a box from (0, 0, 0) to (13,
// 10, 9). The same box serves as domain and container. A voxel size other than 1 makes a missing
// or doubled scaling by it show up in the results.
ProjectionSettings settings_for(Int3 n, const int open[6], double wind_speed = 0.0) {
    ProjectionSettings s;
    s.voxel_size = 0.5;
    const IntBox box{{0, 0, 0}, {n.x - 1, n.y - 1, n.z - 1}};
    s.boundary = DomainBoundary::from_settings(box, box, open, Vec3d{0, 0, 1}, wind_speed);
    return s;
}

// What one projection is given.
struct Input {
    Int3 n;
    Mac velocity;
    ProjectionSettings settings;
    std::shared_ptr<FieldT<float>> solid, source;
    std::unique_ptr<Mac> solid_velocity;

    // Fixed seeds, 100 to 102 for the three components, give each run the same velocity without
    // making the components alike.
    Input(Int3 cells, const ProjectionSettings& s) : n(cells), velocity(cells), settings(s) {
        for (int c = 0; c < 3; ++c) test::fill_random(velocity[c], 100 + c);
    }
    // A block of solid cells moving along x.
    void add_solid() {
        // Positive cells are fluid and negative cells are solid: 27 cells, indices 3 to 5 on each
        // axis, become the block.
        solid = std::make_shared<FieldT<float>>(n);
        solid->fill(1.0f);
        for (int k = 3; k < 6; ++k)
            for (int j = 3; j < 6; ++j)
                for (int i = 3; i < 6; ++i) (*solid)(i, j, k) = -1.0f;
        solid_velocity = std::make_unique<Mac>(n);
        solid_velocity->u.fill(0.5f);
    }
    void add_source(float value) {
        source = std::make_shared<FieldT<float>>(n);
        test::fill_random(*source, 300, -value, value);
    }
};

// The projection writes into the fields it is given, so it gets a fresh copy and the Input can be
// used again for the next run.
MField copy_of(const FieldT<float>& f) {
    auto c = std::make_shared<FieldT<float>>(f.dims());
    c->copy_from(f);
    return MField(c);
}

// The -1 in cycles stays visible if a projection returns without writing its count.
struct Outcome {
    Mac velocity;
    int cycles = -1;
    explicit Outcome(Int3 n) : velocity(n) {}
};

// The projection through mfield_project on a thread bound to `device`.
Outcome project_on(int device, const Input& in) {
    // Device -1 selects the CPU. The binding outlives this call, which lets the callers ask
    // afterwards whether the thread is still on the device.
    set_thread_device(device);
    MField u = copy_of(in.velocity.u), v = copy_of(in.velocity.v), w = copy_of(in.velocity.w);
    // Without a solid or a source these stay empty and are still passed by address.
    MField solid, su, sv, sw, source;
    if (in.solid) {
        solid = copy_of(*in.solid);
        su = copy_of(in.solid_velocity->u);
        sv = copy_of(in.solid_velocity->v);
        sw = copy_of(in.solid_velocity->w);
    }
    if (in.source) source = copy_of(*in.source);
    // Both solvers are handed over whichever device is bound, because a call that starts on the
    // device may have to finish on the CPU.
    MultigridSolver3D cpu(true);
    CUDAMultigridSolver3D gpu(true);
    Outcome out(in.n);
    double seconds = 0.0;
    mfield_project(cpu, gpu, &solid, &su, &sv, &sw, u, v, w, &source, in.settings, &out.cycles,
                   &seconds, {});
    // The results are read through the host side, so that a run on the device and one on the CPU
    // end in comparable fields.
    out.velocity.u.copy_values(u.cpu());
    out.velocity.v.copy_values(v.cpu());
    out.velocity.w.copy_values(w.cpu());
    return out;
}

// The largest difference over all three components, divided by the largest magnitude in b: a
// difference of 2e-6 against a peak of 4 gives 5e-7. If both fields are all zero the result is
// NaN, which fails an EXPECT_LT.
float relative_difference(const Mac& a, const Mac& b) {
    float d = 0.0f, m = 0.0f;
    for (int c = 0; c < 3; ++c) {
        const FieldT<float>&x = a[c], &y = b[c];
        test::for_cells(x, [&](int i, int j, int k) {
            d = std::max(d, std::fabs(x(i, j, k) - y(i, j, k)));
            m = std::max(m, std::fabs(y(i, j, k)));
        });
    }
    return d / m;
}

class DeviceProjection : public test::EmulatedDevices {
protected:
    // The thread goes back to the CPU and the pools give up their memory before the base class's
    // TearDown runs, so no binding or pooled field carries over into the next test.
    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }
};

}  // namespace

TEST_F(DeviceProjection, AgreesWithTheCpuProjection) {
    const Int3 n{14, 11, 10};
    struct Case {
        const char* name;
        const int* open;
        int max_cycles;
        double tolerance;
        double wind;
        bool solid;
        float source;
    };
    const Case cases[] = {
        {"open, one cycle", kOpen, 1, 0.01, 0.0, false, 0.0f},
        {"closed, to the tolerance", kClosed, 40, 1e-4, 0.0, false, 0.0f},
        {"wind and a source", kXClosed, 40, 1e-4, 0.3, false, 0.5f},
        {"moving solid, coupled", kXClosed, 5, 1e-4, 0.0, true, 0.0f},
    };
    for (const Case& c : cases) {
        ProjectionSettings s = settings_for(n, c.open, c.wind);
        s.max_cycles = c.max_cycles;
        s.tolerance = c.tolerance;
        // This matters only for the case with a solid; the others run no coupling passes.
        s.coupling_iterations = 3;
        Input in(n, s);
        if (c.solid) in.add_solid();
        if (c.source != 0.0f) in.add_source(c.source);
        const Outcome cpu = project_on(-1, in);
        const Outcome gpu = project_on(0, in);
        // Without this check a silent fallback would compare the CPU with itself and pass.
        EXPECT_TRUE(thread_uses_gpu(current_thread_id())) << c.name;
        EXPECT_EQ(gpu.cycles, cpu.cycles) << c.name;
        // A case meant to iterate has to take more than one cycle, or equal counts would say
        // little about the stopping rule.
        if (c.max_cycles > 1) {
            EXPECT_GT(cpu.cycles, 1) << c.name;
        }
        EXPECT_LT(relative_difference(gpu.velocity, cpu.velocity), 1e-5f) << c.name;
    }
}

// After the constraint the solid-velocity fields have served: the device
// projection lets their memory go.
TEST_F(DeviceProjection, SolidVelocityFieldsAreFreedAfterTheConstraint) {
    const Int3 n{10, 9, 8};
    Input in(n, settings_for(n, kOpen));
    in.add_solid();
    set_thread_device(0);
    MField u = copy_of(in.velocity.u), v = copy_of(in.velocity.v), w = copy_of(in.velocity.w);
    MField solid = copy_of(*in.solid), su = copy_of(in.solid_velocity->u),
           sv = copy_of(in.solid_velocity->v), sw = copy_of(in.solid_velocity->w);
    MultigridSolver3D cpu(true);
    CUDAMultigridSolver3D gpu(true);
    int cycles = 0;
    double seconds = 0.0;
    mfield_project(cpu, gpu, &solid, &su, &sv, &sw, u, v, w, nullptr, in.settings, &cycles,
                   &seconds, {});
    for (MField* f : {&su, &sv, &sw}) {
        // This has to be an ASSERT, since the next line reads the device side of the field.
        ASSERT_EQ(f->memory_type(), FieldMemoryType::CUDA);
        EXPECT_FALSE(f->gpu()->has_linear());
        EXPECT_EQ(f->cell_count(), 0);
    }
    // The solid field itself keeps its device memory; only its velocities are released.
    EXPECT_TRUE(solid.gpu()->has_linear());
}

// A NaN in the right-hand side stops the device projection with the CPU's
// message before u, v or w take the pressure, with and without coupling.
TEST_F(DeviceProjection, NonFinitePressureThrowsBeforeTheVelocityChanges) {
    const Int3 n{12, 10, 9};
    for (bool with_solid : {false, true}) {
        Input in(n, settings_for(n, kOpen));
        Mac& m = in.velocity;
        // With the boundary already applied, the projection's own boundary step changes nothing,
        // so the velocity can be compared with the input after the throw.
        apply_domain_boundary_u_cpu(m.u, in.settings.boundary);
        apply_domain_boundary_v_cpu(m.v, in.settings.boundary);
        apply_domain_boundary_w_cpu(m.w, in.settings.boundary);
        // The NaN enters through the source, which leaves u, v and w finite until a bad pressure
        // reaches them.
        in.add_source(0.1f);
        (*in.source)(5, 4, 4) = std::numeric_limits<float>::quiet_NaN();
        if (with_solid) {
            in.add_solid();
            in.solid->fill(1.0f);  // all fluid: the constraint changes nothing
            in.solid_velocity->u.fill(0.0f);
        }
        set_thread_device(0);
        MField u = copy_of(m.u), v = copy_of(m.v), w = copy_of(m.w), source = copy_of(*in.source);
        MField solid, su, sv, sw;
        if (with_solid) {
            solid = copy_of(*in.solid);
            su = copy_of(in.solid_velocity->u);
            sv = copy_of(in.solid_velocity->v);
            sw = copy_of(in.solid_velocity->w);
        }
        MultigridSolver3D cpu(true);
        CUDAMultigridSolver3D gpu(true);
        int cycles = 0;
        double seconds = 0.0;
        try {
            mfield_project(cpu, gpu, &solid, &su, &sv, &sw, u, v, w, &source, in.settings,
                           &cycles, &seconds, {});
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            const std::string t = e.what();
            EXPECT_EQ(t.rfind("Exception in ", 0), 0u) << t;
            // The text is a fixed literal that the CPU test expects too, so both paths must report
            // the same place and message.
            EXPECT_NE(t.find("fluid_tools3d.cpp:559: Floating point error during linear solving"),
                      std::string::npos)
                << t;
        }
        // The field is still on the device, so the error did not come from a run that had moved to
        // the CPU.
        EXPECT_EQ(u.memory_type(), FieldMemoryType::CUDA);
        EXPECT_TRUE(test::same_bits(test::cells(u), test::cells(m.u))) << with_solid;
        EXPECT_TRUE(test::same_bits(test::cells(v), test::cells(m.v))) << with_solid;
        EXPECT_TRUE(test::same_bits(test::cells(w), test::cells(m.w))) << with_solid;
    }
}

// Out of memory at the n-th device allocation of a projection, for every n
// it reaches: no kernel has changed the velocity yet, so the CPU projection
// of the same input finishes the call, bit for bit, and the thread stays on
// the CPU.
TEST_F(DeviceProjection, OutOfMemoryFinishesTheProjectionOnTheCpu) {
    const Int3 n{10, 9, 8};
    ProjectionSettings s = settings_for(n, kXClosed);
    s.coupling_iterations = 2;
    Input in(n, s);
    in.add_solid();
    in.add_source(0.2f);
    const Outcome want = project_on(-1, in);
    int n_fail = 1;
    // Each round fails one later allocation. Once n_fail exceeds the number a projection makes,
    // nothing fails, the thread stays on the device and the loop ends: with 15 allocations, that
    // is at n_fail = 16.
    for (;; ++n_fail) {
        cudaemu::fail_allocation(n_fail);
        const Outcome got = project_on(0, in);
        const bool fell_back = !thread_uses_gpu(current_thread_id());
        // Clearing comes before the break, so a fault that never fired cannot hit a later
        // allocation.
        cudaemu::clear_faults();
        if (!fell_back) break;
        EXPECT_TRUE(test::same_bits(got.velocity, want.velocity)) << "allocation " << n_fail;
        EXPECT_EQ(got.cycles, want.cycles) << "allocation " << n_fail;
        // Pooled memory counts as live, so the pools are emptied before the leak check; the next
        // round then has to allocate afresh as well.
        clear_field_pool_registries();
        EXPECT_EQ(cudaemu::live_allocations(), 0u) << "allocation " << n_fail;
        // Bounds the loop in case the projection never completes on the device.
        ASSERT_LT(n_fail, 40);
    }
    // The device's pools, levels and the solid's fields: well past the moves.
    EXPECT_GT(n_fail, 12);
}

TEST_F(DeviceProjection, MismatchedShapesThrowBeforeAnything) {
    const Int3 n{8, 8, 8};
    CUDAMultigridSolver3D solver(true);
    // The velocity shapes fit 8 cells per axis, with one extra face along each component's own
    // axis; only the source, 7 cells wide, is wrong.
    CUDAField u, v, w, wrong;
    u.resize(9, 8, 8);
    v.resize(8, 9, 8);
    w.resize(8, 8, 9);
    wrong.resize(7, 8, 8);
    int cycles = -3;
    double seconds = 0.0;
    const ProjectionSettings s = settings_for(n, kOpen);
    try {
        project_gpu(solver, nullptr, nullptr, nullptr, nullptr, u, v, w, &wrong, s, &cycles,
                    &seconds, {});
        ADD_FAILURE() << "no exception";
    } catch (const FieldDimensionMismatchException& e) {
        EXPECT_NE(std::string(e.what()).find("fluid_tools3d.cpp:653"), std::string::npos)
            << e.what();
    }
    // The untouched -3 and the absence of live allocations show that the shapes are checked before
    // any work; resize alone takes no device memory here either.
    EXPECT_EQ(cycles, -3);
    EXPECT_EQ(cudaemu::live_allocations(), 0u);
}
