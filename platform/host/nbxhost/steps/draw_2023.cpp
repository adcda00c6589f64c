// `draw FRAMES OUT [W H]` for 2023 plug-ins: the viewport through
// Direct3D 12, by default at the render settings' image size. Each frame
// sets the document time, then one redraw of the drawport (clear, overlay
// pass through every registered render-object component, read-back) is
// written to a PNG file. Component instances live through all frames of
// the step, as the host keeps them between redraws.

#include <cstdint>
#include <filesystem>

#include "c4d.h"
#include "frame_args.h"
#include "../host.h"
#include "nbxsdk/draw.h"
#include "nbxsdk/drawport_d3d.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "nbxsdk/renderer.h"

namespace nbx::host {

namespace {

constexpr long kMaxSize = 16384;

bool to_size(const std::string& s, Int32* v) {
    try {
        size_t used = 0;
        const long n = std::stol(s, &used);
        if (used != s.size() || n < 1 || n > kMaxSize) return false;
        *v = Int32(n);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int Host::step_draw_2023(const std::vector<std::string>& step) {
    Int32 first = 0, last = 0, every = 1;
    if (!parse_frames(step[1], &first, &last, &every)) return fail(kExitUsage, "draw: frames N, A..B or A..B:S");
    const std::string& pattern = step[2];
    std::string probe;
    const bool numbered = frame_file(pattern, 0, &probe);
    if (!numbered && first != last) return fail(kExitUsage, "draw: several frames need %04d in the file name");
    Int32 width = 0, height = 0;
    if (step.size() == 5 && (!to_size(step[3], &width) || !to_size(step[4], &height)))
        return fail(kExitUsage, "draw: width and height in pixels, such as 640 480");
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "draw: no document is open");
    // Without a size the viewport frames what the render frames.
    render_image_size(doc, &width, &height);
    if (width < 1 || height < 1 || width > kMaxSize || height > kMaxSize)
        return fail(kExitStepFailed, "draw: the render settings' image size " + std::to_string(width) + "x" +
                                         std::to_string(height) + " cannot be drawn: give W H");
    const std::filesystem::path folder = std::filesystem::path(numbered ? probe : pattern).parent_path();
    std::string unmade;
    if (!folder.empty() && !make_folders_for_writing(folder.string(), &unmade))
        return fail(kExitStepFailed, "draw: cannot make the folder " + folder.string() + ": " + unmade);

    std::unique_ptr<D3DDrawport> drawport;
    try {
        drawport = std::make_unique<D3DDrawport>(width, height);
    } catch (const std::exception& e) {
        return fail(kExitStepFailed, std::string("draw: no Direct3D 12 device: ") + e.what());
    }
    RenderObjectInstances instances;
    int result = kExitOk;
    for (int64_t next = first; next <= last && result == kExitOk; next += every) {
        // A stop ends the step between frames: the frames after it are
        // left to do.
        if (stopping()) {
            result = stopped_code();
            break;
        }
        const Int32 frame = Int32(next);
        doc->SetTime(BaseTime(frame, doc->GetFps()));
        doc->ExecutePasses(nullptr, true, true, true, 0);
        BaseDraw view(doc, width, height);
        std::vector<uint8_t> pixels;
        try {
            pixels = drawport->draw(doc, &view, instances);
        } catch (const std::exception& e) {
            result = fail(kExitStepFailed, std::string("draw: ") + e.what());
            break;
        }
        loop_turn();
        if (fault_count() > 0) {
            result = kExitFault;
            break;
        }
        RenderedImage image;
        image.width = width;
        image.height = height;
        image.encode_srgb = false;
        image.rgba.resize(pixels.size());
        for (size_t i = 0; i < pixels.size(); ++i) image.rgba[i] = pixels[i] / 255.0f;
        std::string path = pattern;
        if (numbered) frame_file(pattern, frame, &path);
        std::string unwritten;
        if (!write_png(image, path, &unwritten)) {
            result = fail(kExitStepFailed, "draw: " + (unwritten.empty() ? "cannot write " + path : unwritten));
            break;
        }
        show("draw", "frame " + std::to_string(frame) + " -> " + path);
    }
    // Components end before the device they drew on.
    instances.clear();
    drawport.reset();
    return result;
}

bool Host::open_d3d_view(Int32 width, Int32 height, std::string* why) {
    try {
        d3d_view_ = std::make_unique<D3DDrawport>(width, height);
    } catch (const std::exception& e) {
        *why = std::string("no Direct3D 12 device: ") + e.what();
        return false;
    }
    d3d_instances_ = std::make_unique<RenderObjectInstances>();
    return true;
}

bool Host::redraw_d3d_view(BaseDocument* doc, std::string* why) {
    if (!doc) return true;
    BaseDraw view(doc, d3d_view_->width(), d3d_view_->height());
    try {
        d3d_view_->draw(doc, &view, *d3d_instances_);
    } catch (const std::exception& e) {
        *why = std::string("viewport: ") + e.what();
        return false;
    }
    return true;
}

void Host::close_d3d_view() {
    // Components end before the device they drew on, and before their
    // plug-in does.
    d3d_instances_.reset();
    d3d_view_.reset();
}

}  // namespace nbx::host
