// The editor view of the host and the plug-in's view matrices together:
// what is above, right of or nearer in the scene lands there in the image,
// at the pixel the renderer would put it, and the host draws every object
// in the object pass and then those that asked for the post pass, with the
// OpenGL-drawing preference set only while it draws.

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "C4D/c4d_view_matrices.h"
#include "nbxsdk/viewport.h"
#include "test_host.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

constexpr Int32 kMarkerId = 1900101;
constexpr Int32 kMarkerColour = 1000;

struct DrawCall {
    std::string name;
    Int32 pass;
    Int32 drawing_pref;
};
std::vector<DrawCall> g_calls;

// A square of 20 units facing the camera at the object's position, in the
// colour of its parameter; asks for the post pass from the object pass.
class Marker : public ObjectData {
public:
    static NodeData* Alloc() { return new Marker; }
    Int32 Draw(BaseObject* op, Int32 pass, BaseDraw* bd, BaseDrawHelp* bh) override {
        g_calls.push_back({op->GetName().Utf8(), pass, GetWorldContainerInstance()->GetInt32(1008, -1)});
        if (pass == DRAWPASS_OBJECT) {
            bd->AddToPostPass(op, bh);
            return DRAWRESULT_SKIP;
        }
        Matrix4d view, projection;
        opengl_view_matrices(view, projection, bd);
        glMatrixMode(GL_PROJECTION);
        glLoadMatrixd(projection.data());
        glMatrixMode(GL_MODELVIEW);
        glLoadMatrixd(view.data());
        const Vector p = bh->GetMg().off;
        const Vector c = op->GetDataInstance()->GetVector(kMarkerColour);
        glColor3d(c.x, c.y, c.z);
        glBegin(GL_QUADS);
        glVertex3d(p.x - 10, p.y - 10, p.z);
        glVertex3d(p.x + 10, p.y - 10, p.z);
        glVertex3d(p.x + 10, p.y + 10, p.z);
        glVertex3d(p.x - 10, p.y + 10, p.z);
        glEnd();
        return DRAWRESULT_OK;
    }
};

class EditorView : public PluginHost {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
        PluginHost::SetUp();
        static const bool registered = RegisterObjectPlugin(kMarkerId, String("Marker"), 0, &Marker::Alloc,
                                                            String(""), nullptr, 0);
        ASSERT_TRUE(registered);
        g_calls.clear();
    }

    static std::string marker(const char* name, const char* pos, const char* colour) {
        return std::string(R"({"name": ")") + name + R"(", "type": 1900101, "psr": {"pos": [)" + pos +
               R"(]}, "params": {"1000": [)" + colour + "]}}";
    }

    struct Spot {
        double x = 0, y = 0;
        int n = 0;
    };
    // Centroid of the pixels of one colour (top row 0).
    static Spot find(const nbx::host::RenderedImage& image, float r, float g, float b) {
        Spot s;
        for (Int32 y = 0; y < image.height; ++y)
            for (Int32 x = 0; x < image.width; ++x) {
                const float* px = &image.rgba[(size_t(y) * image.width + x) * 4];
                if (std::abs(px[0] - r) < 0.02f && std::abs(px[1] - g) < 0.02f && std::abs(px[2] - b) < 0.02f) {
                    s.x += x + 0.5;
                    s.y += y + 0.5;
                    ++s.n;
                }
            }
        if (s.n) s.x /= s.n, s.y /= s.n;
        return s;
    }
};

TEST_F(EditorView, PointsAboveAndRightOfTheCentreLandAboveAndRightInTheImageWhereTheRendererPutsThem) {
    BaseDocument* doc = load(scene(
        marker("Centre", "0, 0, 0", "0, 1, 0") + "," + marker("Above", "0, 100, 0", "1, 0, 0") + "," +
        marker("Right", "100, 0, 0", "0, 0, 1") +
        R"(, {"name": "Camera", "type": "camera", "psr": {"pos": [0, 0, -500]},
              "camera": {"focal": 36.0, "aperture": 36.0}})", 25, R"(, "active_camera": "/Camera")"));
    ASSERT_TRUE(doc);
    std::string why;
    std::unique_ptr<nbx::host::Viewport> view = nbx::host::Viewport::open(200, 160, &why);
    ASSERT_TRUE(view) << why;
    ASSERT_TRUE(view->draw(doc, &why)) << why;
    const Spot centre = find(view->image(), 0, 1, 0);
    const Spot above = find(view->image(), 1, 0, 0);
    const Spot right = find(view->image(), 0, 0, 1);
    ASSERT_GT(centre.n, 0);
    ASSERT_GT(above.n, 0);
    ASSERT_GT(right.n, 0);
    // The renderer's ray through pixel row y has slope (h/2 - y) / w x
    // aperture / focal length: 100 units up at distance 500 is row 80 - 40.
    EXPECT_NEAR(centre.x, 100.0, 0.5);
    EXPECT_NEAR(centre.y, 80.0, 0.5);
    EXPECT_NEAR(above.y, 40.0, 0.5);
    EXPECT_NEAR(above.x, 100.0, 0.5);
    EXPECT_NEAR(right.x, 140.0, 0.5);
    EXPECT_NEAR(right.y, 80.0, 0.5);
}

TEST_F(EditorView, ObjectPassForAllThenPostPassWithThePreferenceSetOnlyWhileDrawing) {
    BaseDocument* doc = load(scene(marker("A", "0, 0, 0", "1, 1, 1") + "," + marker("B", "0, 50, 0", "1, 1, 1")));
    ASSERT_TRUE(doc);
    GetWorldContainerInstance()->SetInt32(1008, 7);
    std::string why;
    std::unique_ptr<nbx::host::Viewport> view = nbx::host::Viewport::open(64, 48, &why);
    ASSERT_TRUE(view) << why;
    ASSERT_TRUE(view->draw(doc, &why)) << why;
    ASSERT_EQ(g_calls.size(), 4u);
    const std::vector<std::pair<std::string, Int32>> order = {{"A", 0}, {"B", 0}, {"A", 4}, {"B", 4}};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(g_calls[i].name, order[i].first) << i;
        EXPECT_EQ(g_calls[i].pass, order[i].second) << i;
        EXPECT_EQ(g_calls[i].drawing_pref, 1) << i;
    }
    EXPECT_EQ(GetWorldContainerInstance()->GetInt32(1008, -1), 7);
    EXPECT_EQ(view->drawings(), 1);
}

}  // namespace
}  // namespace nbx::test
