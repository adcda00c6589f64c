#pragma once
// The layer's renderer (not part of the host SDK): renders frames of a
// document as render.h describes, into linear float images, and writes
// them as PNG files.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nbxsdk/render.h"
#include "nbxsdk/threads.h"

namespace nbx::host {

struct RenderOptions {
    Int32 first = 0;              // frames first, first + step, ... up to last
    Int32 last = 0;
    Int32 step = 1;
    Int32 width = 0;              // 0: render_image_size's
    Int32 height = 0;
    Int32 threads = 0;            // 0: the render setting's, else 4
    bool dynamic_schedule = false;   // rows to whichever thread is free (not reproducible)
    Int32 flags = RENDERFLAGS_EXTERNAL;
    NetRenderService* net = nullptr;
    // Called with the render's copy of the document at each frame, its
    // scene evaluated, before the frame is rendered: what the frame will
    // be rendered from, for a caller that marks its pictures with it.
    std::function<void(BaseDocument* evaluated, Int32 frame)> evaluated;
};

// Linear RGBA, rows top to bottom. `encode_srgb` says whether the file gets
// sRGB-encoded values (the render's linear workflow); `keep_alpha` whether
// it keeps the alpha channel (the render settings ask for one) or is opaque.
// The colour already holds the background behind the volumes.
struct RenderedImage {
    Int32 width = 0;
    Int32 height = 0;
    std::vector<float> rgba;
    bool encode_srgb = true;
    bool keep_alpha = false;
};

struct RenderPass;

// A render pass over a document as it is now, set up as the renderer sets
// one up (lights, surfaces, camera, one volume data per render thread) but
// rendering nothing itself: what render effects see of a render, for tests
// and tools that call an effect directly. The document must outlive it.
class RenderSession {
public:
    RenderSession(BaseDocument* doc, Int32 threads, Int32 flags = RENDERFLAGS_EXTERNAL);
    ~RenderSession();
    RenderSession(const RenderSession&) = delete;
    RenderSession& operator=(const RenderSession&) = delete;

    // The call record of an Execute (the pass's volume data for inner
    // passes).
    VideoPostStruct* call(Int32 vp, bool open);
    VolumeData* volume_data(Int32 thread);
    Render* render();
    // Picks up lights, surfaces and camera again (after the document changed).
    void collect();
    // Effects of the render data with VIDEOPOSTINFO_SHADOW answer the shadow
    // rays of IlluminateSurfacePoint; set the ones to use (none by default).
    void set_shadow_effects(const std::vector<BaseVideoPost*>& effects);
    void request_stop();

private:
    std::unique_ptr<RenderPass> pass_;
    std::unique_ptr<C4DThread> thread_;
    VideoPostStruct call_;
};

// AssetMissing: an effect answered RENDERRESULT_ASSETMISSING for a frame.
enum class RenderResult { Ok, EffectStopped, AssetMissing, NoCamera, Failed };

// The image size of a render of `doc` that is not given one: its active
// render settings' output size (320 x 240 without render settings). A
// width or height already given (at least 1) stays. The editor views draw
// at this size too, so they show what the render frames.
void render_image_size(BaseDocument* doc, Int32* width, Int32* height);

// Renders the frames of a copy of `doc` (the caller's document is not
// changed) and hands each image to `frame_done` (false stops the render).
// `why` says what went wrong.
RenderResult render(BaseDocument* doc, const RenderOptions& options,
                    const std::function<bool(Int32 frame, const RenderedImage& image)>& frame_done,
                    std::string* why);

// The 8-bit RGBA that write_png stores: colour sRGB-encoded when the image
// says so, else the values as they are; alpha as it is when the image keeps
// it, else 255.
std::vector<UChar> rgba_bytes(const RenderedImage& image);

// 8-bit RGBA PNG of rgba_bytes, written whole at the user's path as
// write_file_whole writes it. False when the file cannot be written, the
// reason (where there is one) in `why`. A `mark` goes into the file as a
// text of its own (key "nbxhost"): what the picture is a picture of, so a
// later render can tell a picture it would write again the same. A
// `note` goes beside the file's bytes, as an extended attribute of the file
// (where its file system keeps them): what the render knew as it wrote the
// picture that is not the picture's own (which files it read), so that the
// same picture is the same bytes wherever and whenever it is rendered.
bool write_png(const RenderedImage& image, const std::string& path, std::string* why = nullptr,
               const std::string& mark = std::string(), const std::string& note = std::string());
// The mark of the picture at the user's path where that picture is whole,
// of `width` x `height` pixels, and the running user's: a regular file of
// theirs (the folders on the way reached by the rule for links; a link
// under the picture's own name is not followed), which decodes whole as
// write_png writes it (every chunk's checksum right, the image data
// inflating to every row of an 8-bit RGBA image, the end chunk last in the
// file). Empty otherwise, and where the picture has no mark. A picture of
// another size is told by its header: none of its image data is read.
// `note`, where given, gets the note written beside it (empty for none).
std::string own_whole_png_mark(const std::string& path, Int32 width, Int32 height, std::string* note = nullptr);

// Why a picture of `width` x `height` pixels (each at least 1) cannot be
// rendered and written on this machine, naming the size; empty where it
// can: no side beyond what a PNG picture is written with, and its pixels,
// as the render and write_png hold them, within the memory the process
// may have (process_memory_bound).
std::string picture_size_refused(int64_t width, int64_t height);

// An address in the renderer's own code: which library draws the
// pictures, for a mark that names the programs a picture is drawn by.
uintptr_t renderer_code_address();

// One linear value as an 8-bit sRGB value (0 .. 255).
UChar srgb_byte(float linear);

}  // namespace nbx::host
