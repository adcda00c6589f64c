#pragma once
// User areas: gadgets a plug-in draws itself. Here an area draws into an
// RGB image of its size, which the host shows inside the dialog's picture
// and tests read back.

#include "nbxsdk/containers.h"
#include "nbxsdk/ids.h"
#include "nbxsdk/ui/raster.h"

class BaseBitmap;
class GeDialog;

class GeUserArea {
public:
    GeUserArea() = default;
    virtual ~GeUserArea();
    GeUserArea(const GeUserArea&) = delete;
    GeUserArea& operator=(const GeUserArea&) = delete;

    virtual Bool Init() { return true; }
    virtual Bool InitValues() { return true; }
    // The smallest size the area wants; false: no wish (0 by 0).
    virtual Bool GetMinSize(Int32& w, Int32& h) { (void)w; (void)h; return false; }
    virtual void Sized(Int32 w, Int32 h) { (void)w; (void)h; }
    // Draw the region (x1, y1)-(x2, y2) (the whole area here).
    virtual void DrawMsg(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const BaseContainer& msg) {
        (void)x1; (void)y1; (void)x2; (void)y2; (void)msg;
    }
    // A mouse or key event; true when the area took it. One it does not
    // take goes on to the dialog as BFM_INPUT with the gadget id.
    virtual Bool InputEvent(const BaseContainer& msg) { (void)msg; return false; }
    virtual Bool CoreMessage(Int32 id, const BaseContainer& msg) { (void)id; (void)msg; return true; }
    virtual void Timer(const BaseContainer& msg) { (void)msg; }
    virtual Int32 Message(const BaseContainer& msg, BaseContainer& result) { (void)msg; (void)result; return 0; }

    // Draws now (main thread) when the area is attached and has a size.
    void Redraw(Bool threaded = false);
    // The gadget is enabled in its dialog (and that dialog in its holder).
    Bool IsEnabled() const;
    Int32 GetWidth() const { return w_; }
    Int32 GetHeight() const { return h_; }
    GeDialog* GetDialog() const { return dialog_; }
    Int32 GetId() const { return id_; }

    // Drawing is always off-screen here: the image is shown only whole.
    Bool OffScreenOn() { return true; }
    void DrawSetPen(const Vector& col) { pen_ = col; }
    void DrawSetPen(Int32 colorId);
    // The rectangle with both corners included, clipped to the area.
    void DrawRectangle(Int32 x1, Int32 y1, Int32 x2, Int32 y2);
    void DrawLine(Int32 x1, Int32 y1, Int32 x2, Int32 y2);
    // Lines here are always solid and one pixel wide.
    void DrawSetLineStyle(Int32 style) { (void)style; }
    void DrawSetLineWidth(Float width) { (void)width; }
    void DrawSetTextCol(Int32 fg, Int32 bg);
    void DrawText(const String& text, Int32 x, Int32 y);
    // The region (xs, ys, ws, hs) of `bmp` scaled into (x, y, w, h),
    // nearest pixel; BMP_NORMAL is the only mode.
    void DrawBitmap(BaseBitmap* bmp, Int32 x, Int32 y, Int32 w, Int32 h, Int32 xs, Int32 ys, Int32 ws, Int32 hs,
                    Int32 mode);
    // A message to the dialog that holds the area (its Message).
    Bool SendParentMessage(const BaseContainer& msg);

    // ---- layer access for the host and tests ------------------------------
    // The layer binds the area to gadget `id` of `dlg` (null unbinds).
    void Attach(GeDialog* dlg, Int32 id);
    // The dialog's layout gives the area its size: Sized, then a draw.
    void Resize(Int32 w, Int32 h);
    // A user's mouse or key event: InputEvent, and when the area does not
    // take it, the dialog's Message with BFM_INPUT and the gadget id.
    void UserInput(const BaseContainer& event);
    const nbx::host::RgbImage& GetImage() const { return image_; }
    // How often the area has drawn.
    Int32 GetDrawCount() const { return draws_; }

private:
    GeDialog* dialog_ = nullptr;
    Int32 id_ = 0;
    Int32 w_ = 0, h_ = 0;
    Vector pen_;
    Vector text_fg_{0.82, 0.82, 0.82};
    nbx::host::RgbImage image_;
    Int32 draws_ = 0;
};
