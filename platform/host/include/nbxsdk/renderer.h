#pragma once
// The layer's renderer (not part of the host SDK): renders frames of a
// document as render.h describes, into linear float images, and writes
// them as PNG files.

#include <functional>
#include <string>
#include <vector>

#include "nbxsdk/render.h"

namespace nbx::host {

struct RenderOptions {
    Int32 first = 0;              // frames first, first + step, ... up to last
    Int32 last = 0;
    Int32 step = 1;
    Int32 width = 0;              // 0: the render data's RDATA_XRES / RDATA_YRES
    Int32 height = 0;
    Int32 threads = 0;            // 0: the render setting's, else 4
    bool dynamic_schedule = false;   // rows to whichever thread is free (not reproducible)
    Int32 flags = RENDERFLAGS_EXTERNAL;
    NetRenderService* net = nullptr;
};

// Linear RGBA, rows top to bottom. `encode_srgb` says whether the file gets
// sRGB-encoded values (the render's linear workflow).
struct RenderedImage {
    Int32 width = 0;
    Int32 height = 0;
    std::vector<float> rgba;
    bool encode_srgb = true;
};

enum class RenderResult { Ok, EffectStopped, NoCamera, Failed };

// Renders the frames of a copy of `doc` (the caller's document is not
// changed) and hands each image to `frame_done` (false stops the render).
// `why` says what went wrong.
RenderResult render(BaseDocument* doc, const RenderOptions& options,
                    const std::function<bool(Int32 frame, const RenderedImage& image)>& frame_done,
                    std::string* why);

// 8-bit RGBA PNG; sRGB-encoded when the image says so, else the values as
// they are. False when the file cannot be written.
bool write_png(const RenderedImage& image, const std::string& path);

// One linear value as an 8-bit sRGB value (0 .. 255).
UChar srgb_byte(float linear);

}  // namespace nbx::host
