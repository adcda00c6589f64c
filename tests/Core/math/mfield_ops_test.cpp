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
#include "Core/simulation/modules/velocity_field.h"
#include "Core/util/common/exception.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/system_util.h"
#include "tests/Core/math/field_test_data.h"
#include "tests/support/dual_side_ops.h"

using namespace nbx;

namespace {

using test::DualSideOp;
using test::Fields;
using test::no_result;
using test::OpResult;

RationalSpline curve() {
    RationalSpline s;
    s.add_knot(-1.0f, 0.25f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    s.add_knot(0.0f, 1.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    s.add_knot(1.5f, -0.5f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    s.set_knot_bias_out(1, 0.3f);  // a rational segment between two Hermite ones
    return s;
}

std::vector<DualSideOp> operations() {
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
    return {
        {"max", {n}, [](Fields& f) { return OpResult{mfield_max(f[0])}; }},
        {"min", {n}, [](Fields& f) { return OpResult{mfield_min(f[0])}; }},
        {"add_center_to_mac", {u, v, w, n}, no_result([](Fields& f) {
             mfield_add_center_to_mac(f[0], f[1], f[2], f[3], 0.5f, -0.25f, 0.0f);
         })},
        {"add_max0", {n, n}, no_result([](Fields& f) { mfield_add_max0(f[0], f[1], -0.5f); })},
        {"axpy_p", {n, n, n}, no_result([](Fields& f) { mfield_axpy_p(f[0], 0.75f, f[1], f[2]); })},
        {"axpy", {n, n, n}, no_result([](Fields& f) { mfield_axpy(f[0], -1.25f, f[1], f[2]); })},
        {"axpy in place", {n, n}, no_result([](Fields& f) { mfield_axpy(f[0], 2.0f, f[1], f[0]); })},
        {"axpy_d", {n, n, n}, no_result([](Fields& f) { mfield_axpy_d(f[0], 0.1, f[1], f[2]); })},
        {"box_blur3D", {n, n}, no_result([](Fields& f) { mfield_box_blur3D(2.5, f[0], f[1]); })},
        {"box_blur3D below one", {n, n}, no_result([](Fields& f) {
             mfield_box_blur3D(0.7, f[0], f[1]);
         })},
        {"convolve3d", {n, n}, no_result([](Fields& f) { mfield_convolve3d(filter, f[0], f[1]); })},
        {"decay_exponential", {n, n, n}, no_result([](Fields& f) {
             mfield_decay_exponential(f[0], f[1], f[2], 0.1, spline);
         })},
        {"decay_exponential in place", {n, n}, no_result([](Fields& f) {
             mfield_decay_exponential(f[0], f[0], f[1], 0.6, spline);
         })},
        {"decay_linear", {n, n, n}, no_result([](Fields& f) {
             mfield_decay_linear(f[0], f[1], f[2], 0.3f, spline);
         })},
        {"emit_exponential", {n, n, n}, no_result([](Fields& f) {
             mfield_emit_exponential(f[0], f[1], f[2], 1.5, spline);
         })},
        {"emit_linear", {n, n, n}, no_result([](Fields& f) {
             mfield_emit_linear(f[0], f[1], f[2], 0.8f, spline);
         })},
        {"emit_linear without knots", {n, n, n}, no_result([](Fields& f) {
             mfield_emit_linear(f[0], f[1], f[2], 0.8f, no_knots);
         })},
        {"decay_exponential without knots", {n, n, n}, no_result([](Fields& f) {
             mfield_decay_exponential(f[0], f[1], f[2], 0.5, no_knots);
         })},
        {"max_a_x", {n, n}, no_result([](Fields& f) { mfield_max_a_x(f[0], 0.25f, f[1]); })},
        {"min_a_x", {n, n}, no_result([](Fields& f) { mfield_min_a_x(f[0], -0.25f, f[1]); })},
        {"max_ax_y", {n, n, n}, no_result([](Fields& f) { mfield_max_ax_y(f[0], -1.5f, f[1], f[2]); })},
        {"max_ax_y_d", {n, n, n}, no_result([](Fields& f) {
             mfield_max_ax_y_d(f[0], 0.3, f[1], f[2]);
         })},
        {"scal_d", {n, n}, no_result([](Fields& f) { mfield_scal_d(f[0], 0.3, f[1]); })},
        {"scal_p", {n, n}, no_result([](Fields& f) { mfield_scal_p(f[0], -2.0, f[1]); })},
        {"add", {n, n}, no_result([](Fields& f) { mfield_add(f[0], f[1], -0.375f); })},
        {"clamp", {n}, no_result([](Fields& f) { mfield_clamp(f[0], -0.5f, 0.25f); })},
        {"clamp_borders", {n}, no_result([](Fields& f) { mfield_clamp_borders(f[0]); })},
        // Two cells on an axis: both border layers are each other's source.
        {"clamp_borders 2x4x4", {Int3{2, 4, 4}}, no_result([](Fields& f) { mfield_clamp_borders(f[0]); })},
        {"clamp_borders 4x2x4", {Int3{4, 2, 4}}, no_result([](Fields& f) { mfield_clamp_borders(f[0]); })},
        {"clamp_borders 4x4x2", {Int3{4, 4, 2}}, no_result([](Fields& f) { mfield_clamp_borders(f[0]); })},
        {"infnorm", {n}, [](Fields& f) { return OpResult{mfield_infnorm(f[0])}; }},
        {"largest_magnitude", {n}, [](Fields& f) { return OpResult{mfield_largest_magnitude(f[0])}; }},
        {"set_border_layers", {n}, no_result([](Fields& f) { mfield_set_border_layers(f[0], 0.5f); })},
        // The whole grid: the device's slab rule and the CPU's box rule
        // count the same faces.
        {"advection_margin_box", {u, v, w}, [n](Fields& f) {
             IntBox all;
             all.min = Int3{0, 0, 0};
             all.max = Int3{n.x - 1, n.y - 1, n.z - 1};
             return test::box_values(mfield_advection_margin_box(3.5f, all, f[0], f[1], f[2]));
         }},
    };
}

class MFieldOps : public test::DualSideOps {};

// The GPU twin of every operation gives the CPU's cells bit for bit, and the
// fields end on the side of the thread's binding.
TEST_F(MFieldOps, EveryOperationGivesTheCpuResultOnTheDevice) {
    expect_device_gives_cpu_result(operations());
}

// Out of memory at the n-th device allocation an operation makes, for every
// n the operation reaches: the call returns the CPU result, the failure is
// logged once, the thread stays on the CPU, and no device memory is left
// behind once the fields and pools are let go.
TEST_F(MFieldOps, OutOfMemoryAtAnyAllocationFinishesOnTheCpu) {
    expect_out_of_memory_finishes_on_cpu(operations());
}

// Errors other than out of memory leave the operation and keep the binding:
// on the way to the device, and from a kernel that broke the device.
TEST_F(MFieldOps, OtherErrorsPropagateAndKeepTheBinding) {
    const DualSideOp* max_op = nullptr;
    const DualSideOp* axpy_op = nullptr;
    const std::vector<DualSideOp> ops = operations();
    for (const DualSideOp& op : ops) {
        if (op.name == "max") max_op = &op;
        if (op.name == "axpy") axpy_op = &op;
    }
    struct Case {
        const DualSideOp* op;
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
