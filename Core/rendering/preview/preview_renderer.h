#pragma once
// Draws one scalar channel of a cached frame as a translucent volume in the
// OpenGL context current on the calling thread: the container's box is cut
// into planar slices, each filled by a program that looks the channel up in
// a 3-D texture, maps it through a transfer function (a value range over a
// colour table, 1-D, or a transfer curve pre-integrated over slabs, 2-D) and
// blends back to front. A single-slice mode shows one opaque cut.
//
// The caller (the container's viewport drawing) sets the public settings,
// uploads the channel into volume_texture with upload_if_changed and
// field_key, draws the box outline and calls draw() with the same matrices.
// Every piece of GL state draw() changes is restored before it returns.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/math/types/vector.h"
#include "Core/rendering/function1d.h"
#include "Core/rendering/preview/matrix_utils.h"
#include "Core/rendering/preview/slice_geometry.h"
#include "Core/util/gl_texture.h"
#include "Core/util/glsl_shader.h"

namespace nbx {

class RationalSpline;

// A 2-D table of RGBA entries whose rows are whole 256-byte blocks; its
// storage only grows.
struct PreintegratedTable {
    std::vector<Vec4f> storage;
    int pitch = 0;  // entries per row
    int width = 0, height = 0, depth = 0;
    const Vec4f* row(int r) const { return storage.data() + static_cast<size_t>(r) * pitch; }
};

// The pre-integrated table of a transfer curve for slabs of thickness dx:
// 256 x 256 entries, row = back value, column = front value (both over
// [0, 1] of the curve's knot range, as set_transfer_spline maps values).
// OpenMP rows.
void build_preintegrated_table(const RationalSpline& curve, const DiscreteFunction1D<Vec4f>& colors,
                               double opacity_scale, double dx, PreintegratedTable& table);

// The 256-entry table of a value range without a curve: entry i at x = i/255
// holds (s*c.rgb, 1 - exp(-s)) with c = colors(x) and s = x*opacity_scale*dx.
std::vector<Vec4f> build_linear_transfer_table(const DiscreteFunction1D<Vec4f>& colors,
                                               double opacity_scale, double dx);

class PreviewRenderer {
public:
    PreviewRenderer();
    ~PreviewRenderer();
    PreviewRenderer(const PreviewRenderer&) = delete;
    PreviewRenderer& operator=(const PreviewRenderer&) = delete;

    // Drops the curve; value v maps to (v - min)/(max - min), or with
    // `inverted` to -v/(max - min). An empty range counts as the double
    // epsilon wide.
    void set_value_range(double lo, double hi, bool inverted);
    // Keeps the curve; its knot range maps onto [0, 1] (an empty range, such
    // as one knot, counts as the double epsilon wide).
    void set_transfer_spline(std::shared_ptr<RationalSpline> spline);
    // Draws into the current context with 4 x 4 double matrices in OpenGL
    // order. Never throws GL errors; an allocation failure propagates.
    void draw(const Matrix4d& projection, const Matrix4d& modelview);

    // The transfer key of a draw with slice distance dx.
    std::string transfer_key(double dx) const;

    bool programs_built = false;
    double value_scale = 1.0;
    double value_offset = 0.0;
    PreintegratedTable preintegrated_table;
    GLSLShader ortho_1d_program;
    GLSLShader ortho_2d_program;
    GLSLShader perspective_1d_program;
    GLSLShader perspective_2d_program;
    int slice_mode = 3;
    std::string field_key;
    DiscreteFunction1D<Vec4f> transfer_colors;
    GLTexture volume_texture{GL_TEXTURE_3D, GL_R32F, GL_RED};
    std::shared_ptr<GLTexture> transfer_texture;
    double single_slice_fraction = 0.0;
    double slice_spacing = 0.0;
    double opacity_scale = 1.0;
    std::shared_ptr<RationalSpline> transfer_spline;
    uint8_t transfer_variant = 0;
    bool reverse_slicing = true;
    Box3d bounds;

    // How often the pre-integrated table was built; for tests and benchmarks.
    uint64_t table_builds = 0;

private:
    void build_programs();
    bool prepare_transfer(int slices, double dx);

    std::vector<Vec3f> vertices_;
    std::vector<Vec3f> cut_;
    std::vector<GLint> firsts_;
    std::vector<GLsizei> counts_;
};

}  // namespace nbx
