// Field kernel unit: the kernels of the field math, border-layer and
// reduction launchers, and those launchers (declared in
// cuda_field_kernels.h). Kernels compute nothing of their own: each calls the
// shared formula of its CPU twin.
#include "Core/math/cuda_field_kernels.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/math/cuda_field.h"
#include "Core/math/grid/cuda_field_texture.h"
#include "Core/math/grid/cuda_launch_config.h"
#include "Core/math/grid/cuda_thread_cells.h"
#include "Core/math/grid/field_formulas.h"
#include "Core/util/kernel_containers.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

// =====================================================================================
// Device code
// =====================================================================================

namespace {

// body(i, j, k) for the calling thread's four consecutive cells of a row, cut
// at nx (element-wise launches with four elements per thread along x).
template <class Body>
__device__ inline void for_thread_cells4(const CUDAFieldPtr& f, Body body) {
    const int i0 = 4 * static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int j = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    const int k = static_cast<int>(blockIdx.z * blockDim.z + threadIdx.z);
    if (i0 >= f.nx || j >= f.ny || k >= f.nz) return;
    const int i1 = i0 + 4 < f.nx ? i0 + 4 : f.nx;
    for (int i = i0; i < i1; ++i) body(i, j, k);
}

}  // namespace

// ---- element-wise --------------------------------------------------------------------

__global__ void add_d(CUDAFieldPtr dst, CUDAFieldPtr src, float s) {
    for_thread_cells4(
        dst, [&](int i, int j, int k) { dst(i, j, k) = formula::add_scalar(src(i, j, k), s); });
}

__global__ void add_max0_d(CUDAFieldPtr dst, CUDAFieldPtr src, float s) {
    for_thread_cells4(
        dst, [&](int i, int j, int k) { dst(i, j, k) = formula::add_max0(src(i, j, k), s); });
}

__global__ void axpy_d(CUDAFieldPtr out, float a, CUDAFieldPtr x, CUDAFieldPtr y) {
    for_thread_cells4(
        out, [&](int i, int j, int k) { out(i, j, k) = formula::axpy(a, x(i, j, k), y(i, j, k)); });
}

__global__ void clamp_d(CUDAFieldPtr field, float lo, float hi) {
    for_thread_cells4(field, [&](int i, int j, int k) {
        field(i, j, k) = formula::clamp(field(i, j, k), lo, hi);
    });
}

__global__ void max_a_x_d(CUDAFieldPtr dst, float a, CUDAFieldPtr x) {
    for_thread_cells4(dst,
                      [&](int i, int j, int k) { dst(i, j, k) = formula::max_a_x(a, x(i, j, k)); });
}

__global__ void max_ax_y_d(CUDAFieldPtr dst, float a, CUDAFieldPtr x, CUDAFieldPtr y) {
    for_thread_cells4(dst, [&](int i, int j, int k) {
        dst(i, j, k) = formula::max_ax_y(a, x(i, j, k), y(i, j, k));
    });
}

__global__ void min_a_x_d(CUDAFieldPtr dst, float a, CUDAFieldPtr x) {
    for_thread_cells4(dst,
                      [&](int i, int j, int k) { dst(i, j, k) = formula::min_a_x(a, x(i, j, k)); });
}

__global__ void scal_d(CUDAFieldPtr dst, float a, CUDAFieldPtr x) {
    for_thread_cells4(dst,
                      [&](int i, int j, int k) { dst(i, j, k) = formula::scal(a, x(i, j, k)); });
}

__global__ void set_d(CUDAFieldPtr field, float4 value) {
    for_thread_cells4(field, [&](int i, int j, int k) { field(i, j, k) = value.x; });
}

__global__ void add_center_to_mac_d(CUDAFieldPtr u, CUDAFieldPtr v, CUDAFieldPtr w, CUDAFieldPtr c,
                                    float su, float sv, float sw) {
    int i, j, k;
    if (!thread_cell(c, i, j, k)) return;
    if (i < 1 || i > c.nx - 2 || j < 1 || j > c.ny - 2 || k < 1 || k > c.nz - 2) return;
    formula::add_center_to_faces(u, v, w, c, su, sv, sw, i, j, k);
}

// ---- separable filters ---------------------------------------------------------------

namespace {

// The taps of a convolution, read through a texture over the filter's memory.
struct TextureTaps {
    cudaTextureObject_t taps;
    __device__ float operator()(int m) const { return tex1Dfetch<float>(taps, m); }
};

// The line of `src` along Axis through cell (i, j, k), and the cell's place
// on it.
template <int Axis>
__device__ inline const float* line_through(const CUDAFieldPtr& src, int stride, int i, int j,
                                            int k, int& p) {
    p = Axis == 0 ? i : Axis == 1 ? j : k;
    return &src(i, j, k) - static_cast<int64_t>(p) * stride;
}

}  // namespace

// Pass Axis of a convolution; the taps come through the texture `taps`.
template <int Axis>
__global__ void cuda_convolve3D_d(CUDAFieldPtr dst, CUDAFieldPtr src, int r, int stride,
                                  cudaTextureObject_t taps) {
    int i, j, k, p;
    if (!thread_cell(dst, i, j, k)) return;
    const float* line = line_through<Axis>(src, stride, i, j, k, p);
    dst(i, j, k) = formula::separable_sum(line, stride, p, src.extent(Axis), r, TextureTaps{taps});
}

template <int Axis>
__global__ void cuda_box_blur_d(CUDAFieldPtr dst, CUDAFieldPtr src, float3 weights, int n,
                                int stride) {
    int i, j, k, p;
    if (!thread_cell(dst, i, j, k)) return;
    const float* line = line_through<Axis>(src, stride, i, j, k, p);
    const formula::BoxBlurTaps taps{weights.x, weights.y, weights.z, n};
    dst(i, j, k) = formula::separable_sum(line, stride, p, src.extent(Axis), n, taps);
}

// ---- border layers -------------------------------------------------------------------
// The view's data pointer is at the layer's first element; sizes and pitch
// are those of the whole field. One thread per cell of the layer.

struct ClampBorderOper {
    int offset;  // elements from the layer's cell to the cell it copies
    __device__ void operator()(float* cell) const { *cell = cell[offset]; }
};

struct SetBorderOper {
    float value;
    __device__ void operator()(float* cell) const { *cell = value; }
};

struct Min0Oper {
    __device__ void operator()(float* cell) const { *cell = formula::min0(*cell); }
};

struct Max0Oper {
    __device__ void operator()(float* cell) const { *cell = formula::max0(*cell); }
};

template <class Op>
__global__ void iterate_x_slice_d(CUDAFieldPtr view, Op op) {
    const unsigned z = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (z >= static_cast<unsigned>(view.nz) || y >= static_cast<unsigned>(view.ny)) return;
    op(view.data + (static_cast<int64_t>(z) * view.ny + y) * view.pitch);
}

template <class Op>
__global__ void iterate_y_slice_d(CUDAFieldPtr view, Op op) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned z = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= static_cast<unsigned>(view.nx) || z >= static_cast<unsigned>(view.nz)) return;
    op(view.data + static_cast<int64_t>(z) * view.ny * view.pitch + x);
}

template <class Op>
__global__ void iterate_z_slice_d(CUDAFieldPtr view, Op op) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= static_cast<unsigned>(view.nx) || y >= static_cast<unsigned>(view.ny)) return;
    op(view.data + static_cast<int64_t>(y) * view.pitch + x);
}

// ---- reductions ----------------------------------------------------------------------

namespace {

// Combines the per-thread partials of a block of N threads in a fixed tree:
// for s = N/2, N/4, .., 1, partial[t] = combine(partial[t], partial[t + s])
// for every t < s. The block's result, partial[0], is written as record
// blockIdx.x of `records`. Every thread of the block calls this once.
//
// The one place where kernel code knows the CPU-backed runtime: there a
// block without barriers runs its threads in thread order, one after the
// other, on one host thread (cuda_kernel_runtime.h), so the last thread finds
// every partial written and walks the same tree alone. That keeps reductions
// free of fibres and as fast as element-wise kernels; the tree, and so every
// rounding, is the same in both builds.
template <unsigned N, class Op, class T>
__device__ inline void combine_block(T* partial, unsigned t, T mine, T* records) {
    partial[t] = mine;
#if defined(__CUDACC__)
    __syncthreads();
    for (unsigned s = N / 2; s > 0; s >>= 1) {
        if (t < s) partial[t] = Op::combine(partial[t], partial[t + s]);
        __syncthreads();
    }
    if (t == 0) records[blockIdx.x] = partial[0];
#else
    if (t != N - 1) return;
    for (unsigned s = N / 2; s > 0; s >>= 1)
        for (unsigned u = 0; u < s; ++u) partial[u] = Op::combine(partial[u], partial[u + s]);
    records[blockIdx.x] = partial[0];
#endif
}

// The value the element at stored position `pos` (column `col` of its row)
// contributes; the cell's indices are worked out only for operators that
// read them.
template <class Op>
__device__ inline typename Op::value_type element_at(const Op& op, const CUDAFieldPtr& in,
                                                     uint64_t pos, uint64_t col) {
    if constexpr (Op::position) {
        const uint64_t row = pos / static_cast<uint64_t>(in.pitch);
        const int j = static_cast<int>(row % static_cast<uint64_t>(in.ny));
        const int k = static_cast<int>(row / static_cast<uint64_t>(in.ny));
        return op.element(in.data[pos], static_cast<int>(col), j, k, in);
    } else {
        return op.element(in.data[pos], static_cast<int>(col), 0, 0, in);
    }
}

}  // namespace

// Thread t of block b walks the stored elements b*2N + t, then N further,
// then long_step further, and so on (pairs N apart, then a jump past the
// pairs of the other blocks), tracking its column in the row with the two
// remainders so that row padding is skipped without a division per element.
template <unsigned N, class Op, class T>
__global__ void reduce_d(Op op, CUDAFieldPtr in, CUDAFieldPtr out, uint64_t short_step_mod_pitch,
                         uint64_t long_step, uint64_t long_step_mod_pitch) {
    __shared__ T partial[N];
    const unsigned t = threadIdx.x;
    const uint64_t pitch = static_cast<uint64_t>(in.pitch);
    const uint64_t stored = pitch * static_cast<uint64_t>(in.ny) * static_cast<uint64_t>(in.nz);
    const uint64_t nx = static_cast<uint64_t>(in.nx);
    uint64_t pos = static_cast<uint64_t>(blockIdx.x) * (2 * N) + t;
    // The one division of the walk, in 32 bits where the field allows.
    uint64_t col = stored <= 0xFFFFFFFFu ? static_cast<uint32_t>(pos) % static_cast<uint32_t>(pitch)
                                         : pos % pitch;
    T acc = Op::identity();
    while (pos < stored) {
        if (col < nx) acc = Op::combine(acc, element_at(op, in, pos, col));
        pos += N;
        col += short_step_mod_pitch;
        if (col >= pitch) col -= pitch;
        if (pos >= stored) break;
        if (col < nx) acc = Op::combine(acc, element_at(op, in, pos, col));
        pos += long_step;
        col += long_step_mod_pitch;
        if (col >= pitch) col -= pitch;
    }
    combine_block<N, Op, T>(partial, t, acc, reinterpret_cast<T*>(out.data));
}

// =====================================================================================
// Launchers
// =====================================================================================

namespace {

constexpr Int3 kFourPerThread{4, 1, 1};
constexpr Int3 kOnePerThread{1, 1, 1};

void require_same(const CUDAField& a, const CUDAField& b, int line) {
    if (a.dims() != b.dims()) throw FieldDimensionMismatchException(__FILE__, line);
}

}  // namespace

void cuda_add(CUDAField& dst, CUDAField& src, float s) {
    require_same(dst, src, __LINE__);
    launch_over<add_d>(dst.dims(), kFourPerThread, dst, src, s);
}

void cuda_add_max0(CUDAField& dst, CUDAField& src, float s) {
    require_same(dst, src, __LINE__);
    launch_over<add_max0_d>(dst.dims(), kFourPerThread, dst, src, s);
}

void cuda_axpy(CUDAField& out, float a, CUDAField& x, CUDAField& y) {
    require_same(out, x, __LINE__);
    require_same(out, y, __LINE__);
    launch_over<axpy_d>(out.dims(), kFourPerThread, out, a, x, y);
}

void cuda_clamp(CUDAField& field, float lo, float hi) {
    launch_over<clamp_d>(field.dims(), kFourPerThread, field, lo, hi);
}

void cuda_max_a_x(CUDAField& dst, float a, CUDAField& x) {
    require_same(dst, x, __LINE__);
    launch_over<max_a_x_d>(dst.dims(), kFourPerThread, dst, a, x);
}

void cuda_max_ax_y(CUDAField& dst, float a, CUDAField& x, CUDAField& y) {
    require_same(dst, x, __LINE__);
    require_same(dst, y, __LINE__);
    launch_over<max_ax_y_d>(dst.dims(), kFourPerThread, dst, a, x, y);
}

void cuda_min_a_x(CUDAField& dst, float a, CUDAField& x) {
    require_same(dst, x, __LINE__);
    launch_over<min_a_x_d>(dst.dims(), kFourPerThread, dst, a, x);
}

void cuda_scal(CUDAField& dst, float a, CUDAField& x) {
    require_same(dst, x, __LINE__);
    launch_over<scal_d>(dst.dims(), kFourPerThread, dst, a, x);
}

void cuda_set(CUDAField& field, float value) {
    launch_over<set_d>(field.dims(), kFourPerThread, field,
                       make_float4(value, value, value, value));
}

void cuda_add_center_to_mac(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& c, float su,
                            float sv, float sw) {
    const Int3 n = c.dims();
    if (u.dims() != Int3{n.x + 1, n.y, n.z})
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    if (v.dims() != Int3{n.x, n.y + 1, n.z})
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    if (w.dims() != Int3{n.x, n.y, n.z + 1})
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    launch_over<add_center_to_mac_d>(n, kOnePerThread, u, v, w, c, su, sv, sw);
}

namespace {

// Passes x (a to b), y (b to a), z (a to b) of a separable filter; the
// strides are those of a, whose layout b shares.
template <class Pass>
void three_passes(CUDAField& a, CUDAField& b, Pass pass) {
    if (a.cell_count() != 0) {
        const int pitch = a.device_ptr().pitch;
        pass(std::integral_constant<int, 0>{}, b, a, 1);
        pass(std::integral_constant<int, 1>{}, a, b, pitch);
        pass(std::integral_constant<int, 2>{}, b, a, a.ny() * pitch);
    }
    a.swap(b);
}

}  // namespace

void cuda_convolve3D(CUDAField& filter, CUDAField& a, CUDAField& b) {
    require_same(a, b, __LINE__);
    if (filter.cell_count() < 2) {
        log_message("convole3d: filter width < 2", 3);
        return;
    }
    const LinearFieldTexture taps(filter);
    const int r = filter.nx() - 1;
    three_passes(a, b, [&](auto axis, CUDAField& dst, CUDAField& src, int stride) {
        launch_over<cuda_convolve3D_d<decltype(axis)::value>>(a.dims(), kOnePerThread, dst, src, r,
                                                              stride, taps.get());
    });
}

void cuda_box_blur(float3 weights, int taps, CUDAField& a, CUDAField& b) {
    three_passes(a, b, [&](auto axis, CUDAField& dst, CUDAField& src, int stride) {
        launch_over<cuda_box_blur_d<decltype(axis)::value>>(a.dims(), kOnePerThread, dst, src,
                                                            weights, taps, stride);
    });
}

// ---- border layers -------------------------------------------------------------------

namespace {

// One launch over layer i of Axis: the view moves to the layer's first
// element, and blocks of 32 x 8 threads cover the layer's two axes.
template <int Axis, class Op>
void launch_layer(CUDAField& field, const Op& op, int i) {
    const Int3 n = field.dims();
    const int layers = Axis == 0 ? n.x : Axis == 1 ? n.y : n.z;
    if (field.cell_count() == 0 || i < 0 || i >= layers) return;
    CUDAFieldPtr view = field.device_ptr();
    view.data += static_cast<int64_t>(i) * view.stride(Axis);
    const auto nx = static_cast<unsigned>(n.x), ny = static_cast<unsigned>(n.y),
               nz = static_cast<unsigned>(n.z);
    const auto grid = [](unsigned a, unsigned b) { return dim3((a + 31) >> 5, (b + 7) >> 3, 1); };
    const dim3 block(32, 8, 1);
    if constexpr (Axis == 0)
        launch_shaped<iterate_x_slice_d<Op>>(grid(nz, ny), block, 0, view, op);
    else if constexpr (Axis == 1)
        launch_shaped<iterate_y_slice_d<Op>>(grid(nx, nz), block, 0, view, op);
    else
        launch_shaped<iterate_z_slice_d<Op>>(grid(nx, ny), block, 0, view, op);
}

// The element distance between neighbouring layers of an axis; taking the
// view makes the linear form, whose pitch it is.
int layer_stride(CUDAField& field, int axis) {
    const CUDAFieldPtr view = field.device_ptr();
    return static_cast<int>(view.stride(axis));
}

}  // namespace

void cuda_clamp_x_slice(CUDAField& field, int offset, int i) {
    launch_layer<0>(field, ClampBorderOper{offset}, i);
}
void cuda_clamp_y_slice(CUDAField& field, int offset, int i) {
    launch_layer<1>(field, ClampBorderOper{offset}, i);
}
void cuda_clamp_z_slice(CUDAField& field, int offset, int i) {
    launch_layer<2>(field, ClampBorderOper{offset}, i);
}
void cuda_set_x_slice(CUDAField& field, float value, int i) {
    launch_layer<0>(field, SetBorderOper{value}, i);
}
void cuda_set_y_slice(CUDAField& field, float value, int i) {
    launch_layer<1>(field, SetBorderOper{value}, i);
}
void cuda_set_z_slice(CUDAField& field, float value, int i) {
    launch_layer<2>(field, SetBorderOper{value}, i);
}

void cuda_clamp_border_xmin(CUDAField& field) {
    if (field.nx() > 1) cuda_clamp_x_slice(field, 1, 0);
}
void cuda_clamp_border_xmax(CUDAField& field) {
    if (field.nx() > 1) cuda_clamp_x_slice(field, -1, field.nx() - 1);
}
void cuda_clamp_border_ymin(CUDAField& field) {
    if (field.ny() > 1) cuda_clamp_y_slice(field, layer_stride(field, 1), 0);
}
void cuda_clamp_border_ymax(CUDAField& field) {
    if (field.ny() > 1) cuda_clamp_y_slice(field, -layer_stride(field, 1), field.ny() - 1);
}
void cuda_clamp_border_zmin(CUDAField& field) {
    if (field.nz() > 1) cuda_clamp_z_slice(field, layer_stride(field, 2), 0);
}
void cuda_clamp_border_zmax(CUDAField& field) {
    if (field.nz() > 1) cuda_clamp_z_slice(field, -layer_stride(field, 2), field.nz() - 1);
}

void cuda_min0_border_xmin(CUDAField& field) { launch_layer<0>(field, Min0Oper{}, 0); }
void cuda_min0_border_ymin(CUDAField& field) { launch_layer<1>(field, Min0Oper{}, 0); }
void cuda_min0_border_zmin(CUDAField& field) { launch_layer<2>(field, Min0Oper{}, 0); }
void cuda_max0_border_xmax(CUDAField& field) { launch_layer<0>(field, Max0Oper{}, field.nx() - 1); }
void cuda_max0_border_ymax(CUDAField& field) { launch_layer<1>(field, Max0Oper{}, field.ny() - 1); }
void cuda_max0_border_zmax(CUDAField& field) { launch_layer<2>(field, Max0Oper{}, field.nz() - 1); }

void cuda_set_layer_xmin(CUDAField& field, float value, int k) {
    cuda_set_x_slice(field, value, k);
}
void cuda_set_layer_ymin(CUDAField& field, float value, int k) {
    cuda_set_y_slice(field, value, k);
}
void cuda_set_layer_zmin(CUDAField& field, float value, int k) {
    cuda_set_z_slice(field, value, k);
}
void cuda_set_layer_xmax(CUDAField& field, float value, int k) {
    cuda_set_x_slice(field, value, field.nx() - 1 - k);
}
void cuda_set_layer_ymax(CUDAField& field, float value, int k) {
    cuda_set_y_slice(field, value, field.ny() - 1 - k);
}
void cuda_set_layer_zmax(CUDAField& field, float value, int k) {
    cuda_set_z_slice(field, value, field.nz() - 1 - k);
}

// The CPU's order (x-high before x-low, then low before high on y and z):
// on an axis of two cells the second copy reads the first one's result, so
// any other order ends with other values than the CPU.
void cuda_clamp_borders(CUDAField& field) {
    cuda_clamp_border_xmax(field);
    cuda_clamp_border_xmin(field);
    cuda_clamp_border_ymin(field);
    cuda_clamp_border_ymax(field);
    cuda_clamp_border_zmin(field);
    cuda_clamp_border_zmax(field);
}

void cuda_set_border_layers(CUDAField& field, float value, int k) {
    cuda_set_x_slice(field, value, k);
    cuda_set_x_slice(field, value, field.nx() - k - 1);
    cuda_set_y_slice(field, value, k);
    cuda_set_y_slice(field, value, field.ny() - k - 1);
    cuda_set_z_slice(field, value, k);
    cuda_set_z_slice(field, value, field.nz() - k - 1);
}

// ---- reductions ----------------------------------------------------------------------

unsigned reduce_block_size(uint64_t stored_elements) {
    const uint64_t half = (stored_elements + 1) / 2;
    if (half > 512) return 1024;
    unsigned n = 1;
    while (n < half) n <<= 1;
    return n;
}

ReduceShape reduce_shape(unsigned block_size, uint64_t cells, int pitch) {
    ReduceShape s{};
    s.block_size = block_size;
    const uint64_t blocks = (cells + block_size - 1) / block_size;
    s.blocks = static_cast<unsigned>(blocks < 1024 ? blocks : 1024);
    const uint64_t p = static_cast<uint64_t>(pitch);
    s.short_step_mod_pitch = block_size % p;
    s.long_step = static_cast<uint64_t>(block_size) * (2 * static_cast<uint64_t>(s.blocks) - 1);
    s.long_step_mod_pitch = s.long_step % p;
    return s;
}

namespace {

// One launch of reduce_d with N threads per block, then the partials combined
// on the host in block order.
template <unsigned N, class Op>
typename Op::value_type reduce_launch(const Op& op, CUDAField& field, CUDAField& scratch) {
    using T = typename Op::value_type;
    constexpr int kFloatsPerRecord = static_cast<int>(sizeof(T) / sizeof(float));
    const CUDAFieldPtr in = field.device_ptr();
    const ReduceShape shape = reduce_shape(N, field.cell_count(), in.pitch);
    const int floats = static_cast<int>(shape.blocks) * kFloatsPerRecord;
    if (scratch.cell_count() < static_cast<uint64_t>(floats)) scratch.resize(floats, 1, 1);
    const CUDAFieldPtr out = scratch.device_ptr();
    // The partials are N records of T in shared memory, which the kernel
    // declares itself; nothing is asked for at launch.
    launch_shaped<reduce_d<N, Op, T>>(dim3(shape.blocks), dim3(N), 0, op, in, out,
                                      shape.short_step_mod_pitch, shape.long_step,
                                      shape.long_step_mod_pitch);
    std::vector<T> partials(shape.blocks);
    if (cudaError_t e =
            cudaMemcpy(partials.data(), out.data, shape.blocks * sizeof(T), cudaMemcpyDeviceToHost))
        check_cuda_error(e, __FILE__, __LINE__, false);
    T result = partials[0];
    for (unsigned b = 1; b < shape.blocks; ++b) result = Op::combine(result, partials[b]);
    return result;
}

template <class Op>
typename Op::value_type reduce_dispatch(const Op& op, CUDAField& field, CUDAField* scratch) {
    using T = typename Op::value_type;
    if (field.cell_count() == 0) return Op::identity();
    CUDAField temporary;
    CUDAField& partials = scratch ? *scratch : temporary;
    kernel_attributes(reduce_d<1024, Op, T>);  // the block size does not depend on them
    switch (reduce_block_size(field.bytes() / sizeof(float))) {
        case 1:
            return reduce_launch<1>(op, field, partials);
        case 2:
            return reduce_launch<2>(op, field, partials);
        case 4:
            return reduce_launch<4>(op, field, partials);
        case 8:
            return reduce_launch<8>(op, field, partials);
        case 16:
            return reduce_launch<16>(op, field, partials);
        case 32:
            return reduce_launch<32>(op, field, partials);
        case 64:
            return reduce_launch<64>(op, field, partials);
        case 128:
            return reduce_launch<128>(op, field, partials);
        case 256:
            return reduce_launch<256>(op, field, partials);
        case 512:
            return reduce_launch<512>(op, field, partials);
        default:
            return reduce_launch<1024>(op, field, partials);
    }
}

}  // namespace

float cuda_reduce_sum(CUDAField& field, CUDAField* scratch) {
    return reduce_dispatch(SumOperator{}, field, scratch);
}

float cuda_reduce_min(CUDAField& field, CUDAField* scratch) {
    return reduce_dispatch(MinOperator{}, field, scratch);
}

float cuda_reduce_max(CUDAField& field, CUDAField* scratch) {
    return reduce_dispatch(MaxOperator{}, field, scratch);
}

float cuda_reduce_infnorm(CUDAField& field, CUDAField* scratch) {
    return reduce_dispatch(InfnormOperator{}, field, scratch);
}

bool cuda_all_finite(CUDAField& field, CUDAField* scratch) {
    return formula::finite_magnitude(reduce_dispatch(MagnitudeBitsOperator{}, field, scratch));
}

float cuda_reduce_largest_magnitude(CUDAField& field, CUDAField* scratch) {
    const uint32_t bits = reduce_dispatch(MagnitudeBitsOperator{}, field, scratch);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

CUDABBox cuda_reduce_bbox(CUDAField& field, float threshold, CUDAField* scratch) {
    if (field.nx() < 3 || field.ny() < 3 || field.nz() < 3) return empty_cuda_bbox();
    return reduce_dispatch(MinBBoxOperator{threshold}, field, scratch);
}

IntBox advection_margin(float dt, IntBox& box, CUDAField& u, CUDAField& v, CUDAField& w,
                        CUDAField* scratch) {
    const int nx = u.nx() - 1, ny = u.ny(), nz = u.nz();
    if (v.dims() != Int3{nx, ny + 1, nz}) throw FieldDimensionMismatchException(__FILE__, __LINE__);
    if (w.dims() != Int3{nx, ny, nz + 1}) throw FieldDimensionMismatchException(__FILE__, __LINE__);
    box.min.x = box.min.x > 0 ? box.min.x : 0;
    box.min.y = box.min.y > 0 ? box.min.y : 0;
    box.min.z = box.min.z > 0 ? box.min.z : 0;
    box.max.x = box.max.x < nx - 1 ? box.max.x : nx - 1;
    box.max.y = box.max.y < ny - 1 ? box.max.y : ny - 1;
    box.max.z = box.max.z < nz - 1 ? box.max.z : nz - 1;
    CUDAField temporary;
    CUDAField* partials = scratch ? scratch : &temporary;
    // Along its own axis each component's faces run from the box's first face
    // to the face after its last cell.
    const vol_float2 range[3] = {
        reduce_dispatch(AdvectionBufferOperator<0>{dt, box.min.x, box.max.x + 1}, u, partials),
        reduce_dispatch(AdvectionBufferOperator<1>{dt, box.min.y, box.max.y + 1}, v, partials),
        reduce_dispatch(AdvectionBufferOperator<2>{dt, box.min.z, box.max.z + 1}, w, partials),
    };
    return reach_box(range);
}

// =====================================================================================
// Registration
// =====================================================================================

namespace {

template <class Op, class T>
void add_reductions(std::vector<KernelEntry>& kernels, const char* op_name) {
    const std::string op(op_name);
    kernels.push_back(kernel_entry("nbx::reduce_d<1, " + op + ">", reduce_d<1, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<2, " + op + ">", reduce_d<2, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<4, " + op + ">", reduce_d<4, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<8, " + op + ">", reduce_d<8, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<16, " + op + ">", reduce_d<16, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<32, " + op + ">", reduce_d<32, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<64, " + op + ">", reduce_d<64, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<128, " + op + ">", reduce_d<128, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<256, " + op + ">", reduce_d<256, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<512, " + op + ">", reduce_d<512, Op, T>));
    kernels.push_back(kernel_entry("nbx::reduce_d<1024, " + op + ">", reduce_d<1024, Op, T>));
}

template <class Op>
void add_slices(std::vector<KernelEntry>& kernels, const char* op_name) {
    const std::string op(op_name);
    kernels.push_back(kernel_entry("nbx::iterate_x_slice_d<" + op + ">", iterate_x_slice_d<Op>));
    kernels.push_back(kernel_entry("nbx::iterate_y_slice_d<" + op + ">", iterate_y_slice_d<Op>));
    kernels.push_back(kernel_entry("nbx::iterate_z_slice_d<" + op + ">", iterate_z_slice_d<Op>));
}

}  // namespace

const KernelContainer& field_kernels_container() {
    static const KernelContainer container = [] {
        KernelContainer c{0, "Core/math/cuda_field_kernels", {}};
        auto& k = c.kernels;
        add_reductions<AdvectionBufferOperator<0>, vol_float2>(
            k, "nbx::AdvectionBufferOperator<0>, nbx::vol_float2");
        add_reductions<AdvectionBufferOperator<1>, vol_float2>(
            k, "nbx::AdvectionBufferOperator<1>, nbx::vol_float2");
        add_reductions<AdvectionBufferOperator<2>, vol_float2>(
            k, "nbx::AdvectionBufferOperator<2>, nbx::vol_float2");
        add_reductions<MinBBoxOperator, CUDABBox>(k, "nbx::MinBBoxOperator, nbx::CUDABBox");
        add_reductions<InfnormOperator, float>(k, "nbx::InfnormOperator, float");
        add_reductions<MagnitudeBitsOperator, uint32_t>(k,
                                                        "nbx::MagnitudeBitsOperator, unsigned int");
        add_reductions<MaxOperator, float>(k, "nbx::MaxOperator, float");
        add_reductions<MinOperator, float>(k, "nbx::MinOperator, float");
        add_reductions<SumOperator, float>(k, "nbx::SumOperator, float");
        add_slices<ClampBorderOper>(k, "nbx::ClampBorderOper");
        add_slices<SetBorderOper>(k, "nbx::SetBorderOper");
        add_slices<Min0Oper>(k, "nbx::Min0Oper");
        add_slices<Max0Oper>(k, "nbx::Max0Oper");
        k.push_back(kernel_entry("nbx::cuda_convolve3D_d<0>", cuda_convolve3D_d<0>));
        k.push_back(kernel_entry("nbx::cuda_convolve3D_d<1>", cuda_convolve3D_d<1>));
        k.push_back(kernel_entry("nbx::cuda_convolve3D_d<2>", cuda_convolve3D_d<2>));
        k.push_back(kernel_entry("nbx::cuda_box_blur_d<0>", cuda_box_blur_d<0>));
        k.push_back(kernel_entry("nbx::cuda_box_blur_d<1>", cuda_box_blur_d<1>));
        k.push_back(kernel_entry("nbx::cuda_box_blur_d<2>", cuda_box_blur_d<2>));
        k.push_back(kernel_entry("nbx::add_d", add_d));
        k.push_back(kernel_entry("nbx::add_center_to_mac_d", add_center_to_mac_d));
        k.push_back(kernel_entry("nbx::add_max0_d", add_max0_d));
        k.push_back(kernel_entry("nbx::axpy_d", axpy_d));
        k.push_back(kernel_entry("nbx::clamp_d", clamp_d));
        k.push_back(kernel_entry("nbx::max_a_x_d", max_a_x_d));
        k.push_back(kernel_entry("nbx::max_ax_y_d", max_ax_y_d));
        k.push_back(kernel_entry("nbx::min_a_x_d", min_a_x_d));
        k.push_back(kernel_entry("nbx::scal_d", scal_d));
        k.push_back(kernel_entry("nbx::set_d", set_d));
        return c;
    }();
    return container;
}

}  // namespace nbx
