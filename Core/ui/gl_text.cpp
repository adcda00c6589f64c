#include "Core/ui/gl_text.h"

#include <cmath>

// GLEW before any other GL header.
#include "Core/util/gl_guards.h"

#include <wx/bitmap.h>
#include <wx/dc.h>
#include <wx/dcmemory.h>
#include <wx/image.h>

namespace nbx {

uint8_t colour_byte(float component) {
    const float v = component * 255.0f;
    if (!(v > 0.0f)) return 0;  // also not-a-number
    if (v >= 255.0f) return 255;
    return uint8_t(v);
}

void render_gl_text(wxDC& dc, const std::string& text, const Vec3f& background) {
    check_gl_error();
    const wxString label = wxString::FromUTF8(text);
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(label, &w, &h);
    // An empty text has no extent, and a bitmap of no width cannot be made:
    // it draws nothing.
    if (w < 1 || h < 1) return;

    float current[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glGetFloatv(GL_CURRENT_COLOR, current);
    const wxColour back(colour_byte(background[0]), colour_byte(background[1]), colour_byte(background[2]), 255);
    const wxColour fore(colour_byte(current[0]), colour_byte(current[1]), colour_byte(current[2]), 255);

    wxBitmap bitmap(w, h);
    wxImage image;
    {
        wxMemoryDC mem(bitmap);
        mem.SetBackground(wxBrush(back, wxBRUSHSTYLE_SOLID));
        mem.SetTextBackground(back);
        mem.SetTextForeground(fore);
        mem.SetFont(dc.GetFont());
        mem.Clear();
        mem.DrawText(label, 0, 0);
    }
    image = bitmap.ConvertToImage();
    if (!image.IsOk()) return;

    ScopedTextureBinding binding(GL_TEXTURE_2D);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Image rows are packed: 3 bytes a pixel with no padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, 3, w, h, 0, GL_RGB, GL_UNSIGNED_BYTE, image.GetData());

    ScopedGLState matrixMode(GL_MATRIX_MODE, [](int* v) { glMatrixMode(GLenum(v[0])); });
    glMatrixMode(GL_TEXTURE);
    glPushMatrix();
    glLoadIdentity();
    // Texture coordinates in pixels.
    glScalef(1.0f / float(w), 1.0f / float(h), 1.0f);
    {
        ScopedGLEnable textureEnable(GL_TEXTURE_2D);
        ScopedGLFloat colour(GL_CURRENT_COLOR, [](float* v) { glColor4fv(v); });
        glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
        glEnable(GL_TEXTURE_2D);
        glBegin(GL_QUADS);
        glTexCoord2f(0.0f, 0.0f);
        glVertex2f(0.0f, 0.0f);
        glTexCoord2f(float(w), 0.0f);
        glVertex2f(float(w), 0.0f);
        glTexCoord2f(float(w), float(h));
        glVertex2f(float(w), float(h));
        glTexCoord2f(0.0f, float(h));
        glVertex2f(0.0f, float(h));
        glEnd();
        glMatrixMode(GL_TEXTURE);
        glPopMatrix();
        glDeleteTextures(1, &texture);
        check_gl_error();
    }
    // The guards restore the colour, the enable state, then the matrix mode
    // and the binding, in that order.
}

}  // namespace nbx
