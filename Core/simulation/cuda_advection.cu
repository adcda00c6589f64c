// Advection kernel unit: the semi-Lagrangian and MacCormack kernels and their
// launchers (cuda_advection.h). A kernel computes nothing of its own: it
// builds the tracer of its kind over the textured velocity and calls the
// per-point step of the CPU loops (advection_steps.h) with grids that read
// through textures.
#include "Core/simulation/cuda_advection.h"

#include <type_traits>

#include "Core/math/grid/cuda_launch_config.h"
#include "Core/simulation/advection_steps.h"
#include "Core/simulation/advection_tracers.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/common/exception.h"
#include "Core/util/kernel_containers.h"

namespace nbx {

// =====================================================================================
// Device code
// =====================================================================================

// A texture fetch at unnormalised coordinates. The samplers are host-and-
// device functions; under nvcc their host half never runs on textures and
// sees no fetch.
NBX_HD_INLINE float fetch3d(cudaTextureObject_t t, float x, float y, float z) {
#if defined(__CUDACC__) && !defined(__CUDA_ARCH__)
    (void)t, (void)x, (void)y, (void)z;
    return 0.0f;
#else
    return tex3D<float>(t, x, y, z);
#endif
}

// A field's 3-D array read through a point-filtered texture: the lattice
// values, exactly as the CPU reads them. Texel (i, j, k) is centred at
// (i + 0.5, j + 0.5, k + 0.5).
struct PointTextureGrid {
    cudaTextureObject_t point;
    int nx, ny, nz;

    NBX_HD_INLINE float at(int i, int j, int k) const {
        return fetch3d(point, static_cast<float>(i) + 0.5f, static_cast<float>(j) + 0.5f,
                       static_cast<float>(k) + 0.5f);
    }
    NBX_HD_INLINE CellCorners corners(int i, int j, int k) const {
        return {at(i, j, k),         at(i + 1, j, k),     at(i, j + 1, k),
                at(i + 1, j + 1, k), at(i, j, k + 1),     at(i + 1, j, k + 1),
                at(i, j + 1, k + 1), at(i + 1, j + 1, k + 1)};
    }
};

// The same array also through a linear-filtered texture: a velocity
// component, whose interpolation within a cell the hardware does in one
// fetch (its weights are 8-bit fixed point, so coarser than the CPU's float
// weights).
struct FilteredTextureGrid : PointTextureGrid {
    cudaTextureObject_t linear;
};

// The samplers' trilinear cell (grid_sampling.h) for the filtered grid:
// found by argument-dependent lookup before the generic one.
NBX_HD_INLINE float lerp_cell(const FilteredTextureGrid& g, int i, int j, int k, float fx,
                              float fy, float fz) {
    return fetch3d(g.linear, static_cast<float>(i) + fx + 0.5f, static_cast<float>(j) + fy + 0.5f,
                   static_cast<float>(k) + fz + 0.5f);
}

// The textures of one launch, the kernels' last argument (the velocity, the
// source and, for MacCormack, the semi-Lagrangian result).
struct AdvectionTextures {
    FilteredTextureGrid u, v, w;
    PointTextureGrid src, first;
};

// A tracer kind over the textured velocity for every sample position: the
// launch's offset says which position the destination's points have.
template <template <class> class Tracer>
struct CombinedTracer {
    using Kind = Tracer<FilteredTextureGrid>;
    float step;
    float parameter;
    MacVelocityRef<FilteredTextureGrid> velocity;

    // The sample position whose offset the launcher passed.
    NBX_HD_INLINE static int position_of(float3 offset) {
        if (offset.x != 0.0f) return SAMPLE_U_FACES;
        if (offset.y != 0.0f) return SAMPLE_V_FACES;
        if (offset.z != 0.0f) return SAMPLE_W_FACES;
        return SAMPLE_CELL_CENTRES;
    }

    // f(departure points, forward points) of the position.
    template <class F>
    NBX_HD_INLINE void visit(float3 offset, F&& f) const {
        const Kind back = Kind::make(step, parameter, velocity);
        const Kind ahead = Kind::make(-step, parameter, velocity);
        visit_sample_position(position_of(offset), [&](auto position) {
            constexpr int P = decltype(position)::value;
            f(TracedPoints<Kind, P>{back}, TracedPoints<Kind, P>{ahead});
        });
    }
};

namespace {

// The grid point of the calling thread; false outside the interior
// 1 .. n-2, which the kernels leave alone as the CPU loops do.
__device__ inline bool interior_point(const CUDAFieldPtr& f, int& i, int& j, int& k) {
    i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    j = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    k = static_cast<int>(blockIdx.z * blockDim.z + threadIdx.z);
    return i >= 1 && i <= f.nx - 2 && j >= 1 && j <= f.ny - 2 && k >= 1 && k <= f.nz - 2;
}

template <class Sampling, class Combined>
__device__ inline void semi_lagrangian_point(CUDAFieldPtr dst, float dt, float parameter,
                                             float3 offset, const AdvectionTextures& t) {
    int i, j, k;
    if (!interior_point(dst, i, j, k)) return;
    const Combined tracer{dt, parameter, {t.u, t.v, t.w}};
    tracer.visit(offset, [&](const auto& departure, const auto&) {
        dst(i, j, k) = semi_lagrangian_step<Sampling>(departure, t.src, i, j, k);
    });
}

template <class Sampling, class Combined>
__device__ inline void maccormack_point(CUDAFieldPtr dst, float dt, float parameter, float3 offset,
                                        const AdvectionTextures& t) {
    int i, j, k;
    if (!interior_point(dst, i, j, k)) return;
    const Combined tracer{dt, parameter, {t.u, t.v, t.w}};
    tracer.visit(offset, [&](const auto& departure, const auto& forward) {
        dst(i, j, k) = maccormack_step<Sampling>(departure, forward, t.src, t.first, i, j, k);
    });
}

}  // namespace

template <class Combined>
__global__ void advect_linear_d(CUDAFieldPtr dst, float dt, float parameter, float3 offset,
                                AdvectionTextures t) {
    semi_lagrangian_point<TrilinearSampling, Combined>(dst, dt, parameter, offset, t);
}

template <class Combined>
__global__ void advect_cubic_d(CUDAFieldPtr dst, float dt, float parameter, float3 offset,
                               AdvectionTextures t) {
    semi_lagrangian_point<MonotoneCubicSampling, Combined>(dst, dt, parameter, offset, t);
}

// Cubic: the semi-Lagrangian result is read monotone cubic at the forward
// point, else trilinear (its points are inside the interior by then).
template <class Combined, bool Cubic>
__global__ void maccormack_d(CUDAFieldPtr dst, float dt, float parameter, float3 offset,
                             AdvectionTextures t) {
    using Sampling =
        std::conditional_t<Cubic, MonotoneCubicSampling, UnclampedTrilinearSampling>;
    maccormack_point<Sampling, Combined>(dst, dt, parameter, offset, t);
}

// =====================================================================================
// Launchers
// =====================================================================================

// A family's kernel for a tracer kind: Family<Combined>::kernel.
template <class C>
struct LinearKernel {
    static constexpr auto kernel = advect_linear_d<C>;
};
template <class C>
struct CubicKernel {
    static constexpr auto kernel = advect_cubic_d<C>;
};
template <class C>
struct MacCormackLinearKernel {
    static constexpr auto kernel = maccormack_d<C, false>;
};
template <class C>
struct MacCormackCubicKernel {
    static constexpr auto kernel = maccormack_d<C, true>;
};

namespace {

// A texture object over a field's 3-D array (made from its linear form when
// needed), destroyed on every way out.
class ArrayTexture {
public:
    ArrayTexture(CUDAField& field, cudaTextureFilterMode filter) {
        cudaResourceDesc resource{};
        resource.resType = cudaResourceTypeArray;
        resource.res.array.array = field.array();
        cudaTextureDesc texture{};
        for (auto& mode : texture.addressMode) mode = cudaAddressModeClamp;
        texture.filterMode = filter;
        texture.readMode = cudaReadModeElementType;
        if (cudaError_t e = cudaCreateTextureObject(&object_, &resource, &texture, nullptr))
            check_cuda_error(e, __FILE__, __LINE__, false);
    }
    ~ArrayTexture() {
        if (cudaError_t e = cudaDestroyTextureObject(object_))
            check_cuda_error(e, __FILE__, __LINE__, true);
    }
    ArrayTexture(const ArrayTexture&) = delete;
    ArrayTexture& operator=(const ArrayTexture&) = delete;
    cudaTextureObject_t get() const { return object_; }

private:
    cudaTextureObject_t object_ = 0;
};

PointTextureGrid point_grid(const ArrayTexture& t, const CUDAField& f) {
    return {t.get(), f.nx(), f.ny(), f.nz()};
}

// A velocity component through both of its textures.
class VelocityTextures {
public:
    explicit VelocityTextures(CUDAField& c)
        : field_(c), point_(c, cudaFilterModePoint), linear_(c, cudaFilterModeLinear) {}
    FilteredTextureGrid grid() const { return {point_grid(point_, field_), linear_.get()}; }

private:
    CUDAField& field_;
    ArrayTexture point_, linear_;
};

// Sample position 0 .. 2 are faces; anything else cell centres.
int position_of(int sample_position) {
    return sample_position >= 0 && sample_position <= 2 ? sample_position : SAMPLE_CELL_CENTRES;
}

float3 sample_offset(int sample_position) {
    switch (position_of(sample_position)) {
        case SAMPLE_U_FACES:
            return make_float3(-0.5f, 0.0f, 0.0f);
        case SAMPLE_V_FACES:
            return make_float3(0.0f, -0.5f, 0.0f);
        case SAMPLE_W_FACES:
            return make_float3(0.0f, 0.0f, -0.5f);
        default:
            return make_float3(0.0f, 0.0f, 0.0f);
    }
}

// The shapes the kernels rely on (cuda_advection.h).
void check_shapes(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& dst, CUDAField& src,
                  CUDAField* first, int sample_position) {
    Int3 c = dst.dims();
    const int p = position_of(sample_position);
    if (p == SAMPLE_U_FACES) --c.x;
    if (p == SAMPLE_V_FACES) --c.y;
    if (p == SAMPLE_W_FACES) --c.z;
    if (u.dims() != Int3{c.x + 1, c.y, c.z} || v.dims() != Int3{c.x, c.y + 1, c.z} ||
        w.dims() != Int3{c.x, c.y, c.z + 1} || src.dims() != dst.dims() ||
        (first && first->dims() != dst.dims()))
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
}

// The kernel of a tracer kind from a family: Pick<Combined>::kernel.
template <template <class> class Pick>
void launch_by_tracer(int tracer, CUDAField& dst, float dt, float parameter, float3 offset,
                      const AdvectionTextures& t) {
    const auto launch = [&](auto kernel_holder) {
        launch_over<decltype(kernel_holder)::kernel>(dst.dims(), Int3{1, 1, 1}, dst, dt,
                                                     parameter, offset, t);
    };
    switch (tracer) {
        case 0:
            launch(Pick<CombinedTracer<EulerTracer>>{});
            break;
        case 1:
            launch(Pick<CombinedTracer<RK2Tracer>>{});
            break;
        case 2:
            launch(Pick<CombinedTracer<AdaptiveTracer>>{});
            break;
        default:
            break;
    }
}

template <template <class> class Pick>
void semi_lagrangian(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& src, CUDAField& dst,
                     float dt, float parameter, int sample_position, int tracer) {
    check_shapes(u, v, w, dst, src, nullptr, sample_position);
    if (dst.cell_count() == 0 || tracer < 0 || tracer > 2) return;
    const VelocityTextures tu(u), tv(v), tw(w);
    const ArrayTexture source(src, cudaFilterModePoint);
    const AdvectionTextures t{tu.grid(), tv.grid(), tw.grid(), point_grid(source, src), {}};
    launch_by_tracer<Pick>(tracer, dst, dt, parameter, sample_offset(sample_position), t);
}

}  // namespace

void cuda_advect_cubic(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& src, CUDAField& dst,
                       float dt, float tracer_parameter, int sample_position, int tracer) {
    semi_lagrangian<CubicKernel>(u, v, w, src, dst, dt, tracer_parameter, sample_position, tracer);
}

void cuda_advect_linear(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& src, CUDAField& dst,
                        float dt, float tracer_parameter, int sample_position, int tracer) {
    semi_lagrangian<LinearKernel>(u, v, w, src, dst, dt, tracer_parameter, sample_position,
                                  tracer);
}

void cuda_advect_maccormack(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& dst,
                            CUDAField& src, CUDAField& first, float dt, float tracer_parameter,
                            int sample_position, int tracer, int interpolation) {
    check_shapes(u, v, w, dst, src, &first, sample_position);
    if (dst.cell_count() == 0 || tracer < 0 || tracer > 2) return;
    const VelocityTextures tu(u), tv(v), tw(w);
    const ArrayTexture source(src, cudaFilterModePoint), result(first, cudaFilterModePoint);
    const AdvectionTextures t{tu.grid(), tv.grid(), tw.grid(), point_grid(source, src),
                              point_grid(result, first)};
    const float3 offset = sample_offset(sample_position);
    if (interpolation == 1)
        launch_by_tracer<MacCormackCubicKernel>(tracer, dst, dt, tracer_parameter, offset, t);
    else
        launch_by_tracer<MacCormackLinearKernel>(tracer, dst, dt, tracer_parameter, offset, t);
}

// ---- the unit's container ------------------------------------------------------------

namespace {

template <template <class> class T>
void add_tracer_kind(std::vector<KernelEntry>& k, const std::string& name) {
    using C = CombinedTracer<T>;
    const std::string c = "nbx::CombinedTracer<nbx::" + name + ">";
    k.push_back(kernel_entry("nbx::advect_linear_d<" + c + ">", advect_linear_d<C>));
    k.push_back(kernel_entry("nbx::advect_cubic_d<" + c + ">", advect_cubic_d<C>));
    k.push_back(kernel_entry("nbx::maccormack_d<" + c + ", false>", maccormack_d<C, false>));
    k.push_back(kernel_entry("nbx::maccormack_d<" + c + ", true>", maccormack_d<C, true>));
}

}  // namespace

const KernelContainer& advection_kernels_container() {
    static const KernelContainer container = [] {
        KernelContainer c{5, "Core/simulation/cuda_advection", {}};
        add_tracer_kind<EulerTracer>(c.kernels, "EulerTracer");
        add_tracer_kind<RK2Tracer>(c.kernels, "RK2Tracer");
        add_tracer_kind<AdaptiveTracer>(c.kernels, "AdaptiveTracer");
        return c;
    }();
    return container;
}

}  // namespace nbx
