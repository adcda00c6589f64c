// Whole renders through the host's renderer: a ball of smoke from the
// container's cache, lit by a point light on its right.
#include <atomic>

#include "nbxsdk/renderer.h"
#include "render_fixture.h"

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
    // The 8-bit value a PNG of the image would hold.
    static int byte(const RenderedImage& im, size_t i) {
        return i % 4 != 3 ? nbx::host::srgb_byte(im.rgba[i]) : int(std::lround(im.rgba[i] * 255.0f));
    }
};

// Renders with different thread counts agree within the reference-image
// tolerance: nearly every pixel within 3 of 255, and no 8 x 8 block whose
// mean moved by more than 4.
void expect_close(const RenderedImage& a, const RenderedImage& b) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    size_t off = 0;
    for (size_t p = 0; p < a.rgba.size() / 4; ++p) {
        bool close = true;
        for (int c = 0; c < 4; ++c) close = close && std::abs(nbx::host::srgb_byte(a.rgba[4 * p + c]) -
                                                              nbx::host::srgb_byte(b.rgba[4 * p + c])) <= 3;
        off += !close;
    }
    EXPECT_LE(double(off), 0.005 * double(a.rgba.size() / 4));
    for (int by = 0; by + 8 <= a.height; by += 8)
        for (int bx = 0; bx + 8 <= a.width; bx += 8)
            for (int c = 0; c < 3; ++c) {
                double d = 0.0;
                for (int y = by; y < by + 8; ++y)
                    for (int x = bx; x < bx + 8; ++x) {
                        const size_t i = (size_t(y) * a.width + x) * 4 + c;
                        d += nbx::host::srgb_byte(a.rgba[i]) - nbx::host::srgb_byte(b.rgba[i]);
                    }
                EXPECT_LE(std::abs(d / 64.0), 4.0) << "block " << bx << "," << by;
            }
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
