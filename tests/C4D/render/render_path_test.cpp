// Whole renders through the host's renderer: a ball of smoke from the
// container's cache, lit by a point light on its right.
#include <atomic>

#include "nbxsdk/renderer.h"
#include "tests/C4D/render_fixture.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

using nbx::host::RenderedImage;

class RenderPathTest : public RenderFixture {
protected:
    // `illumination`: how the smoke is lit (the container's default grid when
    // empty).
    BaseDocument* lit_ball(const std::string& illumination = "") {
        BaseDocument* doc = render_scene(container_json("Ball", illumination) + R"(, {"name": "Lamp", "type": "light",
            "psr": {"pos": [400, 0, 0]}, "light": {"kind": "point", "color": [1, 1, 1], "intensity": 1.0,
            "shadow": true}})");
        write_ball("Ball", 0);
        return doc;
    }
    RenderedImage render(BaseDocument* doc, int threads) {
        nbx::host::RenderOptions o;
        o.threads = threads;
        RenderedImage out;
        std::string why;
        EXPECT_EQ(nbx::host::render(doc, o, [&](Int32, const RenderedImage& im) {
            out = im;
            return true;
        }, &why), nbx::host::RenderResult::Ok) << why;
        return out;
    }
};

// Renders with different thread counts agree within the reference-image
// tolerance.
void expect_close(const RenderedImage& a, const RenderedImage& b) {
    const ImageComparison c = compare_images(image8_of(a), image8_of(b));
    EXPECT_TRUE(c.within_tolerance()) << c.describe();
}

TEST_F(RenderPathTest, SixteenRenderThreadsRenderTheSameImageAsOneWithinTolerance) {
    BaseDocument* doc = lit_ball();
    expect_close(render(doc, 16), render(doc, 1));
}

// With the fixed row schedule one thread count repeats exactly, whether
// the smoke is lit point by point or through the grid that fills as rays
// first reach it (its points do not depend on which ray came first).
TEST_F(RenderPathTest, OneThreadCountRepeatsExactly) {
    for (const char* lighting : {"", R"(, "1280": 1284)"}) {
        BaseDocument* doc = lit_ball(lighting);
        const RenderedImage a = render(doc, 6);
        EXPECT_EQ(a.rgba, render(doc, 6).rgba) << lighting;
    }
}

TEST_F(RenderPathTest, TheLampsSideOfThePlumeIsBrighter) {
    BaseDocument* doc = lit_ball();
    const RenderedImage im = render(doc, 4);
    // Smoke covers the middle; its right half faces the lamp.
    double left = 0.0, right = 0.0, cover = 0.0;
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
            const float* p = &im.rgba[(size_t(y) * im.width + x) * 4];
            cover += p[3];
            (x < im.width / 2 ? left : right) += p[0] + p[1] + p[2];
        }
    EXPECT_GT(cover, 20.0) << "the ball covers some pixels";
    EXPECT_GT(right, 1.5 * left);
    EXPECT_GT(left, 0.0);
}

}  // namespace
}  // namespace nbx::test
