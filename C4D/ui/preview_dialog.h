#pragma once
// The preview window: one ray-marched image of the document's fluid
// container at its current frame, seen through the camera, rendered on a
// thread of the window's own so the host stays usable. Requests (opening,
// resizing, document and time changes, camera moves) replace each other;
// those that arrive while the thread is busy are served by one render.
// A request carries what the render reads of the document (the times, the
// container's settings, place and cache), copied on the main thread, which
// goes on moving the time and playing animation while the thread renders.
//
// A render fills an image of the thread's own and copies each finished row
// into the view's image under the image lock, which the view also holds
// while it copies the pixels to draw them, and under which alone the view's
// image changes size. The view never reads a buffer that is being replaced
// or written, and its redraws every 200 ms show the image growing, row by
// row, over the previous one (scaled to the new size when the window's size
// changed, so a resized window never goes blank while it renders again).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Core/rendering/volume_ray_marcher.h"
#include "Core/util/threads/semaphore.h"
#include "c4d.h"

namespace nbx {

class ShadedVolume;

constexpr Int32 ID_PREVIEW_DIALOG = 1025020;
constexpr Int32 ID_PREVIEW_REDRAW = 1025021;   // core message of the render thread
constexpr Int32 ID_PREVIEW_TOOL = 1025022;
constexpr Int32 PREVIEW_VIEW = 100101;

class PreviewDialog;

class PreviewRenderControl : public GeUserArea {
public:
    explicit PreviewRenderControl(PreviewDialog* dialog);
    ~PreviewRenderControl() override;
    Bool Init() override;
    Bool GetMinSize(Int32& w, Int32& h) override;
    void Sized(Int32 w, Int32 h) override;
    void DrawMsg(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const BaseContainer& msg) override;
    Bool InputEvent(const BaseContainer&) override { return true; }

    // The image the view shows; its size and pixels change only under
    // `imageLock`.
    RenderImage image;
    std::mutex imageLock;
    // Where the last draw put the image (for tests and pictures).
    Int32 drawnX = 0, drawnY = 0, drawnW = 0, drawnH = 0;

private:
    PreviewDialog* dialog_;
    BaseBitmap* bitmap_;
};

class PreviewDialog : public GeDialog {
public:
    PreviewDialog();
    ~PreviewDialog() override;

    Bool CreateLayout() override;
    Bool CoreMessage(Int32 id, const BaseContainer& msg) override;
    Bool AskClose() override;
    void Timer(const BaseContainer& msg) override;
    void DestroyWindow() override { stopThread(); }
    Int32 Message(const BaseContainer& msg, BaseContainer& result) override;

    // A render request from the active document; `force` renders even at
    // an unchanged frame.
    void updatePreview(bool force);
    // The camera the editor view draws with (null is ignored); a change
    // renders again. Until a camera with an aperture and a focal length
    // arrives, requests are kept but nothing renders.
    void updateCamera(BaseObject* camera);
    // Takes the camera's values without a request; true when they changed.
    bool takeCamera(BaseObject* camera);
    // Ends the render thread after the render in progress.
    void stopThread();
    // The next request renders whatever the frame.
    void resetLastFrame();

    PreviewRenderControl view;
    Int32 screenX = -1, screenY = -1;
    Int32 dialogWidth = 320, dialogHeight = 240;

    // ---- for tests ----------------------------------------------------------------
    bool hasPendingRequest();
    Int32 renderWidth();
    bool threadRunning() const { return thread_.joinable(); }
    // Called by the render thread: at the top of each turn of its loop,
    // inside each render (holding the dialog lock) before the image is
    // made, after each render, and when a request was kept because the
    // camera has no aperture or no focal length; by the thread that
    // rendered a row once the row is in the view's image (the image lock
    // released); by stopThread once the stop is requested; by updatePreview,
    // on the caller's thread, for each request it accepts.
    struct Hooks {
        std::function<void()> loopTop, renderStarted, rendered, skipped, rowShown, stopRequested, requested;
    } hooks;

private:
    void renderThread();
    void renderOnce();

    std::mutex lock_;
    std::thread thread_;
    String title_;
    Int32 lastFrame_ = -1;
    std::shared_ptr<ShadedVolume> volume_;
    BaseTime previewStart_, documentStart_, currentTime_;
    float fps_ = 25.0f;
    Semaphore wake_;
    std::atomic<bool> rendering_{false}, imageReady_{false}, stopRequested_{false}, cancel_{false};
    Int32 renderWidth_ = 0;
    float focalLength_ = 0.0f, aperture_ = 0.0f, aspect_ = 1.0f;
    Vec3d cameraPosition_{0.0, 0.0, 0.0}, cameraDirection_{0.0, 0.0, 0.0}, cameraUp_{0.0, 0.0, 0.0};
    RenderImage rendered_;   // the render thread's own
};

// The one preview dialog, made on first use and never destroyed.
PreviewDialog* get_preview_dialog();
// Every viewport drawing of a container, in both builds, hands the preview
// window the camera the view draws with: the scene's camera, else the
// view's own. On the drawing thread; waits while a render holds the
// dialog's lock.
void hand_view_camera_to_preview(BaseDraw* bd, BaseDocument* doc);
void open_preview_dialog(PreviewDialog* dialog);
// For the host's end-of-activity message.
void stop_preview_thread();
bool register_preview_dialog_command();
bool register_preview_tool();

}  // namespace nbx
