#pragma once
// Rendered images against each other and against stored reference images,
// as 8-bit RGBA (what the PNG files hold). Renders with the same thread
// count must repeat exactly; renders that draw other random numbers
// (another thread count, or a reference made before a change of the
// renderer) pass the tolerance: at least 99.5 % of the pixels within 3/255
// in every channel, and no 8 x 8 block (the blocks of the last row and
// column as large as the image leaves them) whose mean in a channel moved
// by more than 4/255.
//
// Needs the host layer (BaseBitmap reads and writes the PNG files).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "c4d.h"
#include "nbxsdk/renderer.h"

namespace nbx::test {

struct Image8 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;   // rows top to bottom
    bool empty() const { return width < 1 || height < 1; }
    int at(int x, int y, int c) const { return rgba[(size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c)]; }
};

// The 8-bit image a PNG of the render holds.
inline Image8 image8_of(const nbx::host::RenderedImage& im) {
    Image8 out;
    out.width = im.width;
    out.height = im.height;
    const std::vector<UChar> bytes = nbx::host::rgba_bytes(im);
    out.rgba.assign(bytes.begin(), bytes.end());
    return out;
}

// A PNG file as 8-bit RGBA (alpha 255 when the file has none); empty when
// it cannot be read.
inline Image8 read_png8(const std::string& path) {
    Image8 out;
    BaseBitmap bmp;
    if (bmp.Init(Filename(String(path))) != IMAGERESULT_OK) return out;
    out.width = bmp.GetBw();
    out.height = bmp.GetBh();
    out.rgba.resize(size_t(out.width) * size_t(out.height) * 4);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            UInt16 r, g, b;
            bmp.GetPixel(x, y, &r, &g, &b);
            uint8_t* p = &out.rgba[(size_t(y) * size_t(out.width) + size_t(x)) * 4];
            p[0] = uint8_t(r);
            p[1] = uint8_t(g);
            p[2] = uint8_t(b);
            p[3] = uint8_t(bmp.GetAlphaPixel(x, y));
        }
    return out;
}

struct ImageComparison {
    bool same_size = false;
    int64_t pixels = 0;
    int64_t pixels_off = 0;          // pixels with a channel more than 3/255 away
    int max_difference = 0;          // largest difference of one channel, in 1/255
    double worst_block_shift = 0.0;  // largest move of an 8 x 8 block's mean, in 1/255
    int worst_block_x = 0, worst_block_y = 0, worst_block_channel = 0;

    bool identical() const { return same_size && max_difference == 0; }
    bool within_tolerance() const {
        return same_size && double(pixels_off) <= 0.005 * double(pixels) && worst_block_shift <= 4.0;
    }
    std::string describe() const {
        if (!same_size) return "the images differ in size";
        std::ostringstream s;
        s << pixels_off << " of " << pixels << " pixels more than 3/255 off (at most 0.5 % may be), largest channel"
          << " difference " << max_difference << "/255, worst 8x8 block mean moved " << worst_block_shift
          << "/255 (at most 4) at (" << worst_block_x << ", " << worst_block_y << ") channel " << worst_block_channel;
        return s.str();
    }
};

inline ImageComparison compare_images(const Image8& a, const Image8& b) {
    ImageComparison r;
    r.same_size = !a.empty() && a.width == b.width && a.height == b.height && a.rgba.size() == b.rgba.size();
    if (!r.same_size) return r;
    r.pixels = int64_t(a.width) * a.height;
    for (int64_t p = 0; p < r.pixels; ++p) {
        int worst = 0;
        for (size_t c = 0; c < 4; ++c)
            worst = std::max(worst, std::abs(int(a.rgba[size_t(p) * 4 + c]) - int(b.rgba[size_t(p) * 4 + c])));
        r.max_difference = std::max(r.max_difference, worst);
        r.pixels_off += worst > 3;
    }
    for (int by = 0; by < a.height; by += 8)
        for (int bx = 0; bx < a.width; bx += 8) {
            const int ey = std::min(by + 8, a.height), ex = std::min(bx + 8, a.width);
            for (int c = 0; c < 4; ++c) {
                double d = 0.0;
                for (int y = by; y < ey; ++y)
                    for (int x = bx; x < ex; ++x) d += a.at(x, y, c) - b.at(x, y, c);
                const double shift = std::fabs(d) / double((ey - by) * (ex - bx));
                if (shift > r.worst_block_shift) {
                    r.worst_block_shift = shift;
                    r.worst_block_x = bx;
                    r.worst_block_y = by;
                    r.worst_block_channel = c;
                }
            }
        }
    return r;
}

// The difference of two images of one size as a PNG: per channel
// |a - b| times 16 (a difference of 16/255 shows full), alpha left opaque.
inline bool write_difference_png(const Image8& a, const Image8& b, const std::string& path) {
    if (a.empty() || a.width != b.width || a.height != b.height) return false;
    BaseBitmap bmp;
    if (bmp.Init(a.width, a.height) != IMAGERESULT_OK) return false;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            int d[3];
            for (int c = 0; c < 3; ++c)
                d[c] = std::min(255, 16 * std::max(std::abs(a.at(x, y, c) - b.at(x, y, c)),
                                                   std::abs(a.at(x, y, 3) - b.at(x, y, 3))));
            bmp.SetPixel(x, y, d[0], d[1], d[2]);
        }
    return bmp.Save(Filename(String(path)), FILTER_PNG, 0) == IMAGERESULT_OK;
}

}  // namespace nbx::test
