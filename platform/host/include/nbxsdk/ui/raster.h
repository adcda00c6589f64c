#pragma once
// The host's interface draws into RGB images: user areas, and whole dialogs
// when they are shown as pictures. Floats per channel, so that what a
// plug-in asked for can be read back exactly; 8 bits only when saved.

#include <string>
#include <vector>

#include "nbxsdk/strings.h"
#include "nbxsdk/types.h"

namespace nbx::host {

class RgbImage {
public:
    RgbImage() = default;
    RgbImage(Int32 w, Int32 h, const Vector& fill = Vector());

    Int32 width() const { return w_; }
    Int32 height() const { return h_; }
    bool empty() const { return w_ <= 0 || h_ <= 0; }

    // (0, 0, 0) outside the image.
    Vector pixel(Int32 x, Int32 y) const;
    // Every drawing call clips to the image.
    void set(Int32 x, Int32 y, const Vector& c);
    // The rectangle with the two corners, both included, in any order.
    void fill(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const Vector& c);
    // Both end points included.
    void line(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const Vector& c);
    // The outline of the rectangle with the two corners.
    void frame(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const Vector& c);
    // `src` with its top left corner at (x, y).
    void paste(const RgbImage& src, Int32 x, Int32 y);
    // One line of text in the interface font, its top left at (x, y);
    // characters outside printable ASCII show as '?'.
    void text(Int32 x, Int32 y, const std::string& utf8, const Vector& c);

    // 8-bit PNG, channels rounded from [0, 1], at a user's path, written
    // whole as every file a user names is; false when it cannot be
    // written, with the reason in `why`.
    bool save_png(const std::string& path, std::string* why = nullptr) const;

private:
    Int32 w_ = 0, h_ = 0;
    std::vector<float> px_;   // rows of w_ * 3 floats
};

// The interface font: every character is this wide and the line this high.
constexpr Int32 kFontWidth = 6;
constexpr Int32 kFontHeight = 13;
// Width in pixels of a line of text in the interface font.
Int32 text_width(const std::string& utf8);

// The host's interface colours by id (COLOR_BG, ...); grey for an unknown id.
Vector interface_color(Int32 id);

}  // namespace nbx::host
