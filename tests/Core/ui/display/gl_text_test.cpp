// GL text in a real GL window: the label's rectangle and what it leaves of
// the caller's GL state.

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "Core/util/gl_utils.h"

#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/glcanvas.h>

#include "Core/ui/gl_text.h"
#include "tests/Core/ui/display/wx_fixture.h"

namespace nbx::test {
namespace {

class GlTextTest : public WxTest {
protected:
    void SetUp() override {
        WxTest::SetUp();
        if (IsSkipped()) return;
        frame = new wxFrame(nullptr, wxID_ANY, "text", wxPoint(10, 10), wxSize(200, 100));
        canvas = new wxGLCanvas(frame, wxID_ANY, nullptr, wxDefaultPosition, wxSize(200, 100));
        frame->Show();
        pump();
        context = std::make_unique<wxGLContext>(canvas);
        ASSERT_TRUE(canvas->SetCurrent(*context));
        size = canvas->GetClientSize();
        // One unit per pixel, y down from the top-left corner.
        glViewport(0, 0, size.x, size.y);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, size.x, size.y, 0, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
    }
    void TearDown() override {
        context.reset();
        if (frame) frame->Destroy();
        WxTest::TearDown();
    }
    wxFrame* frame = nullptr;
    wxGLCanvas* canvas = nullptr;
    std::unique_ptr<wxGLContext> context;
    wxSize size;
};

TEST(GlText, ColourComponentsBecomeClampedTruncatedBytes) {
    const std::pair<float, int> cases[] = {{1.5f, 255}, {-0.2f, 0},   {0.5f, 127},
                                           {1.0f, 255}, {0.999f, 254}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& [c, byte] : cases) EXPECT_EQ(colour_byte(c), byte) << c;
}

// The caller's colour, texture enable, matrix mode and 2-D binding come
// back; the unpack alignment is left at 1 for the packed image rows.
TEST_F(GlTextTest, LeavesTheCallersStateWithUnpackAlignmentOne) {
    wxClientDC dc(canvas);
    GLuint mine = 0;
    glGenTextures(1, &mine);
    for (const bool textureOn : {false, true}) {
        SCOPED_TRACE(textureOn);
        glBindTexture(GL_TEXTURE_2D, mine);
        if (textureOn)
            glEnable(GL_TEXTURE_2D);
        else
            glDisable(GL_TEXTURE_2D);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glColor4f(0.2f, 0.4f, 0.6f, 0.8f);
        glMatrixMode(GL_MODELVIEW);
        render_gl_text(dc, "0.25", Vec3f{{0.37f, 0.37f, 0.37f}});
        GLfloat colour[4];
        glGetFloatv(GL_CURRENT_COLOR, colour);
        EXPECT_FLOAT_EQ(colour[0], 0.2f);
        EXPECT_FLOAT_EQ(colour[1], 0.4f);
        EXPECT_FLOAT_EQ(colour[2], 0.6f);
        EXPECT_FLOAT_EQ(colour[3], 0.8f);
        EXPECT_EQ(bool(glIsEnabled(GL_TEXTURE_2D)), textureOn);
        EXPECT_EQ(gl_get_integer(GL_MATRIX_MODE), GL_MODELVIEW);
        EXPECT_EQ(gl_get_integer(GL_TEXTURE_BINDING_2D), int(mine));
        EXPECT_EQ(gl_get_integer(GL_UNPACK_ALIGNMENT), 1);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    // Another matrix mode is kept too.
    glMatrixMode(GL_PROJECTION);
    render_gl_text(dc, "1e+06", Vec3f{{0.0f, 0.0f, 0.0f}});
    EXPECT_EQ(gl_get_integer(GL_MATRIX_MODE), GL_PROJECTION);
    glMatrixMode(GL_MODELVIEW);
    glDeleteTextures(1, &mine);
}

// The label is an opaque w x h rectangle in the background colour at the
// model-view origin, one unit per pixel; an empty text draws nothing.
TEST_F(GlTextTest, TheLabelCoversItsTextExtentAtTheOrigin) {
    wxClientDC dc(canvas);
    wxCoord w = 0, h = 0;
    dc.GetTextExtent("0.0001", &w, &h);
    ASSERT_GT(w, 0);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glTranslatef(30.0f, 20.0f, 0.0f);
    glColor3f(1.0f, 1.0f, 1.0f);
    render_gl_text(dc, "", Vec3f{{0.0f, 1.0f, 0.0f}});
    render_gl_text(dc, "0.0001", Vec3f{{1.0f, 0.0f, 0.0f}});
    glFinish();
    std::vector<unsigned char> px(size_t(size.x) * size_t(size.y) * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, size.x, size.y, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    int x0 = size.x, x1 = -1, y0 = size.y, y1 = -1, green = 0, white = 0;
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
            const unsigned char* p = &px[(size_t(size.y - 1 - y) * size_t(size.x) + size_t(x)) * 3];
            if (p[1] > 200 && p[0] < 50) ++green;
            if (p[0] > 200 && p[1] > 200) ++white;  // the text itself
            if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    EXPECT_EQ(green, 0);
    EXPECT_GT(white, 5);
    EXPECT_EQ(x0, 30);
    EXPECT_EQ(y0, 20);
    EXPECT_EQ(x1 - x0 + 1, w);
    EXPECT_EQ(y1 - y0 + 1, h);
}

}  // namespace
}  // namespace nbx::test
