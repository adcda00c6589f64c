/*
 * Draws a volume texture as a stack of blended slices from back to front, or as one unblended
 * slice. A draw derives the slice count and thickness from the bounds and the view, brings the
 * transfer texture up to date for that thickness, then sends the polygons in one multi-draw call.
 * With a transfer curve the texture is a pre-integrated 2-D table, without one a 1-D colour table,
 * and the program is picked by the same test. The setters for the range and the curve write the
 * same value mapping, so the later call wins. A current OpenGL context is needed for drawing.
 */
#include "Core/rendering/preview/preview_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/math/grid/grid_loops.h"
#include "Core/math/rational_spline.h"
#include "Core/rendering/preview/point_transfer.h"
#include "Core/rendering/preview/preview_shader_sources.h"
#include "Core/util/gl_guards.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// An empty value range (lo = hi, or a curve with one knot or all knots at
// one x) would make the scale infinite and every transfer coordinate NaN.
constexpr double kSmallestRange = 2.220446049250313e-16;

// Entry i stands for coordinate i / 255, so the first and last entries fall exactly on 0 and 1.
// The divisors of 255.0 below have to change together with this size.
constexpr int kTableSize = 256;

void append_bytes(std::string& key, const void* p, size_t n) {
    key.append(static_cast<const char*>(p), n);
}

// Writes to the program in use, so the program must be bound first. A name the linked program does
// not use has location -1 and is skipped. The matrix is already in column order, hence no
// transpose.
void set_uniform_matrix(GLuint program, const char* name, const Matrix4f& m) {
    const GLint at = glGetUniformLocation(program, name);
    if (at >= 0) glUniformMatrix4fv(at, 1, GL_FALSE, m.data());
}

void set_uniform_float(GLuint program, const char* name, double v) {
    const GLint at = glGetUniformLocation(program, name);
    if (at >= 0) glUniform1f(at, static_cast<float>(v));
}

void set_uniform_int(GLuint program, const char* name, int v) {
    const GLint at = glGetUniformLocation(program, name);
    if (at >= 0) glUniform1i(at, v);
}

// Tests the bottom row of the projection, which is (0, 0, 0, 1) when w stays constant. A usual
// perspective matrix has -1 at value 11, so the deviation is 1 and the test fails.
bool is_orthographic(const Matrix4d& p) {
    const double off = std::max({std::fabs(p[3]), std::fabs(p[7]), std::fabs(p[11]), std::fabs(p[15] - 1.0)});
    return off < 1e-6;
}

void restore_active_texture(int* v) { glActiveTexture(static_cast<GLenum>(v[0])); }

}  // namespace

// Row r and column c describe a slab whose two ends have the coordinates r / 255 and c / 255. The
// opacity and colour come from differences of the tabulated functions p and q between those ends,
// which spares an integration for each pair.
void build_preintegrated_table(const RationalSpline& curve, const DiscreteFunction1D<Vec4f>& colors,
                               double opacity_scale, double dx, PreintegratedTable& table) {
    curve.update();
    DiscreteFunction1D<float> p;
    DiscreteFunction1D<Vec4f> q;
    curve.tabulate(nullptr, 0.001f, p, kTableSize);
    curve.tabulate_rgba(&colors, 0.001f, q, kTableSize);
    // The tables are relabelled to run from 0 to 1, so the loops can look them up by transfer
    // coordinate instead of by voxel value.
    if (p.width > 0) {
        p.x_min = 0.0;
        p.x_max = 1.0;
        p.width = 1.0;
    }
    if (q.width > 0) {
        q.x_min = 0.0;
        q.x_max = 1.0;
        q.width = 1.0;
    }
    const float range = curve.max_value() - curve.min_value();
    // A curve without width takes a factor of 1 instead of dividing by zero.
    const double k0 = range > 0.0f ? 1.0 / range : 1.0;

    table.width = table.height = kTableSize;
    table.depth = 1;
    // Rounds the row length up to a multiple of 16 entries; 256 is one already, so rows have no
    // padding at this size. Row offsets and the upload must both use the pitch, not the width.
    table.pitch = (kTableSize + 15) / 16 * 16;
    const size_t entries = static_cast<size_t>(table.pitch) * kTableSize;
    if (table.storage.size() < entries) table.storage.resize(entries + 1);

    const float k = static_cast<float>(k0 * dx);
    // The point transfer at each table coordinate, and its colour.
    float point[kTableSize];
    Vec4f point_colour[kTableSize];
    // Each value serves a whole row and a whole column, so it is evaluated once here rather than
    // inside the pair loop.
    for (int i = 0; i < kTableSize; ++i) {
        point[i] = point_transfer(curve, i / 255.0);
        point_colour[i] = colors.evaluate(point[i]);
    }
    // Knots at one x leave nothing to pre-integrate: a slab takes the mean
    // of the point transfers at its two ends.
    const bool points_only = knots_span_no_width(curve);
    // A row writes only its own stretch of storage and otherwise reads shared data, so the rows do
    // not depend on each other's order.
    for_each_row(kTableSize, 1, int64_t(kTableSize) * kTableSize, [&](int r, int) {
        Vec4f* out = table.storage.data() + static_cast<size_t>(r) * table.pitch;
        const double b = r / 255.0;
        const Vec4f qb = q.evaluate(b);
        const float pb = p.evaluate(b);
        for (int c = 0; c < kTableSize; ++c) {
            const double f = c / 255.0;
            // Equal ends would give 0 / 0 in the quotient. Neighbouring coordinates differ by 1 /
            // 255, about 0.0039, so the tolerance catches the diagonal and nothing else.
            if (std::fabs(b - f) < 0.0001f || points_only) {
                const float y = (point[c] + point[r]) / 2.0f;
                const Vec4f col = (point_colour[c] + point_colour[r]) * 0.5f;
                out[c] = Vec4f{k * col[0], k * col[1], k * col[2],
                               static_cast<float>(1.0 - std::exp(-opacity_scale * k * y))};
            } else {
                // h changes sign with the differences it multiplies, so swapping the ends gives
                // the same entry: -0.2 / -0.4 and 0.2 / 0.4 are both 0.5.
                const double h = k0 * dx / (b - f);
                const Vec4f qf = q.evaluate(f);
                const float pf = p.evaluate(f);
                out[c] = Vec4f{static_cast<float>((qb[0] - qf[0]) * h), static_cast<float>((qb[1] - qf[1]) * h),
                               static_cast<float>((qb[2] - qf[2]) * h),
                               static_cast<float>(1.0 - std::exp(-opacity_scale * (pb - pf) * h))};
            }
        }
    });
}

// Opacity here is the coordinate itself, scaled by opacity_scale and the slab thickness. For x =
// 1, a scale of 2 and dx = 0.5, s is 1 and alpha is 1 - exp(-1), about 0.632. The colours are
// already weighted by s, as the blending in draw expects.
std::vector<Vec4f> build_linear_transfer_table(const DiscreteFunction1D<Vec4f>& colors, double opacity_scale,
                                               double dx) {
    std::vector<Vec4f> table(kTableSize);
    for (int i = 0; i < kTableSize; ++i) {
        const double x = i / 255.0;
        const Vec4f c = colors.evaluate(x);
        const double s = x * opacity_scale * dx;
        table[static_cast<size_t>(i)] = Vec4f{static_cast<float>(s * c[0]), static_cast<float>(s * c[1]),
                                              static_cast<float>(s * c[2]), static_cast<float>(1.0 - std::exp(-s))};
    }
    return table;
}

PreviewRenderer::PreviewRenderer() = default;

// Releases OpenGL objects, so their context should be current. The transfer texture is held by a
// shared pointer: resetting it frees the texture only when no other owner is left.
PreviewRenderer::~PreviewRenderer() {
    transfer_spline.reset();
    transfer_texture.reset();
    volume_texture.release();
    transfer_colors.values.clear();
    field_key.clear();
    perspective_2d_program.release();
    perspective_1d_program.release();
    ortho_2d_program.release();
    ortho_1d_program.release();
}

void PreviewRenderer::set_value_range(double lo, double hi, bool inverted) {
    transfer_spline.reset();
    double d = std::max(lo, hi) - std::min(lo, hi);
    if (d == 0.0) d = kSmallestRange;
    if (inverted) {
        value_scale = -1.0 / d;
        value_offset = 0.0;
    } else {
        // With a range of 100 to 300 the scale is 0.005 and the offset -0.5, so a value of 200
        // lands at 0.5. The two limits may come in either order.
        value_scale = 1.0 / d;
        value_offset = -value_scale * std::min(lo, hi);
    }
}

// Replaces the value mapping by one that sends the first knot to 0 and the last to 1: knots from
// 10 to 30 give a scale of 0.05 and an offset of -0.5. A null curve returns the renderer to the
// 1-D table but keeps the mapping as it was. The mapping is computed only here, so moving the end
// knots later calls for another call.
void PreviewRenderer::set_transfer_spline(std::shared_ptr<RationalSpline> spline) {
    transfer_spline = std::move(spline);
    if (!transfer_spline) return;
    transfer_spline->update();
    const float lo = transfer_spline->min_value();
    const float hi = transfer_spline->max_value();
    double d = static_cast<double>(hi - lo);
    if (d == 0.0) d = kSmallestRange;
    value_scale = 1.0 / d;
    value_offset = -static_cast<double>(lo) * value_scale;
}

// Joins the raw bytes of the inputs to the pre-integrated table, so equal keys mean the uploaded
// table can be kept. The transfer variant is not passed to the table builder, yet a change of it
// still forces a rebuild.
std::string PreviewRenderer::transfer_key(double dx) const {
    std::string key;
    if (transfer_spline) {
        // Knots are keyed as raw memory. Padding bytes would have arbitrary contents and could
        // make equal curves look different, so a change in the knot's layout must stop the build
        // here.
        static_assert(sizeof(RationalSpline::Knot) == 36, "nine 4-byte values per knot");
        for (const RationalSpline::Knot& k : transfer_spline->knots()) append_bytes(key, &k, sizeof k);
    }
    for (const Vec4f& v : transfer_colors.values) {
        const float c[4] = {v[0], v[1], v[2], v[3]};
        append_bytes(key, c, sizeof c);
    }
    append_bytes(key, &opacity_scale, sizeof opacity_scale);
    append_bytes(key, &transfer_variant, sizeof transfer_variant);
    append_bytes(key, &dx, sizeof dx);
    return key;
}

// Compiles the shaders only; a program object is created in draw when its combination is first
// used. The shader version is asked of one program and applied to all four.
void PreviewRenderer::build_programs() {
    const int v = ortho_2d_program.version();
    const std::string frag_2d = slice_fragment_source_2d(v);
    const std::string frag_1d = slice_fragment_source_1d(v);
    struct Build {
        GLSLShader* program;
        std::string vertex;
        const std::string* fragment;
    };
    const std::string ortho = slice_vertex_source_ortho(v);
    const std::string perspective = slice_vertex_source_perspective(v);
    const Build builds[] = {{&ortho_2d_program, ortho, &frag_2d},
                            {&ortho_1d_program, ortho, &frag_1d},
                            {&perspective_2d_program, perspective, &frag_2d},
                            {&perspective_1d_program, perspective, &frag_1d}};
    for (const Build& b : builds) {
        if (!b.program->compile(false, b.vertex)) log_message("Failed to add vertex shader", 3);
        if (!b.program->compile(true, *b.fragment)) log_message("Failed to add fragment shader", 3);
    }
    // Set even after a failed compile, so the failure is logged once rather than at every draw.
    programs_built = true;
}

// Fills transfer_texture for this draw (steps that may rebuild the
// pre-integrated table); false only when nothing can be drawn.
bool PreviewRenderer::prepare_transfer(int slices, double dx) {
    auto replace_texture = [&](GLenum target) {
        // A texture object cannot change its target once bound, so switching between the curve and
        // the plain colours needs a new object. With the same target the old one is reused.
        if (transfer_texture && transfer_texture->target() == target) return;
        transfer_texture = std::make_shared<GLTexture>(target, GL_RGBA32F, GL_RGBA);
        transfer_texture->bind_unit(GL_TEXTURE1);
    };
    if (transfer_spline) {
        if (slices <= 1) return true;  // the 2-D table of an earlier draw
        // The slice thickness is part of the key, so a change in slice spacing or box depth that
        // alters dx rebuilds the table.
        const std::string key = transfer_key(dx);
        if (transfer_texture && transfer_texture->target() == GL_TEXTURE_2D && transfer_texture->key() == key)
            return true;
        build_preintegrated_table(*transfer_spline, transfer_colors, opacity_scale, dx, preintegrated_table);
        ++table_builds;
        replace_texture(GL_TEXTURE_2D);
        // The key is cleared before the upload and set again only on success. After a failure the
        // next draw finds no match and tries again, instead of trusting half-replaced contents.
        transfer_texture->set_key(std::string());
        if (transfer_texture->upload_host(reinterpret_cast<const float*>(preintegrated_table.storage.data()),
                                          preintegrated_table.width, preintegrated_table.height, 1,
                                          preintegrated_table.pitch))
            transfer_texture->set_key(key);
        else
            log_message("Failed to upload transfer texture", 3);
        return true;
    }
    replace_texture(GL_TEXTURE_1D);
    bool ok;
    // The 1-D table has no key and is uploaded at every draw. One slice takes the colours
    // unscaled, because no thickness is accumulated.
    if (slices > 1) {
        const std::vector<Vec4f> table = build_linear_transfer_table(transfer_colors, opacity_scale, dx);
        ok = transfer_texture->upload_host(reinterpret_cast<const float*>(table.data()),
                                           static_cast<int>(table.size()), 0, 0, 0);
    } else {
        ok = transfer_texture->upload_host(reinterpret_cast<const float*>(transfer_colors.values.data()),
                                           static_cast<int>(transfer_colors.values.size()), 0, 0, 0);
    }
    if (!ok) log_message("Failed to upload transfer texture", 3);
    return true;
}

void PreviewRenderer::draw(const Matrix4d& projection, const Matrix4d& modelview) {
    if (!programs_built) build_programs();
    check_gl_error();

    const bool ortho = is_orthographic(projection);
    const Matrix4f mt = box_to_unit_transform(bounds);
    // Only the upper three rows are taken over, so the modelview is expected to be affine.
    Transform3d view{};
    view.m.a0 = Vec3d{modelview[0], modelview[1], modelview[2]};
    view.m.a1 = Vec3d{modelview[4], modelview[5], modelview[6]};
    view.m.a2 = Vec3d{modelview[8], modelview[9], modelview[10]};
    view.t = Vec3d{modelview[12], modelview[13], modelview[14]};
    const SliceBox box = make_slice_box(view, bounds, reverse_slicing);
    // A positive spacing gives at least two slices, so n == 1 means single-slice mode everywhere
    // below. A depth of 10 with a spacing of 3 gives ceil(3.33) = 4 slices of 2.5 each; with a
    // spacing of 20 it gives 2 slices of 5.
    const int n = slice_spacing > 0.0
                      ? std::max(2, static_cast<int>(std::ceil(box.depth_length / slice_spacing)))
                      : 1;
    const double dx = box.depth_length / n;

    // The host's state, restored in reverse order on every way out. Texture
    // bindings are saved and restored per unit: the 1-D and 2-D tables live
    // on unit 1, the volume on unit 0, and no other unit is touched.
    ScopedGLState active(GL_ACTIVE_TEXTURE, restore_active_texture);
    ScopedUnitTextureBinding unit1_1d(GL_TEXTURE1, GL_TEXTURE_1D);
    ScopedUnitTextureBinding unit1_2d(GL_TEXTURE1, GL_TEXTURE_2D);
    ScopedUnitTextureBinding unit0_3d(GL_TEXTURE0, GL_TEXTURE_3D);
    ScopedProgram program_guard;
    ScopedGLEnable blend(GL_BLEND);
    ScopedGLIntegerPair blend_func(GL_BLEND_SRC, GL_BLEND_DST, [](int* v) {
        glBlendFunc(static_cast<GLenum>(v[0]), static_cast<GLenum>(v[1]));
    });

    if (n > 1) {
        glEnable(GL_BLEND);
        // The table colours already carry their slab's weight, so the source factor is one. An
        // alpha of 0.25 keeps 0.75 of what lies behind, which is right only when slices arrive
        // back to front.
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
        glDisable(GL_BLEND);
    }
    // Must come after the unit guards, since a new texture is bound to unit 1 in here.
    prepare_transfer(n, dx);

    if (transfer_texture && !transfer_texture->bind_unit(GL_TEXTURE1)) {
        log_message("Failed to bind texture", 3);
        return;
    }
    if (!volume_texture.bind_unit(GL_TEXTURE0)) {
        log_message("Failed to upload 3D texture", 3);
        return;
    }
    GLSLShader& program = ortho ? (transfer_spline ? ortho_2d_program : ortho_1d_program)
                                : (transfer_spline ? perspective_2d_program : perspective_1d_program);
    if (program.program() == 0 && program.vertex_shader() != 0) {
        program.create_program();
        // An attribute location takes effect at the next link, so it is set before the first bind.
        // Index 0 has to match the vertex attribute set up at the end of this method.
        glBindAttribLocation(program.program(), 0, "pos");
    }
    if (!program.bind()) {
        log_message("Failed to bind shader", 3);
        return;
    }
    const GLuint p = program.program();
    // The sampler values are the texture units bound above: the volume on 0 and the transfer table
    // on 1.
    set_uniform_int(p, "volume", 0);
    set_uniform_int(p, "transfer", 1);
    set_uniform_float(p, "m", value_scale);
    set_uniform_float(p, "a", value_offset);
    set_uniform_float(p, "dx", dx);
    set_uniform_matrix(p, "mv_mat_inv", matrix4_to_float(invert_matrix4(modelview)));
    set_uniform_matrix(p, "mvp_mat", matrix4_to_float(matrix4_mul(projection, modelview)));
    set_uniform_matrix(p, "mt_mat", mt);

    ScopedGLState polygon_mode(GL_POLYGON_MODE, [](int* v) {
        glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(v[0]));
    });
    ScopedGLEnable depth_test(GL_DEPTH_TEST);
    ScopedGLState depth_func(GL_DEPTH_FUNC, [](int* v) { glDepthFunc(static_cast<GLenum>(v[0])); });
    ScopedGLBoolean depth_mask(GL_DEPTH_WRITEMASK, [](GLboolean* v) { glDepthMask(v[0]); });
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    // Stacked slices are still hidden by nearer geometry already in the depth buffer, but being
    // translucent they leave no depth of their own. A single slice keeps the host's write mask.
    if (n > 1) glDepthMask(GL_FALSE);

    // The slices, back to front, in one buffer and one multi-draw call.
    vertices_.clear();
    firsts_.clear();
    counts_.clear();
    // Records the start before appending, so firsts_ and counts_ stay parallel to the polygons. A
    // cut with fewer than three corners keeps its entry with a count of 0, which draws nothing.
    auto add_polygon = [&](const std::vector<Vec3f>& points, bool drawn) {
        firsts_.push_back(static_cast<GLint>(vertices_.size()));
        counts_.push_back(drawn ? static_cast<GLsizei>(points.size()) : 0);
        vertices_.insert(vertices_.end(), points.begin(), points.end());
    };
    if (slice_mode == 3) {
        if (n > 1) {
            for (int i = n - 1; i >= 0; --i) {
                // Samples the middle of each slab: four slices give the fractions 0.875, 0.625,
                // 0.375 and 0.125, in that order.
                slice_box_polygon(box, cut_, static_cast<double>((static_cast<float>(i) + 0.5f) / static_cast<float>(n)));
                add_polygon(cut_, cut_.size() >= 3);
            }
        } else {
            slice_box_polygon(box, cut_, single_slice_fraction);
            add_polygon(cut_, cut_.size() >= 3);
        }
    } else {
        const int d = dominant_view_axis(modelview);
        // Any mode other than 3 is overwritten with the axis found for this view, 0 to 2, so the
        // choice follows the camera from draw to draw.
        slice_mode = std::abs(d) - 1;
        if (n == 1) {
            cut_.clear();
            axis_slice_quad(slice_mode, cut_, static_cast<float>(single_slice_fraction), bounds);
            add_polygon(cut_, cut_.size() >= 3);
        } else {
            for (int k = 0; k < n; ++k) {
                // When the eye looks along the positive axis the far end has the highest index, so
                // four slices go 3, 2, 1, 0; otherwise they go 0, 1, 2, 3. The wrong direction
                // would break the back-to-front blending.
                const int j = d > 0 ? n - 1 - k : k;
                // axis_slice_quad appends, so without this each polygon would also contain the
                // corners of the earlier ones.
                cut_.clear();
                axis_slice_quad(slice_mode, cut_, (static_cast<float>(j) + 0.5f) / static_cast<float>(n), bounds);
                add_polygon(cut_, cut_.size() >= 3);
            }
        }
    }

    {
        // The array buffer binding is not part of the vertex array state, so each has its own
        // guard. Both restore the host's bindings at the end of this block, after the temporary
        // objects are deleted.
        ScopedGLState vertex_array(GL_VERTEX_ARRAY_BINDING, [](int* v) {
            glBindVertexArray(static_cast<GLuint>(v[0]));
        });
        ScopedBufferBinding array_buffer(GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING);
        GLuint vao = 0, buffer = 0;
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices_.size() * sizeof(Vec3f)), vertices_.data(),
                     GL_STATIC_DRAW);
        // The attribute remembers the buffer bound at this moment, so this has to follow
        // glBindBuffer; the null pointer is an offset of 0 into that buffer.
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        static_assert(sizeof(Vec3f) == 3 * sizeof(float), "tightly packed vertices");
        // A fan fills a convex polygon from its first corner. The polygons are drawn in array
        // order, which keeps the back-to-front order built above.
        if (!firsts_.empty())
            glMultiDrawArrays(GL_TRIANGLE_FAN, firsts_.data(), counts_.data(), static_cast<GLsizei>(firsts_.size()));
        glBindVertexArray(0);
        glDeleteBuffers(1, &buffer);
        glDeleteVertexArrays(1, &vao);
        check_gl_error();
    }
}

}  // namespace nbx
