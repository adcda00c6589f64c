// Bitmaps, PNG files through libpng, and the built-in icon sheet.

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "../internal.h"
#include "nbxfiles/read_only.h"

namespace {

// Widths and heights beyond this are refused (16k x 16k RGB is 768 MiB).
constexpr Int32 kMaxSide = 16384;

// Closes the stream on every way out of the function that holds it, and accepts a null stream.
struct File {
    FILE* f = nullptr;
    explicit File(FILE* file) : f(file) {}
    ~File() {
        if (f) std::fclose(f);
    }
};

// The file at `path` as a stream to read; null when it cannot be opened.
FILE* open_to_read(const std::string& path) {
    const int fd = nbx::files::open_to_read(path, nbx::files::LastName::follow);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds; after that, closing the stream
    // closes it too.
    if (!f) ::close(fd);
    return f;
}

// A PNG file's picture as 8-bit RGBA rows.
struct Rgba {
    png_uint_32 w = 0, h = 0;
    bool has_alpha = false;  // the file has alpha or a transparent colour
    std::vector<UChar> pixels;
    // Pointers into `pixels`, one per row, so `pixels` must not be resized once they are set.
    std::vector<png_bytep> rows;
};

// Reads the PNG stream `f`, past its 8-byte signature, into `out`. libpng
// reports an error by a longjmp back to the setjmp here, in a function of
// its own: its caller's variables, the open stream's among them, live in no
// frame the jump returns to.
Int32 read_rgba(FILE* f, Rgba* out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return IMAGERESULT_OUTOFMEMORY;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return IMAGERESULT_OUTOFMEMORY;
    }
    png_init_io(png, f);
    // The caller has already read the signature; without this libpng would look for it at the
    // current position and fail.
    png_set_sig_bytes(png, 8);
    // Returns 0 when first called and nonzero when libpng jumps back, so this block is the error
    // exit for all the png calls below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return IMAGERESULT_FILEERROR;
    }
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    // Checked before any pixel memory is asked for, which keeps the buffer below to at most 16384
    // x 16384 x 4 bytes, 1 GiB.
    if (w < 1 || h < 1 || w > static_cast<png_uint_32>(kMaxSide) || h > static_cast<png_uint_32>(kMaxSide)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return IMAGERESULT_FILEERROR;
    }
    // Asked before the conversions are set up, because png_read_update_info would make every
    // picture look as if it had alpha.
    out->has_alpha =
        png_get_valid(png, info, PNG_INFO_tRNS) || (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA);
    // Everything becomes 8-bit RGBA.
    png_set_expand(png);
    // 16-bit samples keep their high byte: 0xABCD becomes 0xAB.
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    // Pictures without alpha get an opaque fourth byte, so each pixel takes 4 bytes whatever the
    // file's format.
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->w = w;
    out->h = h;
    out->pixels.resize(static_cast<size_t>(w) * h * 4);
    out->rows.resize(h);
    // Row r starts at byte r * w * 4; in a picture 10 wide, row 2 starts at 80.
    for (png_uint_32 r = 0; r < h; ++r) out->rows[r] = out->pixels.data() + static_cast<size_t>(r) * w * 4;
    png_read_image(png, out->rows.data());
    // Reads on past the pixels, so an error libpng raises in the closing chunks still fails the
    // picture.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return IMAGERESULT_OK;
}

}  // namespace

BaseBitmap::~BaseBitmap() = default;

BaseBitmap* BaseBitmap::Alloc() { return new BaseBitmap(); }

// Takes the pointer by reference and nulls it, so the caller keeps no dangling pointer; null is
// accepted.
void BaseBitmap::Free(BaseBitmap*& bmp) {
    delete bmp;
    bmp = nullptr;
}

// is_channel_ is left as it was, so an alpha channel stays one byte per pixel when it is set up
// again.
void BaseBitmap::FlushAll() {
    w_ = h_ = 0;
    rgb_.clear();
    alpha_.reset();
}

// The old picture is dropped first, so a failed call leaves the bitmap empty. A side out of range
// is reported as out of memory too.
Int32 BaseBitmap::Init(Int32 w, Int32 h, Int32 depth) {
    FlushAll();
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return IMAGERESULT_OUTOFMEMORY;
    const size_t bytes = static_cast<size_t>(w) * h * (is_channel_ ? 1 : 3);
    try {
        rgb_.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return IMAGERESULT_OUTOFMEMORY;
    }
    // Set only once the buffer exists, so a failed allocation leaves the size at 0.
    w_ = w;
    h_ = h;
    // Depth 32 adds an opaque alpha channel; other depths give plain RGB.
    if (depth == 32 && !is_channel_) AddChannel(true, true);
    return IMAGERESULT_OK;
}

// Both arguments are ignored. A bitmap has at most one channel, and a second call returns the
// existing one with its contents. Channels and empty bitmaps get null.
BaseBitmap* BaseBitmap::AddChannel(Bool, Bool) {
    if (is_channel_ || w_ < 1) return nullptr;
    if (!alpha_) {
        alpha_ = std::make_unique<BaseBitmap>();
        alpha_->is_channel_ = true;
        alpha_->w_ = w_;
        alpha_->h_ = h_;
        // Starts fully opaque, so adding the channel does not change how the picture looks.
        alpha_->rgb_.assign(static_cast<size_t>(w_) * h_, 255);
    }
    return alpha_.get();
}

// Writes `cnt` pixels from (x, y), stepping `inc` bytes through the buffer for each, which lets
// 4-byte RGBA rows feed either the colour or the alpha.
Bool BaseBitmap::SetPixelCnt(Int32 x, Int32 y, Int32 cnt, const UChar* buffer, Int32 inc, Int32 mode) {
    if (!buffer || y < 0 || y >= h_ || cnt < 0) return false;
    // Alpha written to a bitmap without a channel fails; the channel has to be added first.
    BaseBitmap* target = mode == COLORMODE_ALPHA ? alpha_.get() : this;
    if (!target || (mode != COLORMODE_ALPHA && mode != COLORMODE_RGB)) return false;
    const int channels = mode == COLORMODE_ALPHA ? 1 : 3;
    for (Int32 i = 0; i < cnt; ++i) {
        const Int32 px = x + i;
        // Pixels outside the row are skipped but still use up their place in the buffer: with x =
        // -2 the first one drawn is the third in the buffer.
        if (px < 0 || px >= w_) continue;
        UChar* dst = target->rgb_.data() + (static_cast<size_t>(y) * w_ + px) * channels;
        std::memcpy(dst, buffer + static_cast<size_t>(i) * inc, channels);
    }
    return true;
}

void BaseBitmap::SetPixel(Int32 x, Int32 y, Int32 r, Int32 g, Int32 b) {
    if (is_channel_ || x < 0 || y < 0 || x >= w_ || y >= h_) return;
    UChar* p = rgb_.data() + (static_cast<size_t>(y) * w_ + x) * 3;
    p[0] = static_cast<UChar>(std::clamp(r, 0, 255));
    p[1] = static_cast<UChar>(std::clamp(g, 0, 255));
    p[2] = static_cast<UChar>(std::clamp(b, 0, 255));
}

void BaseBitmap::GetPixel(Int32 x, Int32 y, UInt16* r, UInt16* g, UInt16* b) const {
    // Stays black for a position outside the picture and for a channel bitmap.
    UInt16 c[3] = {0, 0, 0};
    if (!is_channel_ && x >= 0 && y >= 0 && x < w_ && y < h_) {
        const UChar* p = rgb_.data() + (static_cast<size_t>(y) * w_ + x) * 3;
        c[0] = p[0];
        c[1] = p[1];
        c[2] = p[2];
    }
    if (r) *r = c[0];
    if (g) *g = c[1];
    if (b) *b = c[2];
}

Int32 BaseBitmap::GetAlphaPixel(Int32 x, Int32 y) const {
    // No channel, or a position outside the picture, reads as opaque.
    if (!alpha_ || x < 0 || y < 0 || x >= w_ || y >= h_) return 255;
    return alpha_->rgb_[static_cast<size_t>(y) * w_ + x];
}

Bool BaseBitmap::CopyPartTo(BaseBitmap* dst, Int32 x, Int32 y, Int32 w, Int32 h) const {
    // A part reaching over the edge is refused, not clipped. Copying onto itself is refused
    // because the Init below would erase the source.
    if (!dst || dst == this || is_channel_ || x < 0 || y < 0 || w < 1 || h < 1 || x + w > w_ || y + h > h_)
        return false;
    if (dst->Init(w, h) != IMAGERESULT_OK) return false;
    if (alpha_) dst->AddChannel(true, true);
    for (Int32 row = 0; row < h; ++row) {
        // Copied row by row because the two pictures differ in width: from a source 100 wide, the
        // part at x = 10, y = 2 starts at byte (2 * 100 + 10) * 3 = 630.
        std::memcpy(dst->rgb_.data() + static_cast<size_t>(row) * w * 3,
                    rgb_.data() + (static_cast<size_t>(y + row) * w_ + x) * 3, static_cast<size_t>(w) * 3);
        if (alpha_)
            std::memcpy(dst->alpha_->rgb_.data() + static_cast<size_t>(row) * w,
                        alpha_->rgb_.data() + static_cast<size_t>(y + row) * w_ + x, static_cast<size_t>(w));
    }
    return true;
}

Int32 BaseBitmap::Init(const Filename& name, Int32 frame) {
    (void)frame;
    FlushAll();
    File file(open_to_read(name.GetString().Utf8()));
    if (!file.f) return IMAGERESULT_NOTEXISTING;
    png_byte sig[8];
    // A missing signature is a wrong type; a file that has one but cannot be decoded ends in the
    // file error from read_rgba().
    if (std::fread(sig, 1, 8, file.f) != 8 || png_sig_cmp(sig, 0, 8) != 0) return IMAGERESULT_WRONGTYPE;
    Rgba picture;
    const Int32 result = read_rgba(file.f, &picture);
    if (result != IMAGERESULT_OK) return result;
    Init(static_cast<Int32>(picture.w), static_cast<Int32>(picture.h));
    // The step of 4 passes over the alpha byte of each pixel.
    for (Int32 r = 0; r < h_; ++r) SetPixelCnt(0, r, w_, picture.rows[r], 4, COLORMODE_RGB);
    if (picture.has_alpha) {
        AddChannel(true, true);
        // Starting 3 bytes in, the same step picks out the alpha bytes alone.
        for (Int32 r = 0; r < h_; ++r) SetPixelCnt(0, r, w_, picture.rows[r] + 3, 4, COLORMODE_ALPHA);
    }
    return IMAGERESULT_OK;
}

Int32 BaseBitmap::Save(const Filename& name, Int32 format, Int32 savebits) const {
    if (format != FILTER_PNG || w_ < 1 || is_channel_) return IMAGERESULT_FILEERROR;
    // Alpha is written only when it is both asked for and present.
    const bool with_alpha = (savebits & SAVEBIT_ALPHA) && alpha_;
    const size_t channels = with_alpha ? 4 : 3;
    std::vector<UChar> pixels(static_cast<size_t>(w_) * h_ * channels);
    for (size_t i = 0; i < static_cast<size_t>(w_) * h_; ++i) {
        // Colour and alpha lie in separate buffers and are interleaved here: with alpha, pixel 2
        // has its colour at bytes 8 to 10 and its alpha at 11.
        std::memcpy(&pixels[i * channels], &rgb_[i * 3], 3);
        if (with_alpha) pixels[i * 4 + 3] = alpha_->rgb_[i];
    }
    // The caller's path: written whole, as every file a user names is.
    std::string why;
    return nbx::host::write_png_whole(name.GetString().Utf8(), w_, h_, with_alpha, pixels.data(), &why)
               ? IMAGERESULT_OK
               : IMAGERESULT_FILEERROR;
}

// ---- the built-in icon sheet ------------------------------------------------------------

namespace {

constexpr Int32 kIconSize = 32;

// One row of 32 x 32 icons drawn by the layer: a framed square with a
// diagonal, in a colour of its own per icon.
struct IconSheet {
    BaseBitmap bmp;
    IconSheet() {
        static const Int32 kColours[][3] = {{40, 120, 200}, {220, 120, 40}};
        bmp.Init(kIconSize * 2, kIconSize);
        bmp.AddChannel(true, true);
        for (Int32 i = 0; i < 2; ++i)
            for (Int32 y = 0; y < kIconSize; ++y)
                for (Int32 x = 0; x < kIconSize; ++x) {
                    const bool frame = x == 0 || y == 0 || x == kIconSize - 1 || y == kIconSize - 1;
                    const bool line = x == y;
                    const Int32* c = kColours[i];
                    // 255 wins each std::max below and gives white lines; 0 leaves the icon's own
                    // colour.
                    const Int32 k = frame || line ? 255 : 0;
                    bmp.SetPixel(i * kIconSize + x, y, std::max(c[0], k), std::max(c[1], k), std::max(c[2], k));
                }
    }
};

}  // namespace

Bool GetIcon(Int32 id, IconData* data) {
    // Drawn on the first call and shared by all later ones. data->bmp points into it, so the
    // caller must not free it.
    static IconSheet sheet;
    if (!data || id != ICON_XPRESSO_NODE) return false;
    data->bmp = &sheet.bmp;
    // The second icon of the sheet, which starts one icon width in.
    data->x = kIconSize;
    data->y = 0;
    data->w = kIconSize;
    data->h = kIconSize;
    return true;
}
