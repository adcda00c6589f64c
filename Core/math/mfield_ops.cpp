// The dual-side field operations declared in mfield.h: each is one call of
// run_gpu_or_cpu with the GPU launcher and its CPU twin.
#include "Core/math/cuda_field.h"
#include "Core/math/cuda_field_kernels.h"
#include "Core/math/field.h"
#include "Core/math/mfield.h"
#include "Core/math/rational_spline.h"
#include "Core/util/compute_device.h"
#include "Core/util/common/exception.h"

namespace nbx {

// Runs whole-field arithmetic on the side the calling thread is bound to, bringing the operands
// together there first. In the two-sided operations the moves happen inside the branch that needs
// them: the GPU branch fetches fields through device_field, the CPU branch through cpu(). When a
// GPU step runs out of memory after some operands have moved, the CPU branch therefore brings
// those back itself before computing. Outputs move like inputs, old contents included, and must
// already hold storage, since no operation here allocates one. The value-range query is the
// exception: it leaves its field where it is.
CUDAField& device_field(MField& field) {
    CUDAField* f = field.gpu();
    if (!f) throw Exception("Empty CUDA field", __FILE__, __LINE__, "Exception");
    return *f;
}

namespace {

// Short name that lets several operands be bound in one declaration. Declarators are evaluated
// left to right, so fields move in the order written, and all of them have moved before the
// launcher is called.
CUDAField& dev(MField& field) { return device_field(field); }

}  // namespace

// Even this read moves the field, so the parameter cannot be const. After a GPU run, a reference
// the caller took earlier from cpu() may name storage that has gone back to the pool.
float mfield_max(MField& field) {
    return run_gpu_or_cpu([&] { return cuda_reduce_max(dev(field)); },
                          [&] { return field.cpu().max(); });
}

float mfield_min(MField& field) {
    return run_gpu_or_cpu([&] { return cuda_reduce_min(dev(field)); },
                          [&] { return field.cpu().min(); });
}

// Does not use run_gpu_or_cpu: the scan runs on the CPU whatever the thread's binding, and a CUDA
// error while copying reaches the caller.
void mfield_value_range(const MField& field, float& minimum, float& maximum) {
    minimum = 0.0f;
    maximum = 0.0f;
    if (!field.valid()) return;
    // This handle shares the field's data and side, so a field already on the CPU is read in place
    // without copying cells.
    MField cpu_values = field;
    if (field.memory_type() != FieldMemoryType::CPU) {
        // Fresh parts must replace the shared ones before the copy. Otherwise the cpu() call below
        // would move the original off the GPU for every holder. The new handle starts on the CPU
        // side, so copy_from downloads straight into it.
        cpu_values = MField();
        cpu_values.copy_from(field);
    }
    const FieldT<float>& values = cpu_values.cpu();
    minimum = values.min();
    maximum = values.max();
}

void mfield_add_center_to_mac(MField& u, MField& v, MField& w, MField& c, const float& su,
                              const float& sv, const float& sw) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &gu = dev(u), &gv = dev(v), &gw = dev(w), &gc = dev(c);
            cuda_add_center_to_mac(gu, gv, gw, gc, su, sv, sw);
        },
        [&] {
            FieldT<float>&cu = u.cpu(), &cv = v.cpu(), &cw = w.cpu(), &cc = c.cpu();
            cu.add_center_to_mac(cv, cw, cc, su, sv, sw);
        });
}

void mfield_add_max0(MField& dst, MField& src, const float& a) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &d = dev(dst), &s = dev(src);
            cuda_add_max0(d, s, a);
        },
        [&] {
            FieldT<float>&d = dst.cpu(), &s = src.cpu();
            d.add_max0(s, a);
        });
}

void mfield_axpy(MField& out, const float& a, MField& x, MField& y) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &o = dev(out), &gx = dev(x), &gy = dev(y);
            cuda_axpy(o, a, gx, gy);
        },
        [&] {
            FieldT<float>&o = out.cpu(), &cx = x.cpu(), &cy = y.cpu();
            o.axpy(a, cx, cy);
        });
}

void mfield_axpy_p(MField& out, const float& a, MField& x, MField& y) { mfield_axpy(out, a, x, y); }

// Narrowing here gives both sides the same factor: 0.1 becomes about 0.1000000015 before either
// multiplies.
void mfield_axpy_d(MField& out, const double& a, MField& x, MField& y) {
    mfield_axpy(out, static_cast<float>(a), x, y);
}

// The radius stays double on both paths; the argument types select the CUDAField or FieldT
// overload of box_blur3D.
void mfield_box_blur3D(const double& radius, MField& field, MField& scratch) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &a = dev(field), &b = dev(scratch);
            box_blur3D(radius, a, b);
        },
        [&] {
            FieldT<float>&a = field.cpu(), &b = scratch.cpu();
            box_blur3D(radius, a, b);
        });
}

void mfield_convolve3d(const FieldT<float>& filter, MField& field, MField& scratch) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &a = dev(field), &b = dev(scratch);
            // The filter itself stays in host memory, so the CPU branch can still read it if this
            // upload or the convolution runs out of device memory.
            CUDAField taps;  // outside the pools, freed on every way out
            taps.upload(filter);
            cuda_convolve3D(taps, a, b);
        },
        [&] {
            FieldT<float>&a = field.cpu(), &b = scratch.cpu();
            convole3d(filter, a, b);
        });
}

namespace {

using CurveOnGpu = void (CUDAField::*)(CUDAField&, CUDAField&, float, const RationalSpline&);
using CurveOnCpu = void (*)(FieldT<float>&, const FieldT<float>&, const FieldT<float>&, float,
                            const RationalSpline&);

// Shared body of the four curve operations, which differ only in the function pair passed in. The
// GPU version is a member called on the output, the CPU version a free function taking the output
// first. When out is v, the second fetch finds the data already moved and both references name one
// field.
void curve_operation(CurveOnGpu on_gpu, CurveOnCpu on_cpu, MField& out, MField& v, MField& x,
                     float k, const RationalSpline& spline) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &o = dev(out), &gv = dev(v), &gx = dev(x);
            (o.*on_gpu)(gv, gx, k, spline);
        },
        [&] {
            FieldT<float>&o = out.cpu(), &cv = v.cpu(), &cx = x.cpu();
            on_cpu(o, cv, cx, k, spline);
        });
}

}  // namespace

void mfield_decay_exponential(MField& out, MField& v, MField& x, const double& k,
                              const RationalSpline& spline) {
    curve_operation(&CUDAField::decay_exponential, decay_exponential, out, v, x,
                    static_cast<float>(k), spline);
}

void mfield_decay_linear(MField& out, MField& v, MField& x, const float& k,
                         const RationalSpline& spline) {
    curve_operation(&CUDAField::decay_linear, decay_linear, out, v, x, k, spline);
}

void mfield_emit_exponential(MField& out, MField& v, MField& x, const double& k,
                             const RationalSpline& spline) {
    curve_operation(&CUDAField::emit_exponential, emit_exponential, out, v, x,
                    static_cast<float>(k), spline);
}

void mfield_emit_linear(MField& out, MField& v, MField& x, const float& k,
                        const RationalSpline& spline) {
    curve_operation(&CUDAField::emit_linear, emit_linear, out, v, x, k, spline);
}

void mfield_max_a_x(MField& dst, const float& a, MField& x) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &d = dev(dst), &gx = dev(x);
            cuda_max_a_x(d, a, gx);
        },
        [&] {
            FieldT<float>&d = dst.cpu(), &cx = x.cpu();
            d.max_a_x(a, cx);
        });
}

void mfield_min_a_x(MField& dst, const float& a, MField& x) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &d = dev(dst), &gx = dev(x);
            cuda_min_a_x(d, a, gx);
        },
        [&] {
            FieldT<float>&d = dst.cpu(), &cx = x.cpu();
            d.min_a_x(a, cx);
        });
}

// With a = 2, x = 3 and y = 5 a cell becomes max(6, 5) = 6.
void mfield_max_ax_y(MField& out, const float& a, MField& x, MField& y) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &o = dev(out), &gx = dev(x), &gy = dev(y);
            cuda_max_ax_y(o, a, gx, gy);
        },
        [&] {
            FieldT<float>&o = out.cpu(), &cx = x.cpu(), &cy = y.cpu();
            o.max_ax_y(a, cx, cy);
        });
}

void mfield_max_ax_y_d(MField& out, const double& a, MField& x, MField& y) {
    mfield_max_ax_y(out, static_cast<float>(a), x, y);
}

void mfield_scal_d(MField& out, const double& a, MField& src) {
    // Converted once outside the branches, so a call that falls back to the CPU scales by the
    // identical float.
    const float af = static_cast<float>(a);
    run_gpu_or_cpu(
        [&] {
            CUDAField &o = dev(out), &s = dev(src);
            cuda_scal(o, af, s);
        },
        [&] {
            FieldT<float>&o = out.cpu(), &s = src.cpu();
            o.scal(af, s);
        });
}

void mfield_scal_p(MField& out, const double& a, MField& src) { mfield_scal_d(out, a, src); }

void mfield_add(MField& dst, MField& src, const float& a) {
    run_gpu_or_cpu(
        [&] {
            CUDAField &d = dev(dst), &s = dev(src);
            cuda_add(d, s, a);
        },
        [&] {
            FieldT<float>&d = dst.cpu(), &s = src.cpu();
            d.add_scalar(s, a);
        });
}

// The upper limit is applied first, so lo wins if the limits cross: lo = 2, hi = 1 and v = 5 give
// min(1, 5) = 1, then max(2, 1) = 2.
void mfield_clamp(MField& field, const float& lo, const float& hi) {
    run_gpu_or_cpu([&] { cuda_clamp(dev(field), lo, hi); }, [&] { field.cpu().clamp(lo, hi); });
}

void mfield_clamp_borders(MField& field) {
    run_gpu_or_cpu([&] { cuda_clamp_borders(dev(field)); }, [&] { field.cpu().copy_border(1); });
}

float mfield_infnorm(MField& field) {
    return run_gpu_or_cpu([&] { return cuda_reduce_infnorm(dev(field)); },
                          [&] { return field.cpu().infnorm(); });
}

float mfield_largest_magnitude(MField& field) {
    return run_gpu_or_cpu([&] { return cuda_reduce_largest_magnitude(dev(field)); },
                          [&] { return field.cpu().largest_magnitude(); });
}

void mfield_set_border_layers(MField& field, const float& value) {
    run_gpu_or_cpu([&] { cuda_set_border_layers(dev(field), value, 0); },
                   [&] { field.cpu().set_border(value, 0); });
}

}  // namespace nbx
