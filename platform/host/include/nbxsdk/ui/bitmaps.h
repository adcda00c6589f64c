#pragma once
// Bitmaps (8 bits per colour channel, with an optional alpha channel),
// PNG files, and the host's built-in icons.

#include <memory>
#include <vector>

#include "nbxsdk/ids.h"
#include "nbxsdk/strings.h"
#include "nbxsdk/types.h"

class BaseBitmap {
public:
    BaseBitmap() = default;
    ~BaseBitmap();
    BaseBitmap(const BaseBitmap&) = delete;
    BaseBitmap& operator=(const BaseBitmap&) = delete;

    static BaseBitmap* Alloc();
    static void Free(BaseBitmap*& bmp);

    // A black w x h image without alpha (depth 24; 32 adds an alpha
    // channel). IMAGERESULT_OK, or IMAGERESULT_OUTOFMEMORY for sizes below 1
    // or too large; the image is then empty.
    Int32 Init(Int32 w, Int32 h, Int32 depth = 24);
    // A PNG file (RGBA files keep their alpha). IMAGERESULT_OK,
    // IMAGERESULT_NOTEXISTING, IMAGERESULT_WRONGTYPE (not a PNG) or
    // IMAGERESULT_FILEERROR (a broken one); on failure the image is empty.
    Int32 Init(const Filename& name, Int32 frame = -1);
    void FlushAll();

    Int32 GetBw() const { return w_; }
    Int32 GetBh() const { return h_; }
    // Bits of colour per pixel (24), 0 when empty.
    Int32 GetBt() const { return w_ > 0 ? 24 : 0; }

    // The alpha channel, made (opaque) when there is none yet.
    BaseBitmap* AddChannel(Bool internal, Bool straight);
    // The alpha channel, or null.
    BaseBitmap* GetInternalChannel() const { return alpha_.get(); }

    // `cnt` pixels of row y from column x, read from `buffer` every `inc`
    // bytes: COLORMODE_RGB takes three bytes a pixel into the colour,
    // COLORMODE_ALPHA one byte a pixel into the alpha channel (which must
    // exist). Pixels outside the image are skipped.
    Bool SetPixelCnt(Int32 x, Int32 y, Int32 cnt, const UChar* buffer, Int32 inc, Int32 mode);
    void SetPixel(Int32 x, Int32 y, Int32 r, Int32 g, Int32 b);
    void GetPixel(Int32 x, Int32 y, UInt16* r, UInt16* g, UInt16* b) const;
    // 255 without an alpha channel.
    Int32 GetAlphaPixel(Int32 x, Int32 y) const;

    // The w x h region at (x, y) into `dst`, which becomes that size (with
    // alpha when this has alpha); false when the region leaves the image.
    Bool CopyPartTo(BaseBitmap* dst, Int32 x, Int32 y, Int32 w, Int32 h) const;

    // FILTER_PNG only; SAVEBIT_ALPHA writes the alpha channel too.
    // IMAGERESULT_OK or IMAGERESULT_FILEERROR.
    Int32 Save(const Filename& name, Int32 format, Int32 savebits = 0) const;

private:
    Int32 w_ = 0, h_ = 0;
    std::vector<UChar> rgb_;              // rows of w_ * 3 bytes (alpha channel: w_ bytes)
    std::unique_ptr<BaseBitmap> alpha_;
    bool is_channel_ = false;
};

// An icon: a region of a bitmap the host owns.
struct IconData {
    BaseBitmap* bmp = nullptr;
    Int32 x = 0, y = 0, w = 0, h = 0;
};
// False for an id the host has no icon for.
Bool GetIcon(Int32 id, IconData* data);
