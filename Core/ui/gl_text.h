#pragma once
// One line of text in an OpenGL view of a wxWidgets window: wxWidgets
// renders it with the font of the caller's device context into a memory
// bitmap, which becomes a temporary texture drawn as one quad at the origin
// of the current model-view matrix, w x h units for a w x h pixel text. The
// label is opaque: its rectangle shows the background colour and the text
// takes the current GL colour. Image row 0 (the top of the text) lies at
// y = 0, so the caller's y axis runs downwards for upright text.
//
// Needs a current GL context (fixed-function, on the calling thread). The
// current colour, the 2-D texture enable, the matrix mode and the 2-D
// texture binding are as they were afterwards; GL_UNPACK_ALIGNMENT is 1.
// There is no cache: every call renders, uploads and deletes one texture.
#include <cstdint>
#include <string>

#include "Core/math/types/vector.h"

class wxDC;

namespace nbx {

void render_gl_text(wxDC& dc, const std::string& text, const Vec3f& background);

// A colour component from 0 to 1 as an 8-bit value: times 255, clamped to
// 0..255 (not-a-number gives 0), truncated.
uint8_t colour_byte(float component);

}  // namespace nbx
