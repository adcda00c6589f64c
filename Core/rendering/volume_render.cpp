// The marcher's own small renderer (the preview): a pinhole camera, a cached
// table of per-pixel rays and a parallel loop over image rows.
#include <cfloat>
#include <numeric>

#include "Core/math/grid/grid_loops.h"
#include "Core/rendering/lighting/lighting.h"
#include "Core/rendering/volume_ray_marcher.h"
#include "Core/util/common/random.h"

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace nbx {

namespace {

// A ray costs far more than one cell of a grid loop; this weight makes the
// loop driver thread images down to a few thousand pixels.
constexpr int64_t kCellsPerRay = 64;

Vec3d normalise(const Vec3d& v) { return v * (1.0 / length(v)); }

// Rows are visited as r * stride mod height with the stride coprime to the
// height: each thread's contiguous share of r spreads over the whole image,
// so threads get rows of the content and rows of empty sky alike, and the
// order is fixed for a given size and thread count.
int row_stride(int height) {
    if (height <= 2) return 1;
    int p = int(double(height) * 0.6180339887498949);
    if (p < 1) p = 1;
    while (std::gcd(p, height) != 1) ++p;
    return p;
}

int worker_index() {
#if defined(_OPENMP)
    return omp_get_thread_num();
#else
    return 0;
#endif
}

}  // namespace

void VolumeRayMarcher::set_projection(double a, double b, double pixel_size, double width,
                                      const double centre[2]) {
    image_plane_distance = a / b * width;
    pixel_width = pixel_size;
    pixel_height = 1.0;
    image_centre[0] = centre[0];
    image_centre[1] = centre[1];
}

void VolumeRayMarcher::setup_camera_rays(int32_t width, int32_t height) {
    const Vec3d v = normalise(view_direction);
    Vec3d r = normalise(cross(v, up));
    if (mirror) r = -r;
    // Mirroring flips the horizontal axis only.
    const Vec3d u = cross(r, v) * (mirror ? -1.0 : 1.0);
    const Vec3d dx = r * pixel_width;
    const Vec3d dy = u * -pixel_height;
    const Vec3d c = v * image_plane_distance + dx * (0.5 - image_centre[0]) +
                    dy * (0.5 - image_centre[1]);

    CameraCache& cc = camera_cache_;
    if (cc.eye == eye && cc.first == c && cc.dx == dx && cc.dy == dy && cc.width == width &&
        cc.height == height && !cc.rays.empty())
        return;

    const int32_t w = width > 0 ? width : 0;
    const int32_t h = height > 0 ? height : 0;
    cc.row_stride = (w + 3) / 4 * 4;
    cc.rays.assign(size_t(cc.row_stride) * size_t(h), VolumeRay{});
    cc.eye = eye;
    cc.first = c;
    cc.dx = dx;
    cc.dy = dy;
    cc.width = width;
    cc.height = height;
    ++cc.builds;
    for_each_row(h, 1, int64_t(w) * h, [&](int m, int) {
        VolumeRay* row = cc.rays.data() + size_t(m) * cc.row_stride;
        for (int n = 0; n < w; ++n) {
            row[n].origin = eye;
            row[n].direction = normalise(c + dx * double(n) + dy * double(m));
            row[n].t_min = 0.0;
            row[n].t_max = DBL_MAX;
        }
    });
}

void VolumeRayMarcher::render(RenderImage& image, const std::atomic<bool>& cancel) {
    const int W = image.width, H = image.height;
    setup_camera_rays(W, H);
    if (W <= 0 || H <= 0) return;
    const int stride = row_stride(H);
    const size_t n = volumes.size();
    for_each_row(H, 1, int64_t(W) * H * kCellsPerRay, [&](int r, int) {
        if (cancel.load(std::memory_order_relaxed)) return;
        const int y = int(int64_t(r) * stride % H);
        // Each row draws from a sequence of its own: a worker's generator
        // goes on from its earlier renders, and the preview of an unchanged
        // frame must not flicker whichever worker gets the row.
        ScopedRandomStream row_stream(uint64_t(y) + 1);
        SimpleLighting lighting;
        VolumeRaySample S(n);
        S.thread_index = uint32_t(worker_index());
        S.lighting = &lighting;
        const VolumeRay* rays = camera_cache_.rays.data() + size_t(y) * camera_cache_.row_stride;
        uint8_t* px = image.pixel(0, y);
        for (int x = 0; x < W; ++x) {
            S.reset_for_ray();
            S.ray_origin = rays[x].origin;
            S.ray_direction = rays[x].direction;
            S.t_min = rays[x].t_min;
            S.t_max = rays[x].t_max;
            if (S.t_max > S.t_min) volume_sample(S);
            px[4 * x + 0] = encode_srgb8(S.colour[0]);
            px[4 * x + 1] = encode_srgb8(S.colour[1]);
            px[4 * x + 2] = encode_srgb8(S.colour[2]);
            px[4 * x + 3] = 255;
        }
        if (row_done) row_done(y, px);
    });
}

}  // namespace nbx
