/*
 * Renders the document's fluid container on a background thread and shows the growing image in a
 * dialog. Events, resizes and camera moves lead to updatePreview, which copies the container state
 * and the settings under lock_ and then releases wake_. The render thread takes the latest
 * request, holds lock_ for the whole render and copies each finished row into the view's image
 * under imageLock. The view redraws on a timer while rendering and on a core message posted at the
 * end. Where both locks are needed, lock_ is taken before imageLock.
 */
#include "C4D/ui/preview_dialog.h"

#include <algorithm>
#include <cstring>

#include "C4D/c4d_fluid_container.h"
#include "C4D/render/c4d_shaded_volume.h"
#include "C4D/c4d_util.h"
#include "C4D/render/volume_renderer.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

constexpr Int32 kOuterGroup = 100010;
// Four characters packed into one message id, the first in the top byte. CoreMessage treats it
// like a document change.
constexpr Int32 kTimeChanged = ('t' << 24) | ('c' << 16) | ('h' << 8) | 'g';
constexpr Int32 kRenderWidth = 5008, kRenderHeight = 5009;
const Vector kBackground(0.286, 0.286, 0.286);

// Created by the first get_preview_dialog call and shared by all entries below. While it is still
// null, stop_preview_thread has nothing to stop.
PreviewDialog* g_preview = nullptr;

// Reopens the dialog when the host restores a window layout. The command is registered under the
// dialog's own id, the same id that RestoreLayout and Open use.
class PreviewDialogCommand : public CommandData {
public:
    Bool RestoreLayout(void* secret) override {
        return guard_entry("PreviewDialogCommand::RestoreLayout()", Bool(false),
                           [&] { return get_preview_dialog()->RestoreLayout(ID_PREVIEW_DIALOG, 0, secret); });
    }
};

class PreviewTool : public CommandData {
public:
    Bool Execute(BaseDocument*) override {
        return guard_entry("PreviewTool::Execute()", Bool(false), [] {
            open_preview_dialog(get_preview_dialog());
            return Bool(true);
        });
    }
};

// `from` at another size, each pixel the nearest of the old ones.
RenderImage scaled(const RenderImage& from, int32_t w, int32_t h) {
    RenderImage to;
    to.resize(w, h);
    // An empty source has no pixels to pick from and would give invalid row addresses, so the
    // target is returned just as resize left it.
    if (int64_t(from.width) * from.height == 0) return to;
    for (int32_t y = 0; y < to.height; ++y) {
        // Integer division picks the source row: from 100 rows to 50, y = 10 reads row 20. As y
        // stays below to.height, the result stays below from.height. The 64-bit product keeps
        // large sizes from overflowing.
        const uint8_t* row = from.pixel(0, int(int64_t(y) * from.height / to.height));
        for (int32_t x = 0; x < to.width; ++x)
            std::memcpy(to.pixel(x, y), row + 4 * (int64_t(x) * from.width / to.width), 4);
    }
    return to;
}

Vec3d vec(const Vector& v) { return Vec3d{v.x, v.y, v.z}; }
double dist2(const Vec3d& a, const Vec3d& b) {
    const Vec3d d = a - b;
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

}  // namespace

// ---- the view ----------------------------------------------------------------------

PreviewRenderControl::PreviewRenderControl(PreviewDialog* dialog) : dialog_(dialog), bitmap_(BaseBitmap::Alloc()) {}

PreviewRenderControl::~PreviewRenderControl() { BaseBitmap::Free(bitmap_); }

Bool PreviewRenderControl::Init() {
    // The render thread writes rows into the same pixels, so even clearing them needs the lock.
    // The image keeps its size.
    std::lock_guard<std::mutex> hold(imageLock);
    std::fill(image.pixels.begin(), image.pixels.end(), uint8_t(0));
    return true;
}

Bool PreviewRenderControl::GetMinSize(Int32& w, Int32& h) {
    w = 10;
    h = 10;
    return true;
}

void PreviewRenderControl::Sized(Int32, Int32) {
    // Forced, because a new view size needs a new render even though the frame is the same.
    guard_entry("PreviewRenderControl::Sized()", [this] { dialog_->updatePreview(true); });
}

void PreviewRenderControl::DrawMsg(Int32, Int32, Int32, Int32, const BaseContainer&) {
    guard_entry("PreviewRenderControl::DrawMsg()", [this] {
        const Int32 W = GetWidth(), H = GetHeight();
        OffScreenOn();
        DrawSetPen(kBackground);
        DrawRectangle(0, 0, W, H);
        Int32 iw = 0, ih = 0;
        {
            // The lock covers only the copy into the bitmap. The slower drawing below works from
            // that copy and does not hold up the render thread's rows.
            std::lock_guard<std::mutex> hold(imageLock);
            iw = image.width;
            ih = image.height;
            // Nothing rendered yet: the background stays, and the ratio below is spared a division
            // by zero.
            if (iw * ih == 0) return;
            copy_rgba_to_bitmap(image, bitmap_);
        }
        // The image's own ratio against the view's.
        const double r = double(iw) / double(ih), v = double(W) / double(H);
        // Fits the image into the view and centres it. A 200x100 image in a 300x100 view is drawn
        // 200 wide at x = 50; in a 200x200 view it is drawn 100 high at y = 50.
        Int32 x = 0, y = 0, w = W, h = H;
        if (v > r) {
            w = Int32(H * r);
            x = (W - w) / 2;
        } else if (r > v) {
            h = Int32(W / r);
            y = (H - h) / 2;
        }
        DrawBitmap(bitmap_, x, y, w, h, 0, 0, bitmap_->GetBw(), bitmap_->GetBh(), BMP_NORMAL);
        drawnX = x;
        drawnY = y;
        drawnW = w;
        drawnH = h;
    });
}

// ---- the dialog --------------------------------------------------------------------

PreviewDialog::PreviewDialog() : view(this) {}

PreviewDialog::~PreviewDialog() { stopThread(); }

Bool PreviewDialog::CreateLayout() {
    return guard_entry("PreviewDialog::CreateLayout()", Bool(false), [this] {
        SetTitle(title_);
        GroupBegin(kOuterGroup, BFH_SCALEFIT | BFV_SCALEFIT, 1, 4);
        GroupSpace(4, 4);
        GroupBorderSpace(4, 4, 4, 4);
        AddUserArea(PREVIEW_VIEW, BFH_SCALEFIT | BFV_SCALEFIT, 0, 0);
        AttachUserArea(view, PREVIEW_VIEW, 4);
        GroupEnd();
        return Bool(true);
    });
}

Bool PreviewDialog::CoreMessage(Int32 id, const BaseContainer&) {
    guard_entry("PreviewDialog::CoreMessage()", [&] {
        // Not forced, so a change event renders only when the current frame differs from the last
        // one requested. Other edits at the same frame do not start a render from here.
        if (id == EVMSG_CHANGE || id == kTimeChanged) {
            updatePreview(false);
        } else if (id == ID_PREVIEW_REDRAW) {
            view.Redraw();
        }
    });
    return true;
}

// Remembers the window's position for the next open_preview_dialog. Returning false lets the host
// go on and close the dialog.
Bool PreviewDialog::AskClose() {
    guard_entry("PreviewDialog::AskClose()", [this] {
        Int32 x = 0, y = 0;
        if (Local2Screen(&x, &y)) {
            screenX = x;
            screenY = y;
        } else {
            screenX = screenY = -1;
        }
    });
    return false;
}

void PreviewDialog::Timer(const BaseContainer&) {
    guard_entry("PreviewDialog::Timer()", [this] {
        // Redraws on each tick while a render runs, then once more for the finished image. After
        // that the ticks do nothing until the next render.
        if (rendering_ || imageReady_) {
            view.Redraw();
            imageReady_ = false;
        }
    });
}

Int32 PreviewDialog::Message(const BaseContainer& msg, BaseContainer& result) {
    if (msg.GetId() == BFM_ADJUSTSIZE) {
        // The size is only noted here, to be used when the dialog is opened again; the message
        // still goes on to the base class.
        dialogWidth = msg.GetInt32(BFM_ADJUSTSIZE_WIDTH, dialogWidth);
        dialogHeight = msg.GetInt32(BFM_ADJUSTSIZE_HEIGHT, dialogHeight);
    }
    return GeDialog::Message(msg, result);
}

// Stores the camera and tells whether it differs from the stored one, so a redraw with an unmoved
// camera requests no render. It is a step apart from updateCamera because its lock must be
// released before updatePreview takes the same non-recursive mutex.
bool PreviewDialog::takeCamera(BaseObject* camera) {
    if (!camera) return false;
    std::lock_guard<std::mutex> hold(lock_);
    const Matrix m = camera->GetMg();
    const Vec3d position = vec(m.off), direction = vec(m.v3), up = vec(m.v2);
    const BaseContainer* bc = camera->GetDataInstance();
    // Kept as floats, so compared as floats: a length no float holds
    // exactly (35.3) would otherwise count as a move on every draw.
    const float focal = float(bc->GetFloat(CAMERA_FOCUS, 36.0)), aperture = float(bc->GetFloat(CAMERA_APERTURE, 36.0));
    if (dist2(position, cameraPosition_) == 0.0 && dist2(direction, cameraDirection_) == 0.0 &&
        dist2(up, cameraUp_) == 0.0 && focal == focalLength_ && aperture == aperture_)
        return false;
    cameraPosition_ = position;
    cameraDirection_ = direction;
    cameraUp_ = up;
    focalLength_ = focal;
    aperture_ = aperture;
    return true;
}

// Called by every drawing of a container in the editor view, on the drawing
// thread, which waits here while a render holds the lock. The render thread
// never waits for that thread (it only posts its core message), so the wait
// ends with the render.
void PreviewDialog::updateCamera(BaseObject* camera) {
    if (takeCamera(camera)) updatePreview(true);
}

void hand_view_camera_to_preview(BaseDraw* bd, BaseDocument* doc) {
    if (!bd || bd->GetDrawStateFlag()) return;
    BaseObject* camera = bd->GetSceneCamera(doc);
    // The camera is stored even while the dialog is closed, because takeCamera runs before
    // updatePreview checks IsOpen. A dialog opened later therefore starts with the last camera
    // drawn.
    get_preview_dialog()->updateCamera(camera ? camera : bd->GetEditorCamera());
}

// Turns the document's current state into a render request. Does nothing while the dialog is
// closed; force skips the comparison with the last frame, for changes of camera or size.
void PreviewDialog::updatePreview(bool force) {
    BaseDocument* doc = GetActiveDocument();
    if (!IsOpen() || !doc) return;
    C4DFluidContainer* container = find_fluid_container(doc);
    BaseObject* op = container ? static_cast<BaseObject*>(container->Get()) : nullptr;
    if (!container || !op || !op->GetDocument()) {
        // Waiting for lock_ lets a running render finish first; otherwise its later rows would
        // land on the cleared image.
        std::lock_guard<std::mutex> hold(lock_);
        std::lock_guard<std::mutex> image(view.imageLock);
        std::fill(view.image.pixels.begin(), view.image.pixels.end(), uint8_t(0));
        return;
    }
    const Int32 frame = doc->GetTime().GetFrame(doc->GetFps());
    if (!force && frame == lastFrame_) return;

    std::lock_guard<std::mutex> hold(lock_);
    if (hooks.requested) hooks.requested();
    lastFrame_ = frame;
    // The render thread reads the container and the document only through
    // this copy: the main thread moves the time and plays animation on
    // while it renders.
    auto volume = std::make_shared<C4DShadedVolume>(container);
    volume->state = take_container_state(*container, doc);
    // Replaces a request that has not been rendered yet, so only the newest state is drawn.
    volume_ = std::move(volume);
    previewStart_ = doc->GetLoopMinTime();
    documentStart_ = doc->GetMinTime();
    currentTime_ = doc->GetTime();
    fps_ = float(doc->GetFps());
    if (RenderData* rd = doc->GetActiveRenderData()) {
        const BaseContainer* bc = rd->GetDataInstance();
        aspect_ = float(bc->GetFloat(kRenderWidth, 1.0)) / float(bc->GetFloat(kRenderHeight, 1.0));
    }
    const Int32 W = view.GetWidth(), H = view.GetHeight();
    const float a = aspect_;
    // The largest width that fits the view at the render aspect. With aspect 2, a 400x100 view
    // gives 200x100, limited by height, and a 200x400 view gives 200x100, limited by width. The H
    // > 0 test comes first to guard the division.
    renderWidth_ = H > 0 && float(W) / float(H) > a ? Int32(float(H) * a) : W;
    const Int32 renderHeight = Int32(float(renderWidth_) / aspect_);
    title_ = GeLoadString(10070) + String(" \"") + op->GetName() + String("\" " + std::to_string(renderWidth_) + "x" +
                                                                              std::to_string(renderHeight));
    SetTitle(title_);
    // The semaphore keeps this wake until someone acquires it, so it may come before the thread
    // below exists. A thread already waiting wakes up but cannot read the request until lock_ is
    // released at the end of this function.
    wake_.release();
    // True for the first request and again after stopThread, which leaves the thread object empty.
    // The flag must be cleared before the start, or the new thread would return at once.
    if (!thread_.joinable()) {
        stopRequested_ = false;
        thread_ = std::thread([this] { renderThread(); });
        SetTimer(200);
    }
}

void PreviewDialog::renderThread() {
    for (;;) {
        if (hooks.loopTop) hooks.loopTop();
        if (stopRequested_) return;
        wake_.acquire();
        // Checked again after the wait, since stopThread uses the same semaphore to wake a
        // sleeping thread.
        if (stopRequested_) return;
        // Folds waiting wakes into one pass: three requests made during a render cause one more
        // render, of the last of them.
        while (wake_.try_acquire()) {
        }
        // An exception leaving a thread function would end the whole process. Here it is logged,
        // the flags are set for one last redraw, and the thread goes on to wait for the next
        // request.
        try {
            renderOnce();
        } catch (...) {
            log_current_exception({"preview render", "The preview render failed"});
            rendering_ = false;
            imageReady_ = true;
        }
    }
}

void PreviewDialog::renderOnce() {
    {
        // Held until the image is complete, so the camera, times and volume cannot change during
        // the render. Callers of updatePreview, takeCamera or renderWidth wait that long.
        std::unique_lock<std::mutex> hold(lock_);
        // A camera without aperture or without focal length projects
        // nothing: every ray would leave along the view axis or not at all.
        if (!volume_ || aperture_ == 0.0f || focalLength_ == 0.0f) {
            // Kept: served once the camera can see.
            hold.unlock();
            if (hooks.skipped) hooks.skipped();
            return;
        }
        if (hooks.renderStarted) hooks.renderStarted();
        VolumeRayMarcher marcher;
        marcher.volumes.push_back(volume_);
        cancel_ = false;
        // The same formula as in updatePreview, so the image has the size shown in the title.
        const Int32 w = renderWidth_, h = Int32(float(w) / aspect_);
        marcher.eye = cameraPosition_;
        marcher.view_direction = cameraDirection_;
        marcher.up = cameraUp_;
        const double centre[2] = {w * 0.5, h * 0.5};
        marcher.set_projection(focalLength_, aperture_, 1.0, w, centre);
        if (rendered_.width != w || rendered_.height != h) rendered_.resize(w, h);
        {
            // The only place the view's image changes size. A render at a
            // new size (the window resized) grows over the last image scaled
            // to it, as a render at the same size grows over the last image:
            // the window goes on showing the container meanwhile.
            std::lock_guard<std::mutex> image(view.imageLock);
            if (view.image.width != w || view.image.height != h) view.image = scaled(view.image, w, h);
        }
        // Each finished row joins the view's image at once, so the timer's
        // redraws show the image growing over the previous one.
        marcher.row_done = [this, w](int32_t y, const uint8_t* row) {
            {
                std::lock_guard<std::mutex> image(view.imageLock);
                // Fits because the view's image was just given width w, at four bytes a pixel, and
                // no other code here resizes it.
                std::memcpy(view.image.pixel(0, y), row, size_t(w) * 4);
            }
            if (hooks.rowShown) hooks.rowShown();
        };
        rendering_ = true;
        imageReady_ = false;
        render_preview_image(previewStart_, documentStart_, currentTime_, fps_, marcher, rendered_, cancel_);
        {
            // The whole image once more: a render with nothing in view
            // clears it without rendering rows.
            std::lock_guard<std::mutex> image(view.imageLock);
            // Both images are w by h at this point, so the byte counts match.
            std::memcpy(view.image.pixels.data(), rendered_.pixels.data(), rendered_.pixels.size());
        }
        // Posted as a core message because this is the render thread; the redraw itself happens in
        // CoreMessage.
        SpecialEventAdd(ID_PREVIEW_REDRAW, 0, 0);
        marcher.volumes.clear();
        clear_field_pools();
        // Marks the request as served: hasPendingRequest turns false, and a surplus wake finds no
        // volume and renders nothing.
        volume_.reset();
    }
    rendering_ = false;
    imageReady_ = true;
    if (hooks.rendered) hooks.rendered();
}

// The flag is set before the wake, so a sleeping thread sees it as soon as it resumes. The join
// returns only after a renderOnce in progress has returned. With no thread running, as on a second
// call, it stops at the joinable check.
void PreviewDialog::stopThread() {
    stopRequested_ = true;
    wake_.release();
    if (hooks.stopRequested) hooks.stopRequested();
    if (!thread_.joinable()) return;
    log_message("terminating preview thread", 0);
    thread_.join();
    thread_ = std::thread();
    log_message("preview thread terminated", 0);
}

void PreviewDialog::resetLastFrame() {
    std::lock_guard<std::mutex> hold(lock_);
    lastFrame_ = -1;
}

bool PreviewDialog::hasPendingRequest() {
    // Waits for a render in progress, so the answer describes the state between renders, not the
    // middle of one.
    std::lock_guard<std::mutex> hold(lock_);
    return volume_ != nullptr;
}

Int32 PreviewDialog::renderWidth() {
    std::lock_guard<std::mutex> hold(lock_);
    return renderWidth_;
}

// ---- entries -----------------------------------------------------------------------

PreviewDialog* get_preview_dialog() {
    if (!g_preview) g_preview = new PreviewDialog();
    return g_preview;
}

void open_preview_dialog(PreviewDialog* dialog) {
    // A failed open is only logged; the updatePreview call below then returns at its IsOpen check.
    if (!dialog->Open(DLG_TYPE_ASYNC, ID_PREVIEW_DIALOG, dialog->screenX, dialog->screenY, dialog->dialogWidth,
                      dialog->dialogHeight, 0))
        log_message("Failed to open preview dialog", 3);
    dialog->resetLastFrame();
    dialog->updatePreview(true);
}

void stop_preview_thread() {
    if (g_preview) g_preview->stopThread();
}

bool register_preview_dialog_command() {
    const Bool ok = RegisterCommandPlugin(ID_PREVIEW_DIALOG, String("Nimbrel Preview Dialog"), PLUGINFLAG_HIDE,
                                          nullptr, String(), new PreviewDialogCommand());
    // Creates the dialog at registration, so later calls, such as those from drawing a view, find
    // it already there.
    if (ok) get_preview_dialog();
    return ok;
}

bool register_preview_tool() {
    return register_named_command(ID_PREVIEW_TOOL, 10071, "/icon_preview.png",
                                  []() -> CommandData* { return new PreviewTool(); });
}

}  // namespace nbx
