// The dual-side field operations: every one of them on the CPU and on an
// emulated device from the same input, and the fall-back to the CPU when the
// device runs out of memory at any allocation an operation makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <cuda_emulation.h>

#include "Core/math/mfield.h"
#include "Core/math/rational_spline.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/velocity_field.h"
#include "Core/util/exception.h"
#include "Core/util/field_pool.h"
#include "Core/util/system_util.h"
#include "tests/Core/math/field_test_data.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;

namespace {

using Fields = std::vector<MField>;

// One operation: the shapes of its field arguments and the call, which
// returns the operation's result (0 for those without one).
struct Op {
    std::string name;
    std::vector<Int3> shapes;
    std::function<float(Fields&)> call;
};

RationalSpline curve() {
    RationalSpline s;
    s.add_knot(-1.0f, 0.25f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    s.add_knot(0.0f, 1.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    s.add_knot(1.5f, -0.5f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    s.set_knot_bias_out(1, 0.3f);  // a rational segment between two Hermite ones
    return s;
}

std::vector<Op> operations() {
    const Int3 n{13, 7, 5};  // rows not a whole number of four-cell groups
    const Int3 u{14, 7, 5}, v{13, 8, 5}, w{13, 7, 6};
    static const RationalSpline spline = curve();
    static const RationalSpline no_knots;
    static FieldT<float> filter = [] {
        FieldT<float> f(3, 1, 1);
        f(0, 0, 0) = 0.4f;
        f(1, 0, 0) = 0.2f;
        f(2, 0, 0) = 0.1f;
        return f;
    }();
    auto none = [](auto fn) {
        return [fn](Fields& f) {
            fn(f);
            return 0.0f;
        };
    };
    return {
        {"max", {n}, [](Fields& f) { return mfield_max(f[0]); }},
        {"min", {n}, [](Fields& f) { return mfield_min(f[0]); }},
        {"add_center_to_mac", {u, v, w, n}, none([](Fields& f) {
             mfield_add_center_to_mac(f[0], f[1], f[2], f[3], 0.5f, -0.25f, 0.0f);
         })},
        {"add_max0", {n, n}, none([](Fields& f) { mfield_add_max0(f[0], f[1], -0.5f); })},
        {"axpy_p", {n, n, n}, none([](Fields& f) { mfield_axpy_p(f[0], 0.75f, f[1], f[2]); })},
        {"axpy", {n, n, n}, none([](Fields& f) { mfield_axpy(f[0], -1.25f, f[1], f[2]); })},
        {"axpy in place", {n, n}, none([](Fields& f) { mfield_axpy(f[0], 2.0f, f[1], f[0]); })},
        {"axpy_d", {n, n, n}, none([](Fields& f) { mfield_axpy_d(f[0], 0.1, f[1], f[2]); })},
        {"box_blur3D", {n, n}, none([](Fields& f) { mfield_box_blur3D(2.5, f[0], f[1]); })},
        {"box_blur3D below one", {n, n}, none([](Fields& f) {
             mfield_box_blur3D(0.7, f[0], f[1]);
         })},
        {"convolve3d", {n, n}, none([](Fields& f) { mfield_convolve3d(filter, f[0], f[1]); })},
        {"decay_exponential", {n, n, n}, none([](Fields& f) {
             mfield_decay_exponential(f[0], f[1], f[2], 0.1, spline);
         })},
        {"decay_exponential in place", {n, n}, none([](Fields& f) {
             mfield_decay_exponential(f[0], f[0], f[1], 0.6, spline);
         })},
        {"decay_linear", {n, n, n}, none([](Fields& f) {
             mfield_decay_linear(f[0], f[1], f[2], 0.3f, spline);
         })},
        {"emit_exponential", {n, n, n}, none([](Fields& f) {
             mfield_emit_exponential(f[0], f[1], f[2], 1.5, spline);
         })},
        {"emit_linear", {n, n, n}, none([](Fields& f) {
             mfield_emit_linear(f[0], f[1], f[2], 0.8f, spline);
         })},
        {"emit_linear without knots", {n, n, n}, none([](Fields& f) {
             mfield_emit_linear(f[0], f[1], f[2], 0.8f, no_knots);
         })},
        {"decay_exponential without knots", {n, n, n}, none([](Fields& f) {
             mfield_decay_exponential(f[0], f[1], f[2], 0.5, no_knots);
         })},
        {"max_a_x", {n, n}, none([](Fields& f) { mfield_max_a_x(f[0], 0.25f, f[1]); })},
        {"min_a_x", {n, n}, none([](Fields& f) { mfield_min_a_x(f[0], -0.25f, f[1]); })},
        {"max_ax_y", {n, n, n}, none([](Fields& f) { mfield_max_ax_y(f[0], -1.5f, f[1], f[2]); })},
        {"max_ax_y_d", {n, n, n}, none([](Fields& f) {
             mfield_max_ax_y_d(f[0], 0.3, f[1], f[2]);
         })},
        {"scal_d", {n, n}, none([](Fields& f) { mfield_scal_d(f[0], 0.3, f[1]); })},
        {"scal_p", {n, n}, none([](Fields& f) { mfield_scal_p(f[0], -2.0, f[1]); })},
        {"add", {n, n}, none([](Fields& f) { mfield_add(f[0], f[1], -0.375f); })},
        {"clamp", {n}, none([](Fields& f) { mfield_clamp(f[0], -0.5f, 0.25f); })},
        {"clamp_borders", {n}, none([](Fields& f) { mfield_clamp_borders(f[0]); })},
        {"infnorm", {n}, [](Fields& f) { return mfield_infnorm(f[0]); }},
        {"set_border_layers", {n}, none([](Fields& f) { mfield_set_border_layers(f[0], 0.5f); })},
        // The whole grid: the device's slab rule and the CPU's box rule
        // count the same faces.
        {"advection_margin_box", {u, v, w}, [n](Fields& f) {
             IntBox all;
             all.min = Int3{0, 0, 0};
             all.max = Int3{n.x - 1, n.y - 1, n.z - 1};
             const IntBox b = mfield_advection_margin_box(3.5f, all, f[0], f[1], f[2]);
             return float(b.min.x + 100 * b.max.x + 10000 * (b.min.y + 100 * b.max.y)) +
                    1e8f * float(b.min.z + 100 * b.max.z);
         }},
    };
}

// CPU-side fields holding the seeded random input of the operation.
Fields inputs(const Op& op) {
    Fields f;
    for (size_t a = 0; a < op.shapes.size(); ++a) {
        MField m;
        m.allocate(FieldMemoryType::CPU, op.shapes[a]);
        m.cpu().copy_values(test::random_field(op.shapes[a], static_cast<uint32_t>(17 + a)));
        f.push_back(m);
    }
    return f;
}

struct Outcome {
    float result = 0.0f;
    std::vector<std::vector<float>> fields;
};

Outcome outcome(float result, Fields& f) {
    Outcome o;
    o.result = result;
    for (MField& m : f) o.fields.push_back(test::cells(m));
    return o;
}

void expect_same(const Outcome& got, const Outcome& want, const std::string& what) {
    EXPECT_EQ(got.result, want.result) << what;
    ASSERT_EQ(got.fields.size(), want.fields.size()) << what;
    for (size_t a = 0; a < got.fields.size(); ++a)
        EXPECT_TRUE(test::same_bits(got.fields[a], want.fields[a])) << what << ", field " << a;
}

class MFieldOps : public test::EmulatedDevices {
protected:
    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }

    Outcome on_cpu(const Op& op) {
        set_thread_device(-1);
        Fields f = inputs(op);
        const float r = op.call(f);
        return outcome(r, f);
    }
};

// The GPU twin of every operation gives the CPU's cells bit for bit, and the
// fields end on the side of the thread's binding.
TEST_F(MFieldOps, EveryOperationGivesTheCpuResultOnTheDevice) {
    for (const Op& op : operations()) {
        const Outcome want = on_cpu(op);
        set_thread_device(0);
        Fields f = inputs(op);
        const float r = op.call(f);
        EXPECT_TRUE(thread_uses_gpu(current_thread_id())) << op.name;
        for (MField& m : f) EXPECT_EQ(m.memory_type(), FieldMemoryType::CUDA) << op.name;
        expect_same(outcome(r, f), want, op.name);
    }
}

// Out of memory at the n-th device allocation an operation makes, for every
// n the operation reaches: the call returns the CPU result, the failure is
// logged once, the thread stays on the CPU, and no device memory is left
// behind once the fields and pools are let go.
TEST_F(MFieldOps, OutOfMemoryAtAnyAllocationFinishesOnTheCpu) {
    for (const Op& op : operations()) {
        const Outcome want = on_cpu(op);
        for (int n = 1;; ++n) {
            const std::string what = op.name + ", allocation " + std::to_string(n);
            set_thread_device(0);
            test::LogCapture log;
            cudaemu::fail_allocation(n);
            {
                Fields f = inputs(op);
                const float r = op.call(f);
                const bool fell_back = !thread_uses_gpu(current_thread_id());
                expect_same(outcome(r, f), want, what);
                cudaemu::clear_faults();
                if (!fell_back) break;  // the operation makes fewer allocations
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

// Errors other than out of memory leave the operation and keep the binding:
// on the way to the device, and from a kernel that broke the device.
TEST_F(MFieldOps, OtherErrorsPropagateAndKeepTheBinding) {
    const Op* max_op = nullptr;
    const Op* axpy_op = nullptr;
    const std::vector<Op> ops = operations();
    for (const Op& op : ops) {
        if (op.name == "max") max_op = &op;
        if (op.name == "axpy") axpy_op = &op;
    }
    struct Case {
        const Op* op;
        const char* call;
    };
    for (const Case& c : {Case{axpy_op, "cudaMemcpy3D"}, Case{max_op, "cudaLaunchKernel"}}) {
        cudaemu::reset();
        cudaemu::configure(machine());
        set_thread_device(0);
        Fields f = inputs(*c.op);
        cudaemu::fail_call(c.call, cudaErrorIllegalAddress);
        try {
            c.op->call(f);
            ADD_FAILURE() << c.call << ": no exception";
        } catch (const CUDAException& e) {
            EXPECT_EQ(e.error_code(), cudaErrorIllegalAddress) << c.call;
        }
        EXPECT_EQ(thread_device(current_thread_id()), 0) << c.call;
        f.clear();
        clear_field_pool_registries();
    }
}

// Double factors reach both sides as the nearest float.
TEST_F(MFieldOps, DoubleFactorsBecomeTheNearestFloat) {
    for (int device : {-1, 0}) {
        set_thread_device(device);
        MField out, v, x;
        for (MField* m : {&out, &v, &x}) m->allocate(FieldMemoryType::CPU, {4, 1, 1});
        v.cpu().fill(1.0f);
        x.cpu().fill(0.0f);
        RationalSpline flat;
        flat.add_knot(0.0f, 5.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
        mfield_decay_exponential(out, v, x, 0.1, flat);
        EXPECT_EQ(test::cells(out), std::vector<float>(4, 1.0f - 0.1f * 1.0f)) << device;
    }
}

}  // namespace
