#pragma once
// Everything the Direct3D viewport needs to draw one container in one
// redraw: which voxels (and a key naming their source), the container's
// matrix and boxes, the slicing settings and the transfer from voxel values
// to colour and opacity. The host integration fills it from the container
// object; this record and its tables need no host.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/math/mfield.h"
#include "Core/math/rational_spline.h"
#include "Core/rendering/function1d.h"
#include "Core/rendering/preview/matrix_utils.h"
#include "Core/rendering/preview/slice_geometry.h"

namespace nbx {

// Slice modes: slices facing the viewer, or one slice across the box's
// dominant axis.
constexpr uint32_t SLICE_MODE_VIEW = 3;
constexpr uint32_t SLICE_MODE_AXIS = 0;

// The smallest range a value mapping divides by: a curve whose knots share
// one x, or a channel range of zero width, would otherwise map every value
// to an infinite or NaN coordinate.
constexpr double kSmallestValueRange = 2.220446049250313e-16;

// Continues a 64-bit FNV-1 hash (multiply by the prime, then XOR the byte).
constexpr uint64_t kFnv1Start = 0xcbf29ce484222325ull;
uint64_t fnv1_bytes(const void* bytes, size_t count, uint64_t hash);

// The key of a voxel source: FNV-1 over the channel name, the cache path,
// the frame (four bytes, little-endian) and the display time (the double's
// eight bytes, little-endian).
uint64_t content_key(const std::string& channel, const std::string& cache_path, int32_t frame,
                     double display_time);

// The 256 x 256 pre-integrated table: rows are the front value, columns the
// back value (entry row * width + column). Empty (0 x 1) without a curve.
struct PreintegrationTable {
    int width = 0;
    int height = 0;
    std::vector<Vec4f> values;
};

struct ContainerRenderInfo {
    std::string channel;
    std::string cache_path;
    int32_t frame = -1;
    double display_time = 0.0;
    uint64_t content_key = 0;
    bool found_container = false;
    Matrix4d container_matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Box3d domain_box;
    Box3d data_box;
    float container_voxel_size = 1.0f;
    float data_voxel_size = 1.0f;
    bool data_flag = false;
    bool show_boxes = false;
    float slice_density = 0.0f;
    float slice_position = 0.0f;
    uint32_t slice_mode = SLICE_MODE_VIEW;
    float density_scale = 1.0f;
    MField display_field;
    DiscreteFunction1D<Vec4f> colour_table;
    std::unique_ptr<RationalSpline> transfer_spline;
    float value_scale = 1.0f;
    float value_offset = 0.0f;

    // Distance between neighbouring slices in grid units: the data voxel
    // size over the slice density (slice_spacing_for_density) when the
    // density is positive, else 0.
    float slice_spacing() const;
    // Value scale and offset mapping the curve's knot x range onto 0..1.
    void set_value_range_from_spline(const RationalSpline& spline);
    // Fills the pre-integrated table from the transfer curve and the colour
    // table, rows in parallel; without a curve the table becomes 0 x 1.
    void build_preintegration_table(PreintegrationTable& table) const;
};

}  // namespace nbx
