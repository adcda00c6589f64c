// The dual-side operations of the fluid solver and the pipeline: each on the
// CPU and on an emulated device from the same input, and the fall-back to
// the CPU when the device runs out of memory at any allocation an operation
// makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <cuda_emulation.h>

#include "Core/math/mfield.h"
#include "Core/simulation/domain_boundary.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/simulation/pipeline/pipeline_field_operations.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/system_util.h"
#include "tests/Core/math/field_test_data.h"
#include "tests/support/dual_side_ops.h"

using namespace nbx;

namespace {

using test::box_values;
using test::DualSideOp;
using test::Fields;
using test::no_result;
using Result = test::OpResult;

const IntBox kContainer{{0, 0, 0}, {20, 20, 20}};

DomainBoundary boundary_of(const IntBox& domain, const int open[6], Vec3d wind, double speed) {
    return DomainBoundary::from_settings(domain, kContainer, open, wind, speed);
}

std::vector<DualSideOp> operations() {
    const Int3 n{13, 7, 5};
    const Int3 u{14, 7, 5}, v{13, 8, 5}, w{13, 7, 6};
    static const int open[6] = {1, 1, 1, 1, 1, 1};
    static const int closed[6] = {0, 0, 0, 0, 0, 0};
    static const int x_closed[6] = {0, 0, 1, 1, 1, 1};
    // Walls, open faces, the wind along y, and a domain strictly inside the
    // container whose closed faces are therefore open.
    static const DomainBoundary boundaries[] = {
        boundary_of(kContainer, closed, {1, 0, 0}, 0.0),
        boundary_of(kContainer, open, {1, 0, 0}, 0.0),
        boundary_of(kContainer, x_closed, {0, 1, 0}, 2.0),
        boundary_of(IntBox{{2, 2, 2}, {10, 10, 10}}, closed, {1, 0, 0}, 0.0),
    };
    std::vector<DualSideOp> ops;
    for (int b = 0; b < 4; ++b) {
        const DomainBoundary& d = boundaries[b];
        const std::string tag = " " + std::to_string(b);
        ops.push_back({"apply_domain_boundary_u" + tag, {u},
                       no_result([&d](Fields& f) { apply_domain_boundary_u(f[0], d); })});
        ops.push_back({"apply_domain_boundary_v" + tag, {v},
                       no_result([&d](Fields& f) { apply_domain_boundary_v(f[0], d); })});
        ops.push_back({"apply_domain_boundary_w" + tag, {w},
                       no_result([&d](Fields& f) { apply_domain_boundary_w(f[0], d); })});
    }
    ops.push_back({"set_scalar_border", {n}, no_result([](Fields& f) { set_scalar_border(f[0], 0.5f); })});
    ops.push_back({"occupied_bbox", {n},
                   [](Fields& f) { return box_values(mfield_occupied_bbox(f[0], 1.5)); }});
    ops.push_back({"set_channel_inside_solid", {n, n},
                   no_result([](Fields& f) { mfield_set_channel_inside_solid(f[0], f[1], false); }),
                   true});
    ops.push_back({"set_channel_inside_solid extrapolating", {n, n},
                   no_result([](Fields& f) { mfield_set_channel_inside_solid(f[0], f[1], true); }),
                   true});
    ops.push_back({"add_scaled_force_to_mac", {u, v, w, n}, no_result([](Fields& f) {
                       mfield_add_scaled_force_to_mac(f[0], f[1], f[2], f[3],
                                                      Vec3f{0.0f, 2.5f, -1.0f});
                   })});
    ops.push_back({"content_box", {n},
                   [](Fields& f) { return box_values(mfield_content_box(f[0], 1.25f)); }});
    ops.push_back({"scal_into", {n, n}, no_result([](Fields& f) { mfield_scal_into(f[0], -0.3f, f[1]); })});
    ops.push_back({"sum", {n}, [](Fields& f) { return Result{mfield_sum(f[0])}; }, false, true});
    return ops;
}

class FluidDispatch : public test::DualSideOps {};

}  // namespace

// The device gives the CPU's cells bit for bit (a sum within rounding), and
// the fields end on the device.
TEST_F(FluidDispatch, EveryOperationGivesTheCpuResultOnTheDevice) {
    expect_device_gives_cpu_result(operations());
}

// Out of memory at the n-th device allocation, for every n the operation
// reaches: the call returns the CPU result, the failure is logged once and
// the thread stays on the CPU.
TEST_F(FluidDispatch, OutOfMemoryAtAnyAllocationFinishesOnTheCpu) {
    expect_out_of_memory_finishes_on_cpu(operations());
}

// No cell above the threshold: an empty box on either side, each with its
// own bounds.
TEST_F(FluidDispatch, ContentBoxOfAnAllZeroFieldIsEmpty) {
    for (int device : {-1, 0}) {
        set_thread_device(device);
        MField f;
        f.allocate(FieldMemoryType::CPU, {9, 8, 7});
        f.cpu().fill(0.0f);
        EXPECT_TRUE(mfield_content_box(f, 0.0f).empty()) << device;
        EXPECT_TRUE(mfield_occupied_bbox(f, 0.0).empty()) << device;
    }
}

// A field argument without storage is named by the side that ran, before
// anything is computed.
TEST_F(FluidDispatch, AnArgumentWithoutStorageRaisesTheSidesMessage) {
    for (const DualSideOp& op : operations()) {
        for (int device : {-1, 0}) {
            set_thread_device(device);
            Fields f = inputs(op);
            f[0] = MField();
            const std::string want = device < 0 ? "Empty CPU field" : "Empty CUDA field";
            try {
                op.call(f);
                ADD_FAILURE() << op.name << ": no exception";
            } catch (const Exception& e) {
                EXPECT_NE(std::string(e.what()).find(want), std::string::npos)
                    << op.name << ": " << e.what();
            }
        }
    }
}
