// User areas drawing into RGB images.

#include "nbxsdk/ui/user_area.h"

#include <algorithm>

#include "../internal.h"

using nbx::host::call_plugin;
using nbx::host::plugin_call;

GeUserArea::~GeUserArea() {
    // A dialog that outlives its area must not draw through it.
    if (dialog_) {
        auto& gadgets = dialog_->GetGadgets();
        auto it = gadgets.find(id_);
        // Another area may have taken over the gadget since, so the pointer is cleared only if it
        // is still this one.
        if (it != gadgets.end() && it->second.area == this) it->second.area = nullptr;
    }
}

void GeUserArea::Attach(GeDialog* dlg, Int32 id) {
    dialog_ = dlg;
    id_ = id;
    if (!dlg) {
        // Without this reset, a later Resize to the old size would return early and leave the area
        // without an image.
        w_ = h_ = 0;
        image_ = nbx::host::RgbImage();
    }
}

// An unchanged size does nothing. Otherwise the new image is in place before Sized and the redraw
// run, so both can draw at the new size.
void GeUserArea::Resize(Int32 w, Int32 h) {
    w = std::max<Int32>(w, 0);
    h = std::max<Int32>(h, 0);
    if (w == w_ && h == h_) return;
    w_ = w;
    h_ = h;
    image_ = nbx::host::RgbImage(w, h);
    const Int32 id = dialog_ ? dialog_->GetPluginId() : 0;
    call_plugin(plugin_call(this, "Sized", id), [&] { Sized(w, h); });
    Redraw();
}

void GeUserArea::Redraw(Bool) {
    if (!dialog_ || w_ <= 0 || h_ <= 0) return;
    // Counts only draws that are really requested, not calls skipped for a missing dialog or an
    // empty size.
    ++draws_;
    BaseContainer msg;
    call_plugin(plugin_call(this, "DrawMsg", dialog_->GetPluginId()),
                [&] { DrawMsg(0, 0, w_ - 1, h_ - 1, msg); });
}

Bool GeUserArea::IsEnabled() const { return dialog_ && dialog_->IsEnabled(id_); }

// The pen stays in force for later rectangles and lines; text has its own colour.
void GeUserArea::DrawSetPen(Int32 colorId) { pen_ = nbx::host::interface_color(colorId); }

void GeUserArea::DrawRectangle(Int32 x1, Int32 y1, Int32 x2, Int32 y2) { image_.fill(x1, y1, x2, y2, pen_); }

void GeUserArea::DrawLine(Int32 x1, Int32 y1, Int32 x2, Int32 y2) { image_.line(x1, y1, x2, y2, pen_); }

void GeUserArea::DrawSetTextCol(Int32 fg, Int32) { text_fg_ = nbx::host::interface_color(fg); }

void GeUserArea::DrawText(const String& text, Int32 x, Int32 y) { image_.text(x, y, text.Utf8(), text_fg_); }

// Scales by nearest pixel: drawing 2 source columns over 4 reads columns 0, 0, 1, 1. The products
// use Int64 so that large sizes do not overflow.
void GeUserArea::DrawBitmap(BaseBitmap* bmp, Int32 x, Int32 y, Int32 w, Int32 h, Int32 xs, Int32 ys, Int32 ws,
                            Int32 hs, Int32) {
    if (!bmp || w <= 0 || h <= 0 || ws <= 0 || hs <= 0) return;
    for (Int32 j = 0; j < h; ++j) {
        const Int32 sy = ys + Int32(Int64(j) * hs / h);
        for (Int32 i = 0; i < w; ++i) {
            const Int32 sx = xs + Int32(Int64(i) * ws / w);
            // Target pixels whose source lies outside the bitmap keep what was drawn there before.
            if (sx < 0 || sy < 0 || sx >= bmp->GetBw() || sy >= bmp->GetBh()) continue;
            UInt16 r = 0, g = 0, b = 0;
            bmp->GetPixel(sx, sy, &r, &g, &b);
            image_.set(x + i, y + j, Vector(r / 255.0, g / 255.0, b / 255.0));
        }
    }
}

Bool GeUserArea::SendParentMessage(const BaseContainer& msg) {
    if (!dialog_) return false;
    GeDialog* dlg = dialog_;
    BaseContainer result;
    call_plugin(plugin_call(dlg, "Message", dlg->GetPluginId()), [&] { return dlg->Message(msg, result); });
    return true;
}

// The area gets the event first; only if InputEvent declines does it go to the dialog as
// BFM_INPUT.
void GeUserArea::UserInput(const BaseContainer& event) {
    if (!dialog_) return;
    const Int32 pid = dialog_->GetPluginId();
    if (call_plugin(plugin_call(this, "InputEvent", pid), [&] { return InputEvent(event); })) return;
    // The change is made on a copy, so the caller's event stays as it was. The area's id tells the
    // dialog where the input came from.
    BaseContainer msg = event;
    msg.SetId(BFM_INPUT);
    msg.SetInt32(BFM_ACTION_ID, id_);
    SendParentMessage(msg);
}
