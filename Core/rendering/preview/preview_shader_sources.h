#pragma once
// GLSL text of the viewport preview's programs, assembled for the context's
// GLSL version so that one set of sources serves 1.20 contexts and newer
// ones: 120 gets attribute/varying, texture3D/2D/1D and gl_FragColor; any
// other version in/out, the overloaded texture and a declared output.
//
// The slice programs read "pos" (object space) and the uniforms "mvp_mat",
// "mv_mat_inv", "mt_mat" (object to texture space) and "dx" (slice
// distance); their fragments sample "volume" (unit 0) and look the value,
// scaled by "m" and offset by "a", up in "transfer" (unit 1). Pure text, no
// GL needed.
#include <string>

namespace nbx {

// Vertex stages of the slice programs: the back sample point one slice
// further along the view direction (orthographic) or along the eye ray
// (perspective).
std::string slice_vertex_source_ortho(int version);
std::string slice_vertex_source_perspective(int version);
// Fragment stages: the pre-integrated table at (front, back) values, or the
// 1-D table at the front value.
std::string slice_fragment_source_2d(int version);
std::string slice_fragment_source_1d(int version);

// Box outlines: a colour per vertex ("pos" at location 0, "col" at 1).
std::string color_line_vertex_source(int version);
std::string color_line_fragment_source(int version);
// Background plane: opaque white where floor(u) + floor(v) is even,
// transparent elsewhere ("pos" at 0, "texcrd" at 1).
std::string checker_vertex_source(int version);
std::string checker_fragment_source(int version);

}  // namespace nbx
