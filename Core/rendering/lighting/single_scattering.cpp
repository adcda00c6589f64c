/*
 * Gathers the light that reaches a point of the smoke straight from the light sources, either
 * afresh on each call or through a grid that serves as a cache. compute has to run first, since it
 * stores the volume and resets the grid to the unlit mark. A grid lookup scales the cell position
 * to grid units, has unlit points around it filled from irradiance_at, then blends what read_point
 * returns. Without a Lighting a lookup only reads, and points still unlit count as black.
 */
#include "Core/rendering/lighting/single_scattering.h"

#include <atomic>
#include <cfloat>
#include <cmath>

#include "Core/math/grid/grid_loops.h"
#include "Core/rendering/lighting/illumination_interpolation.h"
#include "Core/rendering/lighting/lighting.h"
#include "Core/rendering/shaded_volume.h"
#include "Core/util/common/random.h"

namespace nbx {

VolumeIllumination::~VolumeIllumination() = default;
ProgressReceiver::~ProgressReceiver() = default;

namespace {

// Grid points are lit lazily by whichever render thread first needs them. A
// point counts as lit once its blue component is not negative; blue is
// published last, with release order, so a reader that sees it also sees red
// and green. Two threads lighting one point write the same kind of value.
float load_relaxed(const float& v) {
    return std::atomic_ref<float>(const_cast<float&>(v)).load(std::memory_order_relaxed);
}
// The negated test makes a NaN blue count as lit, so such a point is not computed again.
bool is_lit(const Vec3f& p) {
    return !(std::atomic_ref<float>(const_cast<float&>(p[2])).load(std::memory_order_acquire) <
             0.0f);
}
void publish(Vec3f& p, const Vec3f& value) {
    std::atomic_ref<float>(p[0]).store(value[0], std::memory_order_relaxed);
    std::atomic_ref<float>(p[1]).store(value[1], std::memory_order_relaxed);
    std::atomic_ref<float>(p[2]).store(value[2], std::memory_order_release);
}

}  // namespace

SingleScattering::SingleScattering(int32_t mode, double grid_factor, double g)
    : mode_(mode), grid_factor_(grid_factor), inverse_grid_factor_(1.0 / grid_factor), g_(g) {}

SingleScattering::~SingleScattering() = default;

// Keeps a pointer to the volume, which therefore has to outlive the lookups. The grid is replaced
// without synchronisation, so this must not overlap them.
bool SingleScattering::compute(Lighting&, ShadedVolume& volume, const IlluminationProgress&) {
    volume_ = &volume;
    const Int3 extent = volume.current_frame ? volume.current_frame->bbox().extent() : Int3{0, 0, 0};
    dims_ = {int32_t(std::ceil(extent.x * grid_factor_)), int32_t(std::ceil(extent.y * grid_factor_)),
             int32_t(std::ceil(extent.z * grid_factor_))};
    grids_.clear();
    if (mode_ != DIRECT) {
        auto grid = std::make_shared<FieldT<Vec3f>>(dims_);
        const Vec3f unlit{-1.0f, -1.0f, -1.0f};
        for_each_row(dims_, [&](int j, int k) { std::fill_n(grid->row(j, k), dims_.x, unlit); });
        grids_.push_back(std::move(grid));
    }
    return true;
}

Vec3f SingleScattering::irradiance_at(const Vec3d& p, Lighting& lighting,
                                      const VolumeRay& ray) const {
    const Vec3d w = transform_point(volume_->cell_to_world, p * inverse_grid_factor_);
    Vec3f sum{0.0f, 0.0f, 0.0f};
    lighting.begin();
    while (!lighting.at_end()) {
        Vec3f colour;
        Vec3d direction;
        while (lighting.sample(*volume_, w, colour, direction)) {
            double phase = 1.0;
            // With unit vectors and g = 0.5, a direction equal to the ray's has dot 1 and gets
            // 0.75 / 0.25 = 3; the opposite one gets 0.75 / 2.25 = 1/3.
            if (g_ != 0.0) {
                const double base = 1.0 - g_ * dot(direction, ray.direction);
                double den = base * base;
                // For g = 1 and dot 1 the numerator is 0 as well; the epsilon makes the phase 0
                // there instead of NaN.
                if (den == 0.0) den = DBL_EPSILON;
                phase = (1.0 - g_ * g_) / den;
            }
            sum += colour * float(phase);
        }
        lighting.end_of_light(sum);
        lighting.next();
    }
    return sum;
}

Vec3f SingleScattering::read_point(int i, int j, int k) const {
    const Vec3f& p = (*grids_[0])(i, j, k);
    if (!is_lit(p)) return {0.0f, 0.0f, 0.0f};
    return {load_relaxed(p[0]), load_relaxed(p[1]), load_relaxed(p[2])};
}

// The stream number is the point's linear index, widened to 64 bits before multiplying: in a 10 x
// 20 x 5 grid, point (1, 2, 3) gets 1 + 10 * (2 + 20 * 3) = 621.
void SingleScattering::fill_point(int i, int j, int k, Lighting& lighting, const VolumeRay& ray) {
    Vec3f& p = (*grids_[0])(i, j, k);
    if (is_lit(p)) return;
    // The point's light (its shadow rays' random steps) is the same whichever
    // thread reaches it first, and two threads that both do store the same.
    const ScopedRandomStream stream(uint64_t(i) + uint64_t(dims_.x) * (uint64_t(j) + uint64_t(dims_.y) * uint64_t(k)));
    publish(p, irradiance_at(Vec3d{double(i), double(j), double(k)}, lighting, ray));
}

void SingleScattering::fill_row(int i, int j, int k, Lighting& lighting, const VolumeRay& ray) {
    for (int d = 0; d < 4; ++d) fill_point(i + d, j, k, lighting, ray);
}

Vec3f SingleScattering::lookup_trilinear(Lighting* lighting, const VolumeRay& ray,
                                         const Vec3d& x) {
    if (grids_.empty()) return {0.0f, 0.0f, 0.0f};
    const double q[3] = {x[0] * grid_factor_, x[1] * grid_factor_, x[2] * grid_factor_};
    const int n[3] = {dims_.x, dims_.y, dims_.z};
    int c0[3], c1[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        // Written as a negated range so that NaN also yields black. With five points, 0 to 4
        // inclusive pass.
        if (!(q[a] >= 0.0 && q[a] <= double(n[a] - 1))) return {0.0f, 0.0f, 0.0f};
        int c = int(q[a]);
        if (c == n[a] - 1 && c > 0) --c;  // the last point: the cell below, fraction 1
        c0[a] = c;
        c1[a] = c + 1 < n[a] ? c + 1 : c;
        f[a] = float(q[a] - double(c));
    }
    // The corners have to be filled before at() reads them, or unlit ones would blend in as black.
    if (lighting)
        for (int dz = 0; dz < 2; ++dz)
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    fill_point(dx ? c1[0] : c0[0], dy ? c1[1] : c0[1], dz ? c1[2] : c0[2],
                               *lighting, ray);
    auto at = [&](int dx, int dy, int dz) {
        return read_point(dx ? c1[0] : c0[0], dy ? c1[1] : c0[1], dz ? c1[2] : c0[2]);
    };
    return illumination::trilinear_corners(at, f);
}

Vec3f SingleScattering::lookup_cubic(Lighting* lighting, const VolumeRay& ray, const Vec3d& x) {
    if (grids_.empty()) return {0.0f, 0.0f, 0.0f};
    const Vec3d q = x * grid_factor_;
    const double limit = 2147483647.0;
    // Casting a value outside int's range is undefined, so huge and NaN positions leave here;
    // lookup_trilinear answers them with black.
    if (!(std::fabs(q[0]) < limit && std::fabs(q[1]) < limit && std::fabs(q[2]) < limit))
        return lookup_trilinear(lighting, ray, x);
    const int i = int(q[0]), j = int(q[1]), k = int(q[2]);
    // The 4 x 4 x 4 stencil runs from i - 1 to i + 2 and must fit: with 8 points along x, i may be
    // 1 to 5, touching 0 to 7. Nearer the border the trilinear blend takes over.
    if (!(i > 0 && j > 0 && k > 0 && i <= dims_.x - 3 && j <= dims_.y - 3 && k <= dims_.z - 3))
        return lookup_trilinear(lighting, ray, x);
    if (lighting)
        for (int kk = k - 1; kk <= k + 2; ++kk)
            for (int jj = j - 1; jj <= j + 2; ++jj) fill_row(i - 1, jj, kk, *lighting, ray);
    float wx[4], wy[4], wz[4];
    illumination::bspline_weights4(float(q[0] - i), wx);
    illumination::bspline_weights4(float(q[1] - j), wy);
    illumination::bspline_weights4(float(q[2] - k), wz);
    Vec3f sum{0.0f, 0.0f, 0.0f};
    for (int c = 0; c < 4; ++c)
        for (int b = 0; b < 4; ++b) {
            Vec3f row{0.0f, 0.0f, 0.0f};
            for (int a = 0; a < 4; ++a) row += read_point(i - 1 + a, j - 1 + b, k - 1 + c) * wx[a];
            sum += row * (wy[b] * wz[c]);
        }
    return sum;
}

// Modes 1 and 2 accept a null lighting; DIRECT has no stored light to fall back on and returns
// black.
Vec3f SingleScattering::lookup(Lighting* lighting, const VolumeRay& ray, const Vec3d& point) {
    switch (mode_) {
        case TRILINEAR: return lookup_trilinear(lighting, ray, point);
        case CUBIC: return lookup_cubic(lighting, ray, point);
        case DIRECT:
            // The point (cell coordinates) goes in where irradiance_at
            // expects grid units, so a grid factor other than 1 moves the lit
            // position; kept as the solver has always lit.
            if (!lighting || !volume_) return {0.0f, 0.0f, 0.0f};
            return irradiance_at(point, *lighting, ray);
        default: return {0.0f, 0.0f, 0.0f};
    }
}

}  // namespace nbx
