#pragma once
// Test support for operations that run on either side: a table of
// operations, each run from the same seeded input on the CPU and on an
// emulated device, and again with the device out of memory at every
// allocation the operation makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <cuda_emulation.h>

#include "Core/math/mfield.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/system_util.h"
#include "tests/Core/math/field_test_data.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

namespace nbx::test {

using Fields = std::vector<MField>;
using OpResult = std::vector<float>;

// One operation: the shapes of its field arguments, the value range of the
// inputs (a solid field in last place takes -15 .. 5, the others -2 .. 2)
// and the call, which returns the operation's results (none for most).
struct DualSideOp {
    std::string name;
    std::vector<Int3> shapes;
    std::function<OpResult(Fields&)> call;
    bool solid_last = false;
    // Sums depend on the order of the additions (on the CPU the order the
    // threads finish in): results equal within rounding.
    bool rounded_result = false;
};

// A box as the six results of an operation: min x, y, z, then max x, y, z.
inline OpResult box_values(const IntBox& b) {
    return {float(b.min.x), float(b.min.y), float(b.min.z),
            float(b.max.x), float(b.max.y), float(b.max.z)};
}

// An operation without results.
template <class Fn>
std::function<OpResult(Fields&)> no_result(Fn fn) {
    return [fn](Fields& f) {
        fn(f);
        return OpResult{};
    };
}

class DualSideOps : public EmulatedDevices {
protected:
    struct Outcome {
        OpResult result;
        std::vector<std::vector<float>> fields;
    };

    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }

    // CPU-side fields holding the seeded random input of the operation.
    static Fields inputs(const DualSideOp& op) {
        Fields f;
        for (size_t a = 0; a < op.shapes.size(); ++a) {
            const bool solid = op.solid_last && a + 1 == op.shapes.size();
            MField m;
            m.allocate(FieldMemoryType::CPU, op.shapes[a]);
            m.cpu().copy_values(random_field(op.shapes[a], static_cast<uint32_t>(17 + a),
                                             solid ? -15.0f : -2.0f, solid ? 5.0f : 2.0f));
            f.push_back(m);
        }
        return f;
    }

    static Outcome outcome(OpResult result, Fields& f) {
        Outcome o{std::move(result), {}};
        for (MField& m : f) o.fields.push_back(cells(m));
        return o;
    }

    static void expect_same(const Outcome& got, const Outcome& want, const DualSideOp& op,
                            const std::string& what) {
        ASSERT_EQ(got.result.size(), want.result.size()) << what;
        for (size_t r = 0; r < got.result.size(); ++r) {
            if (op.rounded_result)
                EXPECT_NEAR(got.result[r], want.result[r], 1e-5f * std::fabs(want.result[r])) << what;
            else
                EXPECT_EQ(got.result[r], want.result[r]) << what;
        }
        ASSERT_EQ(got.fields.size(), want.fields.size()) << what;
        for (size_t a = 0; a < got.fields.size(); ++a)
            EXPECT_TRUE(same_bits(got.fields[a], want.fields[a])) << what << ", field " << a;
    }

    Outcome on_cpu(const DualSideOp& op) {
        set_thread_device(-1);
        Fields f = inputs(op);
        OpResult r = op.call(f);
        return outcome(std::move(r), f);
    }

    // Each operation on the device gives the CPU's result, and its fields
    // end on the device.
    void expect_device_gives_cpu_result(const std::vector<DualSideOp>& ops) {
        for (const DualSideOp& op : ops) {
            const Outcome want = on_cpu(op);
            set_thread_device(0);
            Fields f = inputs(op);
            OpResult r = op.call(f);
            EXPECT_TRUE(thread_uses_gpu(current_thread_id())) << op.name;
            for (MField& m : f) EXPECT_EQ(m.memory_type(), FieldMemoryType::CUDA) << op.name;
            expect_same(outcome(std::move(r), f), want, op, op.name);
        }
    }

    // Out of memory at the n-th device allocation, for every n the operation
    // reaches: the call returns the CPU result, the failure is logged once,
    // the thread stays on the CPU with the fields, and no device memory is
    // left behind once the fields and pools are let go.
    void expect_out_of_memory_finishes_on_cpu(const std::vector<DualSideOp>& ops) {
        for (const DualSideOp& op : ops) {
            const Outcome want = on_cpu(op);
            for (int n = 1;; ++n) {
                const std::string what = op.name + ", allocation " + std::to_string(n);
                set_thread_device(0);
                LogCapture log;
                cudaemu::fail_allocation(n);
                {
                    Fields f = inputs(op);
                    OpResult r = op.call(f);
                    const bool fell_back = !thread_uses_gpu(current_thread_id());
                    expect_same(outcome(std::move(r), f), want, op, what);
                    cudaemu::clear_faults();
                    if (!fell_back) break;  // the operation makes fewer allocations
                    for (MField& m : f) EXPECT_EQ(m.memory_type(), FieldMemoryType::CPU) << what;
                    const std::vector<std::string> errors = log.errors();
                    const auto failures = std::count_if(
                        errors.begin(), errors.end(),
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
};

}  // namespace nbx::test
