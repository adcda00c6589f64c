#pragma once
// The curve editor's button images: 16 x 16 RGBA, four per button (normal,
// also used with the focus; disabled, faded; pressed, on a light blue
// ground; hover, on a lighter ground). Made once per process on first use
// and shared by every editor.
#include <wx/bitmap.h>

namespace nbx {

enum class EditorButton { Pan, Zoom, Fit, Histogram, Delete, InSmooth, InLinear, OutLinear, OutSmooth, Count };

struct ButtonImages {
    wxBitmap normal, disabled, pressed, hover;
};

const ButtonImages& editor_button_images(EditorButton button);

}  // namespace nbx
