// RGB images of the host's interface: drawing, text and PNG output.

#include "nbxsdk/ui/raster.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "nbxsdk/ui/bitmaps.h"
#include "../internal.h"
#include "nbxsdk/ids.h"

namespace nbx::host {

namespace {

// One glyph per printable ASCII character from 32 to 126, with 13 rows each. kFontHeight must not
// exceed 13, since text reads that many rows.
const unsigned char kGlyphs[95][13] = {
#include "interface_font.inc"
};

}  // namespace

RgbImage::RgbImage(Int32 w, Int32 h, const Vector& fill_colour)
    : w_(std::max<Int32>(w, 0)), h_(std::max<Int32>(h, 0)), px_(size_t(w_) * size_t(h_) * 3) {
    // Negative sizes were clamped above. With a width of 0 the corners 0 and -1 are swapped and
    // clipped to an empty range, so nothing is written.
    fill(0, 0, w_ - 1, h_ - 1, fill_colour);
}

// Reading outside the image gives a default Vector instead of failing.
Vector RgbImage::pixel(Int32 x, Int32 y) const {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return Vector();
    const float* p = &px_[(size_t(y) * w_ + x) * 3];
    return Vector(p[0], p[1], p[2]);
}

// Clips every write, so line, paste and text can pass coordinates outside the image without checks
// of their own.
void RgbImage::set(Int32 x, Int32 y, const Vector& c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    float* p = &px_[(size_t(y) * w_ + x) * 3];
    p[0] = float(c.x);
    p[1] = float(c.y);
    p[2] = float(c.z);
}

// Both corners are included and may come in either order. Clipping first keeps the loops short for
// rectangles far larger than the image.
void RgbImage::fill(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const Vector& c) {
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    x1 = std::max<Int32>(x1, 0);
    y1 = std::max<Int32>(y1, 0);
    x2 = std::min<Int32>(x2, w_ - 1);
    y2 = std::min<Int32>(y2, h_ - 1);
    for (Int32 y = y1; y <= y2; ++y)
        for (Int32 x = x1; x <= x2; ++x) set(x, y, c);
}

void RgbImage::line(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const Vector& c) {
    // Bresenham: integer steps, so the same line always covers the same pixels.
    const Int32 dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
    const Int32 sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    // dy is kept negative, so one error term serves both axes. From 0,0 to 3,1 it starts at 2 and
    // the pixels are 0,0, 1,0, 2,1 and 3,1.
    Int32 err = dx + dy;
    for (;;) {
        set(x1, y1, c);
        // Tested after drawing, so both ends are included and a line of zero length still sets one
        // pixel.
        if (x1 == x2 && y1 == y2) break;
        const Int32 e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x1 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y1 += sy;
        }
    }
}

void RgbImage::frame(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const Vector& c) {
    line(x1, y1, x2, y1, c);
    line(x1, y2, x2, y2, c);
    line(x1, y1, x1, y2, c);
    line(x2, y1, x2, y2, c);
}

void RgbImage::paste(const RgbImage& src, Int32 x, Int32 y) {
    for (Int32 j = 0; j < src.h_; ++j)
        for (Int32 i = 0; i < src.w_; ++i) set(x + i, y + j, src.pixel(i, j));
}

// Draws in fixed-width cells with x, y at the top left of the first. Only set bits are drawn, so
// the background shows through.
void RgbImage::text(Int32 x, Int32 y, const std::string& utf8, const Vector& c) {
    Int32 cx = x;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(utf8[i]);
        // A multi-byte character is one cell: skip its continuation bytes.
        if (ch >= 0x80) {
            while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xc0) == 0x80) ++i;
            ch = '?';
        }
        // Control characters, newline included, also show as a question mark. This keeps the index
        // below within 0 to 94.
        if (ch < 32 || ch > 126) ch = '?';
        // The table starts at the space character, so 'A', code 65, is entry 33.
        const unsigned char* rows = kGlyphs[ch - 32];
        for (Int32 r = 0; r < kFontHeight; ++r)
            for (Int32 b = 0; b < kFontWidth; ++b)
                if (rows[r] >> (kFontWidth - 1 - b) & 1) set(cx + b, y + r, c);
        cx += kFontWidth;
    }
}

bool RgbImage::save_png(const std::string& path, std::string* why) const {
    // An empty image fails without touching why; the reason is filled in only when writing fails.
    if (empty()) return false;
    // Clamps before scaling so that out-of-range colours cannot wrap in a byte, then rounds: 0.235
    // gives 59.925 and is stored as 60.
    auto byte = [](double v) { return UChar(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    std::vector<UChar> bytes(size_t(w_) * size_t(h_) * 3);
    for (Int32 y = 0; y < h_; ++y)
        for (Int32 x = 0; x < w_; ++x) {
            const Vector c = pixel(x, y);
            UChar* at = &bytes[(size_t(y) * size_t(w_) + size_t(x)) * 3];
            at[0] = byte(c.x);
            at[1] = byte(c.y);
            at[2] = byte(c.z);
        }
    std::string unwritten;
    const bool written = write_png_whole(path, w_, h_, false, bytes.data(), &unwritten);
    if (!written && why) *why = unwritten;
    return written;
}

// Counts each byte that is not a continuation byte, which matches the one cell per character that
// text draws: a two-byte letter is one cell wide.
Int32 text_width(const std::string& utf8) {
    Int32 n = 0;
    for (unsigned char ch : utf8)
        if ((ch & 0xc0) != 0x80) ++n;
    return n * kFontWidth;
}

Vector interface_color(Int32 id) {
    switch (id) {
        case COLOR_BG: return Vector(0.235, 0.235, 0.235);
        case COLOR_EDGEDK: return Vector(0.11, 0.11, 0.11);
        case COLOR_EDGELT: return Vector(0.4, 0.4, 0.4);
        case COLOR_TEXT: return Vector(0.82, 0.82, 0.82);
        case COLOR_BGEDIT: return Vector(0.17, 0.17, 0.17);
        case COLOR_BGFOCUS: return Vector(0.31, 0.36, 0.45);
        // An id without an entry gets a middle grey, so drawing with it still shows.
        default: return Vector(0.5, 0.5, 0.5);
    }
}

}  // namespace nbx::host
