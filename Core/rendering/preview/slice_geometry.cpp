#include "Core/rendering/preview/slice_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/math/types/transform3f.h"

namespace nbx {

namespace {

// Edges as (first corner, second corner), each running from the smaller to
// the larger coordinate along its axis: x edges, then y, then z.
constexpr int kEdges[12][2] = {{0, 1}, {3, 2}, {7, 6}, {4, 5}, {0, 3}, {1, 2},
                               {4, 7}, {5, 6}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

Vec3f normalized(const Vec3f& v) { return v * (1.0f / std::sqrt(dot(v, v))); }

float angle_of(const PolygonSortFrame& frame, const Vec3f& p) {
    const Vec3f d = p - frame.centroid;
    return std::atan2(dot(d, frame.axis_v), dot(d, frame.axis_u));
}

}  // namespace

double slice_spacing_for_density(double voxel_size, double density) {
    return voxel_size / std::clamp(density, 0.001, kMaxSlicesPerVoxel);
}

SliceBox make_slice_box(const Transform3d& view, const Box3d& box, bool reverse) {
    SliceBox r;
    r.to_box = transform_inverse(view);
    for (int k = 0; k < 8; ++k) {
        const bool hx = (k == 1 || k == 2 || k == 5 || k == 6);
        const bool hy = (k == 2 || k == 3 || k == 6 || k == 7);
        const bool hz = k >= 4;
        r.corners[k] = Vec3d{hx ? box.max[0] : box.min[0], hy ? box.max[1] : box.min[1],
                             hz ? box.max[2] : box.min[2]};
    }
    r.depth_start = std::numeric_limits<double>::infinity();
    r.depth_end = -std::numeric_limits<double>::infinity();
    for (Vec3d& c : r.corners) {
        c = transform_point(view, c);
        if (c[2] < r.depth_start) r.depth_start = c[2];
        if (c[2] > r.depth_end) r.depth_end = c[2];
    }
    if (reverse) std::swap(r.depth_start, r.depth_end);
    // A unit step along the view axis is to_box's third row in box space.
    r.depth_length = std::fabs(r.depth_end - r.depth_start) * length(r.to_box.m.a2);
    return r;
}

void slice_box_polygon(const SliceBox& box, std::vector<Vec3f>& points, double t) {
    points.clear();
    const double depth = box.depth_start + t * (box.depth_end - box.depth_start);
    for (const auto& e : kEdges) {
        const Vec3d& a = box.corners[e[0]];
        const Vec3d& b = box.corners[e[1]];
        double dz = b[2] - a[2];
        // An edge in the plane's direction: only its first corner can hit.
        if (dz == 0.0) dz = std::numeric_limits<double>::epsilon();
        const double s = (depth - a[2]) / dz;
        if (s >= 0.0 && s < 1.0) {
            const Vec3d p = a + s * (b - a);
            points.push_back(Vec3f{float(p[0]), float(p[1]), float(p[2])});
        }
    }
    if (points.size() < 3) return;

    const PolygonSortFrame frame = make_polygon_sort_frame(points);
    // Insertion sort: at most twelve points, and it stays within bounds even
    // when duplicates of a corner give undefined (NaN) angles.
    for (size_t i = 1; i < points.size(); ++i) {
        const Vec3f v = points[i];
        size_t j = i;
        while (j > 0 && angle_less(frame, v, points[j - 1])) {
            points[j] = points[j - 1];
            --j;
        }
        points[j] = v;
    }

    const Transform3f to_box = matrix34_to_float(box.to_box);
    for (Vec3f& p : points) p = transform_point(to_box, p);
}

PolygonSortFrame make_polygon_sort_frame(const std::vector<Vec3f>& points) {
    PolygonSortFrame f;
    Vec3f sum{0.0f, 0.0f, 0.0f};
    for (const Vec3f& p : points) sum += p;
    f.centroid = sum * (1.0f / float(points.size()));
    f.axis_u = normalized(points[0] - f.centroid);

    // The second axis comes from a point well away from axis_u's direction,
    // so the cross products below are not near zero.
    Vec3f w{};
    float best = std::numeric_limits<float>::infinity();
    for (size_t i = 1; i < points.size(); ++i) {
        const Vec3f wi = normalized(points[i] - f.centroid);
        const float alignment = std::fabs(dot(f.axis_u, wi));
        if (alignment <= 0.7f) {
            w = wi;
            break;
        }
        if (alignment < best) {
            best = alignment;
            w = wi;
        }
    }
    f.axis_v = normalized(cross(cross(f.axis_u, w), f.axis_u));
    return f;
}

bool angle_less(const PolygonSortFrame& frame, const Vec3f& a, const Vec3f& b) {
    return angle_of(frame, a) < angle_of(frame, b);
}

}  // namespace nbx
