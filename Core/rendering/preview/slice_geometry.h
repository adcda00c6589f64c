#pragma once
// View-aligned slicing of a box: the box seen from one view, and the convex
// polygon where a plane perpendicular to the viewing axis cuts it. Both the
// OpenGL preview and the Direct3D slicing fill these polygons back to front,
// so they share this code. Pure functions, callable from any thread.
#include <cfloat>
#include <vector>

#include "Core/math/types/geometry.h"
#include "Core/math/types/vector.h"

namespace nbx {

// Axis-aligned box of doubles. The default is the unset box (+max minima,
// -max maxima), so that growing it by a point gives that point.
struct Box3d {
    Vec3d min{DBL_MAX, DBL_MAX, DBL_MAX};
    Vec3d max{-DBL_MAX, -DBL_MAX, -DBL_MAX};
};

// One box seen from one view.
//
// Corners: 0 (min,min,min), 1 (max,min,min), 2 (max,max,min),
// 3 (min,max,min), then 4 to 7 the same at max z.
struct SliceBox {
    Vec3d corners[8];       // view space after make_slice_box
    double depth_start = 0.0;  // view depth of the plane at slice fraction 0
    double depth_end = 0.0;    // view depth of the plane at slice fraction 1
    // Distance between those two planes measured in the box's own space:
    // callers divide it by their slice spacing to get the slice count.
    double depth_length = 0.0;
    Transform3d to_box{};   // view space back to the box's space
};

// The most view-aligned slices the viewports draw per voxel of the box's
// depth. The volume is sampled trilinearly, so along a ray its value is
// linear between neighbouring cell centres, and four samples a cell follow
// it closely; further slices add no detail, only cost: every slice covers
// the box's screen area, a slice density of a million made one redraw of a
// small box take minutes, and 1e12 overflowed the slice count.
constexpr double kMaxSlicesPerVoxel = 4.0;

// Distance between view-aligned slices at `density` slices per voxel (the
// container's slice density): the voxel size over the density, the density
// taken as at least 0.001 and at most kMaxSlicesPerVoxel. Both viewports
// slice the data box at this spacing.
double slice_spacing_for_density(double voxel_size, double density);

// Frame the points of one cut are ordered in.
struct PolygonSortFrame {
    Vec3f centroid;
    Vec3f axis_u;
    Vec3f axis_v;
};

// `view` maps the box's space to view space and must be invertible (a
// singular one makes to_box and depth_length non-finite). With `reverse`
// slice fraction 0 lies at the largest view depth instead of the smallest.
SliceBox make_slice_box(const Transform3d& view, const Box3d& box, bool reverse);

// Fills `points` (emptied first, its storage kept) with the cut of the box
// by the plane at slice fraction t, ordered around the polygon, in the box's
// space. Each edge contributes at most one point, its first corner included
// and its second excluded, so a plane through a corner gives duplicates.
// With fewer than three hits the list holds those hits unsorted and in view
// space: not a polygon, and callers draw nothing from it. t outside [0, 1]
// misses the box and gives an empty list.
void slice_box_polygon(const SliceBox& box, std::vector<Vec3f>& points, double t);

// The ordering helpers of slice_box_polygon (at least three points).
PolygonSortFrame make_polygon_sort_frame(const std::vector<Vec3f>& points);
// True when a comes before b going round the centroid: their angles from
// axis_u towards axis_v, from -pi to pi.
bool angle_less(const PolygonSortFrame& frame, const Vec3f& a, const Vec3f& b);

}  // namespace nbx
