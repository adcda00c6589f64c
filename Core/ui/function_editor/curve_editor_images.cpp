/*
 * Draws the button pictures in code, so no image files are loaded. The first request goes through
 * every button once: its strokes are plotted into a small transparent icon, which is then blended
 * four times, with a different ground or strength, into the bitmaps of the four states. Later
 * requests only index the finished set. As that first call creates wxBitmap objects, it has to
 * come after wx has started, on the GUI thread.
 */
#include "Core/ui/function_editor/curve_editor_images.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include <wx/image.h>

namespace nbx {

namespace {

constexpr int kSize = 16;

struct Rgba {
    uint8_t r, g, b, a;
};

// A 16 x 16 RGBA canvas with the few strokes the motifs need.
struct Icon {
    std::array<Rgba, kSize * kSize> px{};

    // Points outside the icon are dropped, so strokes may run over the edge. A pixel is replaced,
    // not blended: where strokes cross, the last one drawn wins.
    void plot(int x, int y, Rgba c) {
        if (x >= 0 && x < kSize && y >= 0 && y < kSize) px[size_t(y * kSize + x)] = c;
    }
    void line(double x0, double y0, double x1, double y1, Rgba c) {
        // The + 1 keeps n above zero for a line of no length, which would otherwise divide by zero
        // below, and keeps steps under one pixel, so no gaps appear. From x 1 to 14 the extent is
        // 13, n is 14 and 15 points are plotted; a y of 7.5 rounds to row 8.
        const int n = int(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))) + 1;
        for (int i = 0; i <= n; ++i) {
            const double t = double(i) / n;
            plot(int(std::lround(x0 + (x1 - x0) * t)), int(std::lround(y0 + (y1 - y0) * t)), c);
        }
    }
    void rect(int x0, int y0, int x1, int y1, Rgba c) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) plot(x, y, c);
    }
    void ring(double cx, double cy, double r, double thickness, Rgba c) {
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                // Measured from the pixel's centre, unlike line(), where whole coordinates name
                // pixels. Radius 4.5 with thickness 1.6 keeps distances from 3.7 to 5.3.
                const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                if (std::fabs(d - r) <= thickness / 2) plot(x, y, c);
            }
    }
    // A curve through a quadratic Bezier.
    void bezier(double x0, double y0, double cx, double cy, double x1, double y1, Rgba c) {
        double px0 = x0, py0 = y0;
        for (int i = 1; i <= 16; ++i) {
            const double t = i / 16.0, u = 1 - t;
            const double x = u * u * x0 + 2 * u * t * cx + t * t * x1;
            const double y = u * u * y0 + 2 * u * t * cy + t * t * y1;
            line(px0, py0, x, y, c);
            px0 = x;
            py0 = y;
        }
    }
};

constexpr Rgba kInk{225, 225, 225, 255};
constexpr Rgba kKnot{255, 255, 255, 255};

Icon motif(EditorButton b) {
    Icon i;
    switch (b) {
        case EditorButton::Pan:
            i.line(1, 7.5, 14, 7.5, kInk);
            i.line(7.5, 1, 7.5, 14, kInk);
            // Each arrowhead is three strokes that widen away from the tip: on the left, column 2
            // covers rows 7 to 9 and column 4 rows 5 to 11.
            for (int k = 1; k <= 3; ++k) {
                i.line(1 + k, 7.5 - k, 1 + k, 7.5 + k, kInk);
                i.line(14 - k, 7.5 - k, 14 - k, 7.5 + k, kInk);
                i.line(7.5 - k, 1 + k, 7.5 + k, 1 + k, kInk);
                i.line(7.5 - k, 14 - k, 7.5 + k, 14 - k, kInk);
            }
            break;
        case EditorButton::Zoom:
            i.ring(6.5, 6.5, 4.5, 1.6, kInk);
            i.line(10, 10, 14, 14, kInk);
            i.line(11, 10, 14, 13, kInk);
            break;
        case EditorButton::Fit:
            i.line(1, 3, 1, 12, kInk);
            i.line(14, 3, 14, 12, kInk);
            i.line(3, 7.5, 12, 7.5, kInk);
            i.line(3, 7.5, 5, 5.5, kInk);
            i.line(3, 7.5, 5, 9.5, kInk);
            i.line(12, 7.5, 10, 5.5, kInk);
            i.line(12, 7.5, 10, 9.5, kInk);
            break;
        case EditorButton::Histogram: {
            const int heights[7] = {3, 6, 9, 10, 8, 5, 2};
            for (int k = 0; k < 7; ++k) i.rect(1 + 2 * k, 12 - heights[k], 2 + 2 * k, 11, kInk);
            for (int x = 1; x < 15; ++x) {
                const double t = (x - 1) / 13.0;
                // Blue is full up to t = 0.25 and gone at 0.75, red does the reverse and green
                // peaks at 0.5; the clamps keep the products within a byte.
                const Rgba c{uint8_t(255 * std::clamp(2 * t - 0.5, 0.0, 1.0)),
                             uint8_t(255 * (1 - std::fabs(2 * t - 1))),
                             uint8_t(255 * std::clamp(1.5 - 2 * t, 0.0, 1.0)), 255};
                i.rect(x, 13, x, 14, c);
            }
            break;
        }
        case EditorButton::Delete: {
            const Rgba red{220, 40, 40, 255};
            i.ring(8, 8, 6, 2.0, red);
            i.line(4, 4, 12, 12, red);
            i.line(4, 5, 11, 12, red);
            break;
        }
        case EditorButton::InSmooth:
            // The control point is level with the knot, so the curve arrives there flat; the knot
            // is drawn last and covers its end.
            i.bezier(1, 14, 6, 5, 12, 5, kInk);
            i.rect(12, 4, 14, 6, kKnot);
            break;
        case EditorButton::InLinear:
            i.line(1, 14, 12, 5, kInk);
            i.rect(12, 4, 14, 6, kKnot);
            break;
        case EditorButton::OutLinear:
            i.rect(1, 4, 3, 6, kKnot);
            i.line(3, 5, 14, 14, kInk);
            break;
        case EditorButton::OutSmooth:
            i.rect(1, 4, 3, 6, kKnot);
            i.bezier(3, 5, 10, 5, 14, 14, kInk);
            break;
        case EditorButton::Count:
            break;
    }
    return i;
}

// The motif over a ground (alpha 0: none); fade multiplies the motif's alpha.
wxBitmap compose(const Icon& icon, Rgba ground, double fade) {
    wxImage image(kSize, kSize);
    image.InitAlpha();
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const Rgba m = icon.px[size_t(y * kSize + x)];
            const double a = m.a / 255.0 * fade, g = ground.a / 255.0;
            // Source-over with straight alpha: colours are divided by the combined alpha, so
            // fading leaves them unchanged. An ink pixel at fade 0.35 over no ground stays 225
            // with alpha 89. Where both alphas are 0 the division is skipped.
            const double out = a + g * (1 - a);
            auto mix = [&](uint8_t mc, uint8_t gc) {
                return out > 0 ? uint8_t(std::lround((mc * a + gc * g * (1 - a)) / out)) : uint8_t(0);
            };
            image.SetRGB(x, y, mix(m.r, ground.r), mix(m.g, ground.g), mix(m.b, ground.b));
            image.SetAlpha(x, y, uint8_t(std::lround(out * 255)));
        }
    return wxBitmap(image);
}

}  // namespace

const ButtonImages& editor_button_images(EditorButton button) {
    // Kept to the end of the process: bitmaps released after wx has shut
    // down would touch a toolkit that is gone.
    static std::vector<ButtonImages>& images = *new std::vector<ButtonImages>;
    static std::once_flag made;
    std::call_once(made, [] {
        for (int b = 0; b < int(EditorButton::Count); ++b) {
            const Icon icon = motif(EditorButton(b));
            // In the field order of ButtonImages; all four are wxBitmap, so a swap would compile
            // unnoticed.
            images.push_back({compose(icon, {0, 0, 0, 0}, 1.0), compose(icon, {0, 0, 0, 0}, 0.35),
                              compose(icon, {150, 200, 240, 255}, 1.0), compose(icon, {110, 110, 110, 255}, 1.0)});
        }
    });
    // The set is indexed by enumerator value and has no entry for Count, so Count is not a valid
    // argument.
    return images[size_t(button)];
}

}  // namespace nbx
