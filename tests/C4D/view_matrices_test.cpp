// The matrices of a host view: the camera's inverse as the view, and the
// perspective depth ranges.

#include <cmath>

#include "C4D/c4d_view_matrices.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

class ViewMatrices : public PluginHost {};

// Clip-space depth over w of a point at view depth z.
double ndc_depth(const Matrix4d& p, double z) { return (p[10] * z + p[14]) / (p[11] * z + p[15]); }

TEST_F(ViewMatrices, PerspectiveDepthRunsFromTheNearPlaneTowardOneInBothRanges) {
    BaseDocument* doc = load(scene(R"({"name": "Cam", "type": "camera", "psr": {"pos": [10, 20, -300]}})", 25,
                                   R"(, "active_camera": "/Cam")"));
    BaseDraw bd(doc, 200, 100);
    Matrix4d view, projection;
    for (const bool zero_to_one : {true, false}) {
        host_view_matrices(view, projection, &bd, zero_to_one);
        EXPECT_NEAR(ndc_depth(projection, 1.0), zero_to_one ? 0.0 : -1.0, 1e-12) << zero_to_one;
        EXPECT_NEAR(ndc_depth(projection, 1e9), 1.0, 1e-4) << zero_to_one;
        EXPECT_NEAR(ndc_depth(projection, 100000.0), 1.0, 1e-12) << zero_to_one;
    }
    // The camera's position goes to the origin of the view.
    const double p[3] = {10, 20, -300};
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(view[r] * p[0] + view[4 + r] * p[1] + view[8 + r] * p[2] + view[12 + r], 0.0, 1e-9) << r;
    // The OpenGL matrices of a host below version 22000 count y upwards.
    Matrix4d gl_view, gl_projection;
    opengl_view_matrices(gl_view, gl_projection, &bd);
    EXPECT_EQ(gl_projection[5], -projection[5]);
    EXPECT_GT(gl_projection[5], 0.0);
    EXPECT_EQ(gl_view, view);
}

}  // namespace
}  // namespace nbx::test
