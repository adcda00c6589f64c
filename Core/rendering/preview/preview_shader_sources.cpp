/*
 * Assembles each shader as one string: a version directive, the declarations, and a fixed body
 * into which words_for splices the terms that changed between GLSL versions. The two slice vertex
 * stages share their opening through slice_vertex_head and differ in how they place the back
 * sample point. Stages meet by name, so a varying such as texcrd0 must be spelled the same in the
 * vertex and fragment text that are linked together.
 */
#include "Core/rendering/preview/preview_shader_sources.h"

namespace nbx {

namespace {

// The only words that differ between GLSL 1.20 and later versions.
struct GlslWords {
    const char* vertex_in;
    const char* vertex_out;
    const char* fragment_in;
    const char* output_declaration;
    const char* output_name;
    const char* lookup_3d;
    const char* lookup_2d;
    const char* lookup_1d;
};

// Only the exact number 120 selects the old words; any other number gets in/out, which GLSL has
// from 1.30 on. An empty lookup suffix leaves the plain overloaded texture().
GlslWords words_for(int version) {
    if (version == 120)
        return {"attribute", "varying", "varying", "", "gl_FragColor", "3D", "2D", "1D"};
    return {"in", "out", "in", "out vec4 out_col;", "out_col", "", "", ""};
}

// The newline matters: a directive runs to the end of its line, and the rest of the shader follows
// as one long line.
std::string version_line(int version) { return "#version " + std::to_string(version) + "\n"; }

std::string slice_vertex_head(int version) {
    const GlslWords w = words_for(version);
    return version_line(version) +
           "uniform float dx; uniform mat4 mvp_mat; uniform mat4 mv_mat_inv; uniform mat4 mt_mat; " +
           w.vertex_in + " vec3 pos; " + w.vertex_out + " vec3 texcrd0; " + w.vertex_out +
           " vec3 texcrd1; vec3 e2v(vec4 p) {     return (mt_mat*p).xyz; }";
}

}  // namespace

// Column 2 of the inverse modelview is the viewer's z axis in object space, and OpenGL looks down
// -z, hence the sign. Normalizing it makes dx a distance in object units whatever the view's
// scale.
std::string slice_vertex_source_ortho(int version) {
    return slice_vertex_head(version) +
           "void main() {     vec3 vdir = normalize(-mv_mat_inv[2].xyz);     vec4 back_vert = "
           "vec4(1.,1.,1.,1.);     back_vert.xyz = pos + vdir*dx;     texcrd0 = e2v(vec4(pos,1));  "
           "   texcrd1 = e2v(back_vert);     gl_Position = mvp_mat*vec4(pos,1); }";
}

std::string slice_vertex_source_perspective(int version) {
    return slice_vertex_head(version) +
           "void main() {     vec4 vpos = mv_mat_inv[3];     vec3 vdir = "
           "normalize(-mv_mat_inv[2].xyz);     vec3 eye_to_vert = normalize(pos - vpos.xyz);     "
           "vec4 back_vert = vec4(1.,1.,1.,1.);     back_vert.xyz = pos + eye_to_vert*(dx / "
           "dot(vdir, eye_to_vert));     texcrd0 = e2v(vec4(pos,1));     texcrd1 = "
           "e2v(back_vert);     gl_Position = mvp_mat*vec4(pos,1); }";
}

// The front value goes to s.x and picks the column, the back value to s.y and picks the row, as
// PreintegratedTable is laid out; swapped, each slab would be looked up back to front.
std::string slice_fragment_source_2d(int version) {
    const GlslWords w = words_for(version);
    return version_line(version) +
           "uniform sampler3D volume; uniform sampler2D transfer; uniform float m; uniform float a; " +
           w.fragment_in + " vec3 texcrd0; " + w.fragment_in + " vec3 texcrd1; " +
           w.output_declaration + " void main() {     vec2 s; s.x = a+m*texture" + w.lookup_3d +
           "(volume, texcrd0.xyz).x;     s.y = a+m*texture" + w.lookup_3d +
           "(volume, texcrd1.xyz).x;     " + w.output_name + " = texture" + w.lookup_2d +
           "(transfer, s); }";
}

std::string slice_fragment_source_1d(int version) {
    const GlslWords w = words_for(version);
    return version_line(version) +
           "uniform sampler3D volume; uniform sampler1D transfer; uniform float m; uniform float a; " +
           w.fragment_in + " vec3 texcrd0; " + w.output_declaration +
           " void main() {     float v = texture" + w.lookup_3d + "(volume, texcrd0.xyz).x;     " +
           w.output_name + " = texture" + w.lookup_1d + "(transfer, m*v+a); }";
}

std::string color_line_vertex_source(int version) {
    const GlslWords w = words_for(version);
    return version_line(version) + "uniform mat4 mvp_mat; " + w.vertex_in + " vec3 pos; " +
           w.vertex_in + " vec4 col; " + w.vertex_out +
           " vec4 var_col; void main(void) {     var_col = col;     gl_Position = "
           "mvp_mat*vec4(pos,1); }";
}

std::string color_line_fragment_source(int version) {
    const GlslWords w = words_for(version);
    return version_line(version) + w.fragment_in + " vec4 var_col; " + w.output_declaration +
           " void main(void) {     " + w.output_name + " = var_col; }";
}

std::string checker_vertex_source(int version) {
    const GlslWords w = words_for(version);
    return version_line(version) + "uniform mat4 mvp_mat; " + w.vertex_in + " vec3 pos; " +
           w.vertex_in + " vec2 texcrd; " + w.vertex_out +
           " vec2 var_texcrd; void main(void) {     var_texcrd = texcrd;     gl_Position = "
           "mvp_mat*vec4(pos,1); }";
}

// The pattern stays regular below zero: u = -0.5 and v = 0.5 sum to -1, and GLSL's mod(-1, 2) is
// 1, so that square is transparent.
std::string checker_fragment_source(int version) {
    const GlslWords w = words_for(version);
    return version_line(version) + w.fragment_in + " vec2 var_texcrd; " + w.output_declaration +
           " void main() {     if ( mod(floor(var_texcrd.x)+floor(var_texcrd.y), 2.0) == 0.0 )   "
           "     " +
           w.output_name + " = vec4(1.0,1.0,1.0,1.0);     else        " + w.output_name +
           " = vec4(0.0,0.0,0.0,0.0); }";
}

}  // namespace nbx
