/*
 * Draws a container as white box lines, the bounds of a frame's voxels as green ones and, on
 * request, a checker pattern on one face of the container. draw_container_box builds a program,
 * guards GL state and calls draw_box_lines, which only supplies positions and relies on the
 * program and colour already current. draw_checker_plane builds a program of its own and puts the
 * earlier one back when done. Buffers and vertex arrays live for one call only, and a GL context
 * must be current.
 */
#include "Core/rendering/preview/container_box_drawing.h"

#include <array>
#include <cstdlib>

#include "Core/rendering/preview/preview_shader_sources.h"
#include "Core/util/gl_guards.h"
#include "Core/util/glsl_shader.h"

namespace nbx {

namespace {

// Compiles and links one of the local programs with its attribute names at
// locations 0 and 1 and makes it current when it linked; the program current
// before stays remembered in `program.previous_program()`.
bool build_local_program(GLSLShader& program, const std::string& vertex, const std::string& fragment,
                         const char* attribute0, const char* attribute1) {
    program.compile(false, vertex);
    program.compile(true, fragment);
    if (program.vertex_shader() == 0 || program.fragment_shader() == 0) return false;
    program.create_program();
    // Attribute locations count only for a link that follows, so both are set before bind().
    glBindAttribLocation(program.program(), 0, attribute0);
    glBindAttribLocation(program.program(), 1, attribute1);
    return program.bind();
}

// glUniform writes to the program that is current, so call this after build_local_program. A
// location of -1 means the program has no active uniform of that name.
void set_mvp(const GLSLShader& program, const Matrix4d& projection, const Matrix4d& modelview) {
    if (program.program() == 0) return;
    const GLint at = glGetUniformLocation(program.program(), "mvp_mat");
    if (at >= 0) glUniformMatrix4fv(at, 1, GL_FALSE, matrix4_to_float(matrix4_mul(projection, modelview)).data());
}

void restore_vertex_array(int* v) { glBindVertexArray(static_cast<GLuint>(v[0])); }

}  // namespace

// Takes its colour from the constant value of attribute 1, since its vertex array enables
// attribute 0 alone. The 16 vertices give two loops of four edges and four separate edges, twelve
// in all.
void draw_box_lines(const Box3d& box) {
    check_gl_error();
    const float x0 = static_cast<float>(box.min[0]), y0 = static_cast<float>(box.min[1]),
                z0 = static_cast<float>(box.min[2]);
    const float x1 = static_cast<float>(box.max[0]), y1 = static_cast<float>(box.max[1]),
                z1 = static_cast<float>(box.max[2]);
    const std::array<float, 48> v = {
        x0, y0, z0, x1, y0, z0, x1, y1, z0, x0, y1, z0,  // face at min z
        x0, y0, z1, x1, y0, z1, x1, y1, z1, x0, y1, z1,  // face at max z
        x0, y0, z0, x0, y0, z1, x1, y0, z0, x1, y0, z1,  // edges along z
        x1, y1, z0, x1, y1, z1, x0, y1, z0, x0, y1, z1};
    // A vertex array does not record the GL_ARRAY_BUFFER binding, so each has its own guard. They
    // restore the caller's bindings after the deletes below.
    ScopedBufferBinding array_buffer(GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING);
    ScopedGLState vertex_array(GL_VERTEX_ARRAY_BINDING, restore_vertex_array);
    GLuint vao = 0, buffer = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof v, v.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_LINE_LOOP, 0, 4);
    glDrawArrays(GL_LINE_LOOP, 4, 4);
    glDrawArrays(GL_LINES, 8, 8);
    glBindVertexArray(0);
    glDeleteBuffers(1, &buffer);
    glDeleteVertexArrays(1, &vao);
    check_gl_error();
}

void draw_checker_plane(const Matrix4d& projection, const Matrix4d& modelview, const Box3d& box,
                        const Vec3d& cell_size, const Vec3d& cell_offset, bool side) {
    check_gl_error();
    GLSLShader program;
    const int version = program.version();
    build_local_program(program, checker_vertex_source(version), checker_fragment_source(version), "pos",
                        "texcrd");
    // If no program object was made, nothing has been bound, and the current program is simply
    // asked for.
    const GLint remembered = program.program() != 0 ? program.previous_program()
                                                    : gl_get_integer(GL_CURRENT_PROGRAM);
    set_mvp(program, projection, modelview);

    int a = dominant_view_axis(modelview);
    // The sign picks the face and the magnitude is the axis plus one, so it must not be 0. For a =
    // -3 the plane lies at min z; with side false the flip to 3 puts it at max z.
    if (!side) a = -a;
    const int axis = std::abs(a) - 1;
    // The two axes within the plane: z and y for x, x and z for y, x and y for z.
    const int u = axis == 0 ? 2 : 0;
    const int v = axis == 1 ? 2 : 1;
    Vec3d o = box.min;
    if (a > 0) o[axis] = box.max[axis];
    Vec3d U{0, 0, 0}, V{0, 0, 0};
    U[u] = box.max[u] - box.min[u];
    V[v] = box.max[v] - box.min[v];
    // Strip order: the first three corners and the last three each form a triangle, together the
    // whole face. coords below must keep the same order.
    const Vec3d corners[4] = {o, o + V, o + U, o + U + V};
    // Coordinates count cells, and offset components 0 and 1 belong to u and v, whichever axes
    // these are. From -5 to 5 with cells of 0.5 and offset -0.5 they run from -9.5 to 10.5.
    const double u_lo = box.min[u] / cell_size[u] - cell_offset[0];
    const double u_hi = box.max[u] / cell_size[u] - cell_offset[0];
    const double v_lo = box.min[v] / cell_size[v] - cell_offset[1];
    const double v_hi = box.max[v] / cell_size[v] - cell_offset[1];
    double positions[12];
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c) positions[3 * i + c] = corners[i][c];
    const double coords[8] = {u_lo, v_lo, u_lo, v_hi, u_hi, v_lo, u_hi, v_hi};

    // Left for the caller's guards (blending) or as documented (fill).
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

    {
        ScopedBufferBinding array_buffer(GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING);
        ScopedGLState vertex_array(GL_VERTEX_ARRAY_BINDING, restore_vertex_array);
        GLuint vao = 0, buffers[2] = {0, 0};
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(2, buffers);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBufferData(GL_ARRAY_BUFFER, sizeof positions, positions, GL_STATIC_DRAW);
        glVertexAttribPointer(0, 3, GL_DOUBLE, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ARRAY_BUFFER, sizeof coords, coords, GL_STATIC_DRAW);
        glVertexAttribPointer(1, 2, GL_DOUBLE, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(1);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glBindVertexArray(0);
        glDeleteBuffers(2, buffers);
        glDeleteVertexArrays(1, &vao);
        // Done before release(), so that the program being released is no longer current.
        glUseProgram(static_cast<GLuint>(remembered));
        check_gl_error();
    }
    program.release();
}

void draw_container_box(const Matrix4d& projection, const Matrix4d& modelview, const IntBox& domain_voxels,
                        double domain_voxel_size, const std::optional<FrameVoxelBox>& frame, bool show_checker,
                        bool checker_side) {
    check_gl_error();
    GLSLShader program;
    const int version = program.version();
    // Has to be read before build_local_program makes the new program current.
    const GLint remembered = gl_get_integer(GL_CURRENT_PROGRAM);
    build_local_program(program, color_line_vertex_source(version), color_line_fragment_source(version), "pos",
                        "col");
    set_mvp(program, projection, modelview);
    {
        // The guards must come before the calls that change the state they save. They also undo
        // the blending that draw_checker_plane leaves set.
        ScopedGLEnable blend(GL_BLEND);
        ScopedGLIntegerPair blend_func(GL_BLEND_SRC, GL_BLEND_DST, [](int* v) {
            glBlendFunc(static_cast<GLenum>(v[0]), static_cast<GLenum>(v[1]));
        });
        ScopedGLEnable depth_test(GL_DEPTH_TEST);
        ScopedGLBoolean depth_mask(GL_DEPTH_WRITEMASK, [](GLboolean* v) { glDepthMask(v[0]); });
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        glEnable(GL_DEPTH_TEST);
        // Equal depth passes, so green lines that coincide with white ones still show.
        glDepthFunc(GL_LEQUAL);
        glDepthMask(GL_TRUE);

        glVertexAttrib4f(1, 1.0f, 1.0f, 1.0f, 1.0f);
        const Box3d domain = voxel_box_to_world(domain_voxels, domain_voxel_size);
        draw_box_lines(domain);
        // A frame with nothing in the container has no bounds to draw.
        if (frame && !frame->voxels.empty()) {
            glVertexAttrib4f(1, 0.0f, 1.0f, 0.0f, 1.0f);
            draw_box_lines(voxel_box_to_world(frame->voxels, frame->voxel_size));
        }
        // Comes after the lines, so its blending finds them already drawn.
        if (show_checker)
            draw_checker_plane(projection, modelview, domain,
                               Vec3d{domain_voxel_size, domain_voxel_size, domain_voxel_size},
                               Vec3d{-0.5, -0.5, -0.5}, checker_side);
        glUseProgram(static_cast<GLuint>(remembered));
        check_gl_error();
    }
    program.release();
}

}  // namespace nbx
