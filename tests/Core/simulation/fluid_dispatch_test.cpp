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
#include "Core/simulation/pipeline_field_operations.h"
#include "Core/util/field_pool.h"
#include "Core/util/system_util.h"
#include "tests/Core/math/field_test_data.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;

namespace {

using Fields = std::vector<MField>;
using Result = std::vector<float>;

std::vector<float> box_values(const IntBox& b) {
    return {float(b.min.x), float(b.min.y), float(b.min.z),
            float(b.max.x), float(b.max.y), float(b.max.z)};
}

// One operation: the shapes of its field arguments, the value range of the
// inputs (a solid field in last place takes -15 .. 5) and the call.
struct Op {
    std::string name;
    std::vector<Int3> shapes;
    std::function<Result(Fields&)> call;
    bool solid_last = false;
    // Sums depend on the order of the additions (on the CPU the order the
    // threads finish in): results equal within rounding.
    bool rounded_result = false;
};

const IntBox kContainer{{0, 0, 0}, {20, 20, 20}};

DomainBoundary boundary_of(const IntBox& domain, const int open[6], Vec3d wind, double speed) {
    return DomainBoundary::from_settings(domain, kContainer, open, wind, speed);
}

std::vector<Op> operations() {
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
    auto none = [](auto fn) {
        return [fn](Fields& f) {
            fn(f);
            return Result{};
        };
    };
    std::vector<Op> ops;
    for (int b = 0; b < 4; ++b) {
        const DomainBoundary& d = boundaries[b];
        const std::string tag = " " + std::to_string(b);
        ops.push_back({"apply_domain_boundary_u" + tag, {u},
                       none([&d](Fields& f) { apply_domain_boundary_u(f[0], d); })});
        ops.push_back({"apply_domain_boundary_v" + tag, {v},
                       none([&d](Fields& f) { apply_domain_boundary_v(f[0], d); })});
        ops.push_back({"apply_domain_boundary_w" + tag, {w},
                       none([&d](Fields& f) { apply_domain_boundary_w(f[0], d); })});
    }
    ops.push_back({"set_scalar_border", {n}, none([](Fields& f) { set_scalar_border(f[0], 0.5f); })});
    ops.push_back({"occupied_bbox", {n},
                   [](Fields& f) { return box_values(mfield_occupied_bbox(f[0], 1.5)); }});
    ops.push_back({"set_channel_inside_solid", {n, n},
                   none([](Fields& f) { mfield_set_channel_inside_solid(f[0], f[1], false); }),
                   true});
    ops.push_back({"set_channel_inside_solid extrapolating", {n, n},
                   none([](Fields& f) { mfield_set_channel_inside_solid(f[0], f[1], true); }),
                   true});
    ops.push_back({"add_scaled_force_to_mac", {u, v, w, n}, none([](Fields& f) {
                       mfield_add_scaled_force_to_mac(f[0], f[1], f[2], f[3],
                                                      Vec3f{0.0f, 2.5f, -1.0f});
                   })});
    ops.push_back({"content_box", {n},
                   [](Fields& f) { return box_values(mfield_content_box(f[0], 1.25f)); }});
    ops.push_back({"scal_into", {n, n}, none([](Fields& f) { mfield_scal_into(f[0], -0.3f, f[1]); })});
    ops.push_back({"sum", {n}, [](Fields& f) { return Result{mfield_sum(f[0])}; }, false, true});
    return ops;
}

Fields inputs(const Op& op) {
    Fields f;
    for (size_t a = 0; a < op.shapes.size(); ++a) {
        const bool solid = op.solid_last && a + 1 == op.shapes.size();
        MField m;
        m.allocate(FieldMemoryType::CPU, op.shapes[a]);
        m.cpu().copy_values(test::random_field(op.shapes[a], static_cast<uint32_t>(17 + a),
                                               solid ? -15.0f : -2.0f, solid ? 5.0f : 2.0f));
        f.push_back(m);
    }
    return f;
}

struct Outcome {
    Result result;
    std::vector<std::vector<float>> fields;
};

Outcome outcome(Result result, Fields& f) {
    Outcome o{std::move(result), {}};
    for (MField& m : f) o.fields.push_back(test::cells(m));
    return o;
}

void expect_same(const Outcome& got, const Outcome& want, const Op& op, const std::string& what) {
    ASSERT_EQ(got.result.size(), want.result.size()) << what;
    for (size_t r = 0; r < got.result.size(); ++r) {
        if (op.rounded_result)
            EXPECT_NEAR(got.result[r], want.result[r], 1e-5f * std::fabs(want.result[r])) << what;
        else
            EXPECT_EQ(got.result[r], want.result[r]) << what;
    }
    ASSERT_EQ(got.fields.size(), want.fields.size()) << what;
    for (size_t a = 0; a < got.fields.size(); ++a)
        EXPECT_TRUE(test::same_bits(got.fields[a], want.fields[a])) << what << ", field " << a;
}

class FluidDispatch : public test::EmulatedDevices {
protected:
    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }

    Outcome on_cpu(const Op& op) {
        set_thread_device(-1);
        Fields f = inputs(op);
        Result r = op.call(f);
        return outcome(std::move(r), f);
    }
};

}  // namespace

// The device gives the CPU's cells bit for bit (a sum within rounding), and
// the fields end on the device.
TEST_F(FluidDispatch, EveryOperationGivesTheCpuResultOnTheDevice) {
    for (const Op& op : operations()) {
        const Outcome want = on_cpu(op);
        set_thread_device(0);
        Fields f = inputs(op);
        Result r = op.call(f);
        EXPECT_TRUE(thread_uses_gpu(current_thread_id())) << op.name;
        for (MField& m : f) EXPECT_EQ(m.memory_type(), FieldMemoryType::CUDA) << op.name;
        expect_same(outcome(std::move(r), f), want, op, op.name);
    }
}

// Out of memory at the n-th device allocation, for every n the operation
// reaches: the call returns the CPU result, the failure is logged once and
// the thread stays on the CPU.
TEST_F(FluidDispatch, OutOfMemoryAtAnyAllocationFinishesOnTheCpu) {
    for (const Op& op : operations()) {
        const Outcome want = on_cpu(op);
        for (int n = 1;; ++n) {
            const std::string what = op.name + ", allocation " + std::to_string(n);
            set_thread_device(0);
            test::LogCapture log;
            cudaemu::fail_allocation(n);
            {
                Fields f = inputs(op);
                Result r = op.call(f);
                const bool fell_back = !thread_uses_gpu(current_thread_id());
                cudaemu::clear_faults();
                if (!fell_back) break;
                expect_same(outcome(std::move(r), f), want, op, what);
                for (MField& m : f) EXPECT_EQ(m.memory_type(), FieldMemoryType::CPU) << what;
                const auto failures = std::count_if(
                    log.errors().begin(), log.errors().end(),
                    [](const std::string& l) { return l.rfind("CUDAException in ", 0) == 0; });
                EXPECT_EQ(failures, 1) << what;
                EXPECT_NE(log.errors()[0].find("out of memory"), std::string::npos) << what;
            }
            clear_field_pool_registries();
            EXPECT_EQ(cudaemu::live_allocations(), 0u) << what;
            ASSERT_LT(n, 20) << op.name;
        }
    }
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
    for (const Op& op : operations()) {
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
