/*
 * Turns one container's settings into numbers for drawing: a scale and offset for voxel values, a
 * slice spacing, and a table of colour and opacity for a slab between two values. The table comes
 * from the transfer curve and the colour table: their integrals and point values are sampled
 * first, then each entry combines the samples of its front and back value. A byte-wise hash,
 * carried from one field to the next, gives the key of the voxel source.
 */
#include "Core/d3d/container_render_info.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Core/rendering/preview/point_transfer.h"

namespace nbx {

// An empty range returns the hash as it came in, so an empty channel or path leaves the running
// value unchanged.
uint64_t fnv1_bytes(const void* bytes, size_t count, uint64_t hash) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        hash *= 0x100000001b3ull;
        hash ^= p[i];
    }
    return hash;
}

namespace {

template <class T>
uint64_t fnv1_le(T value, uint64_t hash) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // this platform is little-endian
    return fnv1_bytes(bytes, sizeof(T), hash);
}

}  // namespace

uint64_t content_key(const std::string& channel, const std::string& cache_path, int32_t frame,
                     double display_time) {
    uint64_t h = fnv1_bytes(channel.data(), channel.size(), kFnv1Start);
    h = fnv1_bytes(cache_path.data(), cache_path.size(), h);
    h = fnv1_le(frame, h);
    return fnv1_le(display_time, h);
}

float ContainerRenderInfo::slice_spacing() const {
    if (slice_density > 0.0f) return static_cast<float>(slice_spacing_for_density(data_voxel_size, slice_density));
    return 0.0f;
}

// With knots from 2 to 6 the scale is 0.25 and the offset -0.5, so 2 maps to 0 and 6 to 1. A range
// of zero is replaced before the division, which keeps the scale finite.
void ContainerRenderInfo::set_value_range_from_spline(const RationalSpline& spline) {
    const float hi = spline.max_value();
    const float lo = spline.min_value();
    float range = hi - lo;
    if (range == 0.0f) range = static_cast<float>(kSmallestValueRange);
    value_scale = 1.0f / range;
    value_offset = -lo * value_scale;
}

void ContainerRenderInfo::build_preintegration_table(PreintegrationTable& table) const {
    if (!transfer_spline) {
        table.width = 0;
        table.height = 1;
        table.values.clear();
        return;
    }
    const RationalSpline& spline = *transfer_spline;
    spline.update();
    DiscreteFunction1D<float> fa;
    DiscreteFunction1D<Vec4f> fc;
    spline.tabulate(nullptr, 0.001f, fa, 256);
    spline.tabulate_rgba(&colour_table, 0.001f, fc, 256);
    // The integrals stay integrals over x; only their domain becomes 0..1,
    // the transfer coordinate's range.
    auto relabel = [](auto& f) {
        if (f.x_max - f.x_min > 0.0) {
            f.x_min = 0.0;
            f.x_max = 1.0;
            f.width = 1.0;
        }
    };
    relabel(fa);
    relabel(fc);
    const float lo = spline.min_value();
    const float hi = spline.max_value();
    const double r = double(hi) - double(lo);
    const double k_r = r > 0.0 ? 1.0 / r : 1.0;
    // The slab thickness stays 1 when the density is not positive or the spacing comes out as 0.
    double d = 1.0;
    if (slice_density > 0.0f) {
        const double q = slice_spacing_for_density(double(data_voxel_size), double(slice_density));
        if (q != 0.0) d = q;
    }
    const double sigma = density_scale;
    const int n = 256;
    // The point transfer at each table coordinate, and its colour.
    std::vector<float> kappas(n);
    std::vector<Vec4f> colours(n);
    for (int i = 0; i < n; ++i) {
        kappas[size_t(i)] = point_transfer(spline, i / 255.0);
        colours[size_t(i)] = colour_table.evaluate(kappas[size_t(i)]);
    }
    // Knots at one x leave nothing to pre-integrate: a slab takes the mean
    // of the point transfers at its two ends.
    const bool points_only = knots_span_no_width(spline);
    table.width = n;
    table.height = n;
    table.values.assign(size_t(n) * n, Vec4f{});
    Vec4f* out = table.values.data();
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) {
        const double s_f = i / 255.0;
        for (int j = 0; j < n; ++j) {
            const double s_b = j / 255.0;
            double h;
            double rgb[3];
            // Equal ends would divide by zero in the other branch. Neighbouring coordinates lie
            // 1/255, about 0.0039, apart, so the tolerance catches just the diagonal i == j.
            if (std::fabs(s_f - s_b) < double(1e-4f) || points_only) {
                const double kappa = (double(kappas[size_t(i)]) + double(kappas[size_t(j)])) / 2.0;
                for (int c = 0; c < 3; ++c)
                    rgb[c] = (double(colours[size_t(i)][c]) + double(colours[size_t(j)][c])) / 2.0 * d * k_r;
                h = kappa * d * k_r;
            } else {
                const double m = d * k_r / (s_f - s_b);
                h = (double(fa.evaluate(s_f)) - double(fa.evaluate(s_b))) * m;
                const Vec4f cf = fc.evaluate(s_f);
                const Vec4f cb = fc.evaluate(s_b);
                for (int c = 0; c < 3; ++c) rgb[c] = (double(cf[c]) - double(cb[c])) * m;
            }
            // Absorption along the slab: sigma * h of 0 gives opacity 0, 0.5 gives about 0.39, and
            // large values approach 1. Row i is written by one iteration alone, so the parallel
            // rows share no element.
            out[size_t(i) * n + j] = Vec4f{float(rgb[0]), float(rgb[1]), float(rgb[2]),
                                          float(1.0 - std::exp(-sigma * h))};
        }
    }
}

}  // namespace nbx
