/*
 * Compares the shader texts put together for GLSL 120 and 140 with complete expected strings,
 * character by character. Each table row names a function that takes the version number and
 * returns a whole source, and one loop at the end calls them all. No GL context is needed, and
 * nothing is compiled here, so a match shows that a text is unchanged, not that a driver accepts
 * it. An intended edit to a shader must therefore be made in the expected text too, usually for
 * both versions.
 */
#include "Core/rendering/preview/preview_shader_sources.h"

#include <gtest/gtest.h>

#include <string>

using namespace nbx;

// The full texts the GL compiler receives, written out once per version:
// any slip in a joined piece (a lost space, a wrong qualifier or lookup
// word) shows up as a difference.
TEST(PreviewShaderSources, AssembledTextsForBothVersions) {
    // One row is one function at one version. Eight functions at two versions make 16 rows, and a
    // new shader needs a row for each version to be covered in both.
    struct Case {
        int version;
        const char* name;
        // A plain function pointer, so each source function must keep the signature of one int in
        // and a string out to fit in the table.
        std::string (*assemble)(int);
        const char* text;
    };
    // Version 120 uses attribute, varying, texture3D and gl_FragColor; 140 uses in, out, texture
    // and a declared out_col. A varying becomes out in a vertex shader but in in a fragment
    // shader. Where 140 declares out_col, 120 has nothing, which leaves two spaces before main;
    // they are part of the expected text. The only line break follows the #version directive,
    // which needs a line of its own. All the rest is a single line, so a // comment inside a piece
    // would swallow the code after it.
    const Case cases[] = {
        {120, "slice_vertex_source_ortho", slice_vertex_source_ortho,
         "#version 120\nuniform float dx; uniform mat4 mvp_mat; uniform mat4 mv_mat_inv; "
         "uniform mat4 mt_mat; attribute vec3 pos; varying vec3 texcrd0; varying vec3 "
         "texcrd1; vec3 e2v(vec4 p) {     return (mt_mat*p).xyz; }void main() {     vec3 vdir "
         "= normalize(-mv_mat_inv[2].xyz);     vec4 back_vert = vec4(1.,1.,1.,1.);     "
         "back_vert.xyz = pos + vdir*dx;     texcrd0 = e2v(vec4(pos,1));     texcrd1 = "
         "e2v(back_vert);     gl_Position = mvp_mat*vec4(pos,1); }"},
        {120, "slice_vertex_source_perspective", slice_vertex_source_perspective,
         "#version 120\nuniform float dx; uniform mat4 mvp_mat; uniform mat4 mv_mat_inv; "
         "uniform mat4 mt_mat; attribute vec3 pos; varying vec3 texcrd0; varying vec3 "
         "texcrd1; vec3 e2v(vec4 p) {     return (mt_mat*p).xyz; }void main() {     vec4 vpos "
         "= mv_mat_inv[3];     vec3 vdir = normalize(-mv_mat_inv[2].xyz);     vec3 "
         "eye_to_vert = normalize(pos - vpos.xyz);     vec4 back_vert = vec4(1.,1.,1.,1.);    "
         " back_vert.xyz = pos + eye_to_vert*(dx / dot(vdir, eye_to_vert));     texcrd0 = "
         "e2v(vec4(pos,1));     texcrd1 = e2v(back_vert);     gl_Position = "
         "mvp_mat*vec4(pos,1); }"},
        {120, "slice_fragment_source_2d", slice_fragment_source_2d,
         "#version 120\nuniform sampler3D volume; uniform sampler2D transfer; uniform float "
         "m; uniform float a; varying vec3 texcrd0; varying vec3 texcrd1;  void main() {     "
         "vec2 s; s.x = a+m*texture3D(volume, texcrd0.xyz).x;     s.y = a+m*texture3D(volume, "
         "texcrd1.xyz).x;     gl_FragColor = texture2D(transfer, s); }"},
        {120, "slice_fragment_source_1d", slice_fragment_source_1d,
         "#version 120\nuniform sampler3D volume; uniform sampler1D transfer; uniform float "
         "m; uniform float a; varying vec3 texcrd0;  void main() {     float v = "
         "texture3D(volume, texcrd0.xyz).x;     gl_FragColor = texture1D(transfer, m*v+a); }"},
        {120, "color_line_vertex_source", color_line_vertex_source,
         "#version 120\nuniform mat4 mvp_mat; attribute vec3 pos; attribute vec4 col; varying "
         "vec4 var_col; void main(void) {     var_col = col;     gl_Position = "
         "mvp_mat*vec4(pos,1); }"},
        {120, "color_line_fragment_source", color_line_fragment_source,
         "#version 120\nvarying vec4 var_col;  void main(void) {     gl_FragColor = var_col; }"},
        {120, "checker_vertex_source", checker_vertex_source,
         "#version 120\nuniform mat4 mvp_mat; attribute vec3 pos; attribute vec2 texcrd; "
         "varying vec2 var_texcrd; void main(void) {     var_texcrd = texcrd;     gl_Position "
         "= mvp_mat*vec4(pos,1); }"},
        {120, "checker_fragment_source", checker_fragment_source,
         "#version 120\nvarying vec2 var_texcrd;  void main() {     if ( "
         "mod(floor(var_texcrd.x)+floor(var_texcrd.y), 2.0) == 0.0 )        gl_FragColor = "
         "vec4(1.0,1.0,1.0,1.0);     else        gl_FragColor = vec4(0.0,0.0,0.0,0.0); }"},
        {140, "slice_vertex_source_ortho", slice_vertex_source_ortho,
         "#version 140\nuniform float dx; uniform mat4 mvp_mat; uniform mat4 mv_mat_inv; "
         "uniform mat4 mt_mat; in vec3 pos; out vec3 texcrd0; out vec3 texcrd1; vec3 e2v(vec4 "
         "p) {     return (mt_mat*p).xyz; }void main() {     vec3 vdir = "
         "normalize(-mv_mat_inv[2].xyz);     vec4 back_vert = vec4(1.,1.,1.,1.);     "
         "back_vert.xyz = pos + vdir*dx;     texcrd0 = e2v(vec4(pos,1));     texcrd1 = "
         "e2v(back_vert);     gl_Position = mvp_mat*vec4(pos,1); }"},
        {140, "slice_vertex_source_perspective", slice_vertex_source_perspective,
         "#version 140\nuniform float dx; uniform mat4 mvp_mat; uniform mat4 mv_mat_inv; "
         "uniform mat4 mt_mat; in vec3 pos; out vec3 texcrd0; out vec3 texcrd1; vec3 e2v(vec4 "
         "p) {     return (mt_mat*p).xyz; }void main() {     vec4 vpos = mv_mat_inv[3];     "
         "vec3 vdir = normalize(-mv_mat_inv[2].xyz);     vec3 eye_to_vert = normalize(pos - "
         "vpos.xyz);     vec4 back_vert = vec4(1.,1.,1.,1.);     back_vert.xyz = pos + "
         "eye_to_vert*(dx / dot(vdir, eye_to_vert));     texcrd0 = e2v(vec4(pos,1));     "
         "texcrd1 = e2v(back_vert);     gl_Position = mvp_mat*vec4(pos,1); }"},
        {140, "slice_fragment_source_2d", slice_fragment_source_2d,
         "#version 140\nuniform sampler3D volume; uniform sampler2D transfer; uniform float "
         "m; uniform float a; in vec3 texcrd0; in vec3 texcrd1; out vec4 out_col; void main() "
         "{     vec2 s; s.x = a+m*texture(volume, texcrd0.xyz).x;     s.y = "
         "a+m*texture(volume, texcrd1.xyz).x;     out_col = texture(transfer, s); }"},
        {140, "slice_fragment_source_1d", slice_fragment_source_1d,
         "#version 140\nuniform sampler3D volume; uniform sampler1D transfer; uniform float "
         "m; uniform float a; in vec3 texcrd0; out vec4 out_col; void main() {     float v = "
         "texture(volume, texcrd0.xyz).x;     out_col = texture(transfer, m*v+a); }"},
        {140, "color_line_vertex_source", color_line_vertex_source,
         "#version 140\nuniform mat4 mvp_mat; in vec3 pos; in vec4 col; out vec4 var_col; "
         "void main(void) {     var_col = col;     gl_Position = mvp_mat*vec4(pos,1); }"},
        {140, "color_line_fragment_source", color_line_fragment_source,
         "#version 140\nin vec4 var_col; out vec4 out_col; void main(void) {     out_col = "
         "var_col; }"},
        {140, "checker_vertex_source", checker_vertex_source,
         "#version 140\nuniform mat4 mvp_mat; in vec3 pos; in vec2 texcrd; out vec2 "
         "var_texcrd; void main(void) {     var_texcrd = texcrd;     gl_Position = "
         "mvp_mat*vec4(pos,1); }"},
        {140, "checker_fragment_source", checker_fragment_source,
         "#version 140\nin vec2 var_texcrd; out vec4 out_col; void main() {     if ( "
         "mod(floor(var_texcrd.x)+floor(var_texcrd.y), 2.0) == 0.0 )        out_col = "
         "vec4(1.0,1.0,1.0,1.0);     else        out_col = vec4(0.0,0.0,0.0,0.0); }"},
    };
    // The returned string is compared with the literal by content. All rows fail on this same
    // line, so the name and version in the message are what tell them apart, and EXPECT lets the
    // remaining rows run after a mismatch. When the two perspective rows differ, check the step
    // first: dx is divided by the cosine between view direction and eye ray, so that every ray
    // advances dx in depth. At 60 degrees the cosine is 0.5 and the ray goes 2 * dx; the
    // orthographic rows step exactly dx.
    for (const Case& c : cases) EXPECT_EQ(c.assemble(c.version), c.text) << c.name << " " << c.version;
}
