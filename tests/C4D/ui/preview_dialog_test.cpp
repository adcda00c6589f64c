// The preview window: the render size fitted to the view, where the image
// lands, how requests collapse into renders, the camera the editor view's
// drawing hands over, a camera without aperture or focal length, a resized
// window, and closing while a render runs. The render thread is held at chosen points
// with latches; nothing waits for time to pass.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <omp.h>

#include "C4D/ui/preview_dialog.h"
#include "C4D/c4d_fluid_container.h"
#include "Core/util/system/log.h"
#include "tests/C4D/render_fixture.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

// A gate a thread waits at until it is opened; and a count others wait for.
class Latch {
public:
    void open() {
        {
            std::lock_guard<std::mutex> l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class Counter {
public:
    void add() {
        {
            std::lock_guard<std::mutex> l(m_);
            ++n_;
        }
        cv_.notify_all();
    }
    void wait_for(int n) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return n_ >= n; });
    }
    int value() {
        std::lock_guard<std::mutex> l(m_);
        return n_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

class PreviewTest : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        dlg = get_preview_dialog();
        dlg->hooks.rendered = [this] {
            {
                std::lock_guard<std::mutex> hold(dlg->view.imageLock);
                finishedWidth = dlg->view.image.width;
            }
            renders.add();
        };
        dlg->hooks.requested = [this] { ++requests; };
    }
    void TearDown() override {
        dlg->Close();
        dlg->hooks = PreviewDialog::Hooks{};
        RenderFixture::TearDown();
    }
    // A scene with an empty container, render settings of w x h and a
    // camera of that aperture, which the editor view has drawn with unless
    // `drawn` is false.
    BaseDocument* preview_scene(int w, int h, double aperture = 36.0, bool drawn = true) {
        BaseDocument* doc = render_scene(container_json("Smoke"), R"(, "5008": )" + std::to_string(w) +
                                                                      R"(.0, "5009": )" + std::to_string(h) + ".0");
        if (!doc) return nullptr;
        doc->GetSceneCamera()->GetDataInstance()->SetFloat(CAMERA_APERTURE, aperture);
        if (drawn) dlg->updateCamera(doc->GetSceneCamera());
        return doc;
    }
    // Waits for the end of a render of a `w` wide image (the view's image
    // takes its size when a render starts), then draws the view.
    void draw_when_rendered(Int32 w) {
        for (;;) {
            const int n = renders.value();
            if (finishedWidth == w) break;
            renders.wait_for(n + 1);
        }
        dlg->view.Redraw();
    }

    PreviewDialog* dlg = nullptr;
    Counter renders;
    std::atomic<Int32> finishedWidth{0};   // of the image when the last render ended
    int requests = 0;   // counted on this thread
};

TEST_F(PreviewTest, TheRenderFitsTheViewAndTheImageIsCentred) {
    struct Case {
        int render_w, render_h, view_w, view_h;
        std::string title_end;
        Int32 x, y, w, h;
    };
    for (const Case& c : {Case{1920, 1080, 400, 300, " 400x225", 0, 37, 400, 225},
                          Case{300, 300, 300, 300, " 300x300", 0, 0, 300, 300}}) {
        ASSERT_TRUE(preview_scene(c.render_w, c.render_h));
        open_preview_dialog(dlg);
        dlg->view.Resize(c.view_w, c.view_h);
        const std::string title = dlg->GetTitle().Utf8();
        EXPECT_EQ(title.substr(title.size() - c.title_end.size()), c.title_end) << title;
        EXPECT_EQ(title.rfind(GeLoadString(10070).Utf8() + " \"Smoke\"", 0), 0u) << title;
        draw_when_rendered(c.w);
        EXPECT_EQ(dlg->view.drawnX, c.x);
        EXPECT_EQ(dlg->view.drawnY, c.y);
        EXPECT_EQ(dlg->view.drawnW, c.w);
        EXPECT_EQ(dlg->view.drawnH, c.h);
        // The empty container renders black inside the grey view.
        const nbx::host::RgbImage& img = dlg->view.GetImage();
        EXPECT_NEAR(img.pixel(c.x + c.w / 2, c.y + c.h / 2).x, 0.0, 1e-6);
        if (c.y > 0) {
            EXPECT_NEAR(img.pixel(c.view_w / 2, c.y - 1).x, 0.286, 1e-6);
        }
        ASSERT_TRUE(dlg->Close());
    }
}

TEST_F(PreviewTest, RequestsBeforeTheThreadWakesMakeOneRenderAndOneDuringARenderOneMore) {
    ASSERT_TRUE(preview_scene(48, 32));
    Latch start;
    bool first = true;
    dlg->hooks.loopTop = [&] {
        if (std::exchange(first, false)) start.wait();
    };
    open_preview_dialog(dlg);   // the view's first size asks too
    for (int i = 0; i < 3; ++i) dlg->updatePreview(true);
    start.open();
    renders.wait_for(1);

    // A request while the thread renders waits for the dialog lock. The
    // hook holds only the first render after this point.
    Latch in_render, requesting;
    int held = 0;   // the render thread's own
    dlg->hooks.renderStarted = [&] {
        if (held++ > 0) return;
        in_render.open();
        requesting.wait();
    };
    dlg->updatePreview(true);
    in_render.wait();
    std::thread requester([&] {
        requesting.open();
        dlg->updatePreview(true);
    });
    renders.wait_for(3);
    requester.join();
    ASSERT_TRUE(dlg->Close());
    EXPECT_EQ(renders.value(), 3);
}

// Under ThreadSanitizer this shows that the view's copy and the thread's
// replacement of the image never race: the view draws again and again,
// taking no other lock, while renders of changing sizes replace the image.
TEST_F(PreviewTest, TheViewDrawsWhileRendersReplaceTheImage) {
    ASSERT_TRUE(preview_scene(48, 32));
    open_preview_dialog(dlg);
    for (int round = 0; round < 6; ++round) {
        const int before = renders.value();
        dlg->view.Resize(round % 2 ? 96 : 48, round % 2 ? 64 : 32);
        for (int i = 0; i < 200; ++i) dlg->view.Redraw();
        renders.wait_for(before + 1);
        // Every draw showed a whole image of one of the sizes.
        EXPECT_TRUE(dlg->view.drawnW == 0 || dlg->view.drawnH * 3 == dlg->view.drawnW * 2) << dlg->view.drawnW;
    }
    ASSERT_TRUE(dlg->Close());
}

// A render in progress shows as it grows: each finished row joins the
// view's image at once, and the timer's tick draws the partial image. The
// rows are held once eight of them are shown, while the tick draws.
TEST_F(PreviewTest, TheTimerShowsTheImageGrowingWhileItRenders) {
    ASSERT_TRUE(preview_scene(48, 32));
    write_ball("Smoke", 0);
    // The thread starts rendering only once the opening has made all its
    // requests (a request waits for the dialog lock a render holds).
    Latch opened, shown, drawn;
    bool first = true;
    dlg->hooks.loopTop = [&] {
        if (std::exchange(first, false)) opened.wait();
    };
    std::atomic<int> rows{0};
    dlg->hooks.rowShown = [&] {
        if (++rows < 8) return;
        shown.open();
        drawn.wait();
    };
    open_preview_dialog(dlg);
    opened.open();
    shown.wait();
    EXPECT_EQ(renders.value(), 0) << "the render has not finished";
    dlg->Timer(BaseContainer());
    Int32 width = 0, height = 0;
    int filled = 0;   // rows the render has written: opaque
    {
        std::lock_guard<std::mutex> hold(dlg->view.imageLock);
        width = dlg->view.image.width;
        height = dlg->view.image.height;
        for (int y = 0; y < height; ++y) filled += dlg->view.image.pixel(0, y)[3] == 255;
    }
    EXPECT_GT(width, 0);
    EXPECT_GT(dlg->view.drawnW, 0) << "the tick drew the image";
    EXPECT_GE(filled, 8);
    EXPECT_LT(filled, height);
    drawn.open();
    renders.wait_for(1);
    ASSERT_TRUE(dlg->Close());
}

// A resized window renders again at its new size, and until the new rows
// come in it shows the last image scaled to that size, as a render at the
// same size grows over the last image: never a blank window. The render at
// the new size, on one worker, is held once its first row is shown.
TEST_F(PreviewTest, AResizedWindowShowsTheLastImageScaledUntilTheNewRowsReplaceIt) {
    ASSERT_TRUE(preview_scene(48, 32));
    write_ball("Smoke", 0);
    dlg->hooks.loopTop = [] { omp_set_num_threads(1); };
    open_preview_dialog(dlg);
    dlg->view.Resize(48, 32);
    draw_when_rendered(48);
    auto lit = [&](Int32* width) {
        std::lock_guard<std::mutex> hold(dlg->view.imageLock);
        *width = dlg->view.image.width;
        const auto& px = dlg->view.image.pixels;
        return std::count_if(px.begin(), px.end(), [](uint8_t b) { return b > 16; });
    };
    Int32 width = 0;
    const auto small = lit(&width);
    ASSERT_GT(small, 16) << "the ball is in view";

    Latch first_row, go_on;
    bool held = false;   // the render thread's own
    dlg->hooks.rowShown = [&] {
        Int32 w = 0;
        {
            std::lock_guard<std::mutex> hold(dlg->view.imageLock);
            w = dlg->view.image.width;
        }
        // A render at the old size may still be under way.
        if (w != 96 || std::exchange(held, true)) return;
        first_row.open();
        go_on.wait();
    };
    dlg->view.Resize(96, 64);
    first_row.wait();
    const auto large = lit(&width);
    EXPECT_EQ(width, 96);
    // Twice the size each way: each old pixel four times.
    EXPECT_GE(large, 3 * small);
    go_on.open();
    draw_when_rendered(96);
    ASSERT_TRUE(dlg->Close());
}

// The render thread works from the container and document as they were
// when the request was made: the main thread moves the time on, plays
// animation and takes edits while it renders. Here the render is held
// after the request while the document changes under it (the time, the
// container's density and place); it still shows the requested state.
TEST_F(PreviewTest, ARenderShowsTheDocumentAsItWasWhenRequested) {
    BaseDocument* doc = preview_scene(48, 32);
    ASSERT_TRUE(doc);
    write_ball("Smoke", 0);
    auto image = [&] {
        std::lock_guard<std::mutex> hold(dlg->view.imageLock);
        return dlg->view.image.pixels;
    };
    open_preview_dialog(dlg);
    dlg->view.Resize(48, 32);
    draw_when_rendered(48);
    const std::vector<uint8_t> requested = image();
    ASSERT_GT(std::count_if(requested.begin(), requested.end(), [](uint8_t b) { return b > 16; }), 16)
        << "the ball is in view";

    Latch in_render, changed;
    bool held = false;   // the render thread's own
    dlg->hooks.renderStarted = [&] {
        if (std::exchange(held, true)) return;
        in_render.open();
        changed.wait();
    };
    const int before = renders.value();
    dlg->updatePreview(true);
    in_render.wait();
    BaseObject* op = object(doc, "/Smoke");
    doc->SetTime(BaseTime(5, 25));
    op->GetDataInstance()->SetFloat(OVOLUME_SMOKE_DENSITY, 0.0);
    op->SetMg(Matrix(Vector(5000, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    changed.open();
    renders.wait_for(before + 1);
    EXPECT_EQ(image(), requested);
    ASSERT_TRUE(dlg->Close());
}

// A camera without aperture or without focal length sees nothing: requests
// are kept but nothing renders until a usable camera arrives.
TEST_F(PreviewTest, WithoutApertureOrFocalLengthNothingRendersUntilAUsableCameraArrives) {
    const struct {
        const char* name;
        Int32 id;
    } unusable[] = {{"aperture 0", CAMERA_APERTURE}, {"focal length 0", CAMERA_FOCUS}};
    for (const auto& c : unusable) {
        SCOPED_TRACE(c.name);
        BaseDocument* doc = preview_scene(48, 32, 36.0, false);
        ASSERT_TRUE(doc);
        BaseObject* camera = doc->GetSceneCamera();
        camera->GetDataInstance()->SetFloat(c.id, 0.0);
        dlg->updateCamera(camera);
        // Each request the thread takes up is either kept or rendered.
        Counter served;
        dlg->hooks.skipped = [&] { served.add(); };
        dlg->hooks.rendered = [&] {
            renders.add();
            served.add();
        };
        const int rendered = renders.value();
        open_preview_dialog(dlg);
        served.wait_for(1);
        // The opening may ask more than once, and the thread may still be
        // taking up a later request: every request it took up was kept, none
        // rendered.
        EXPECT_TRUE(dlg->hasPendingRequest());
        EXPECT_EQ(renders.value(), rendered);
        camera->GetDataInstance()->SetFloat(c.id, 36.0);
        dlg->updateCamera(camera);
        // The kept request renders as soon as the camera can see, which may
        // be before the camera's own request arrives: that one renders next.
        renders.wait_for(rendered + 1);
        if (dlg->hasPendingRequest()) renders.wait_for(rendered + 2);
        EXPECT_FALSE(dlg->hasPendingRequest());
        ASSERT_TRUE(dlg->Close());
        dlg->hooks.skipped = nullptr;
        dlg->hooks.rendered = [this] { renders.add(); };
        // The dialog is the process's one: it is left, as a process starts
        // it, without a camera that can see.
        camera->GetDataInstance()->SetFloat(c.id, 0.0);
        dlg->updateCamera(camera);
    }
}

// The window opened before the view has drawn shows nothing; each drawing
// hands its camera over, and only a changed one asks for a render.
TEST_F(PreviewTest, TheCameraComesFromTheViewsDrawingAndOnlyAChangeRendersAgain) {
    BaseDocument* doc = preview_scene(48, 32, 36.0, false);
    ASSERT_TRUE(doc);
    Counter skipped;
    dlg->hooks.skipped = [&] { skipped.add(); };
    open_preview_dialog(dlg);
    skipped.wait_for(1);
    EXPECT_TRUE(dlg->hasPendingRequest());

    int before = requests;
    dlg->updateCamera(nullptr);
    EXPECT_EQ(requests, before) << "a null camera";

    // Lengths no float holds exactly, as a user types them.
    BaseObject* camera = doc->GetSceneCamera();
    camera->GetDataInstance()->SetFloat(CAMERA_FOCUS, 35.3);
    camera->GetDataInstance()->SetFloat(CAMERA_APERTURE, 36.1);
    const std::pair<const char*, std::function<void()>> moves[] = {
        {"first camera", [] {}},
        {"position", [&] { camera->SetMg(Matrix(Vector(10, 0, -300), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1))); }},
        {"up", [&] { camera->SetMg(Matrix(Vector(10, 0, -300), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1))); }},
        {"focal length", [&] { camera->GetDataInstance()->SetFloat(CAMERA_FOCUS, 50.0); }},
        {"aperture", [&] { camera->GetDataInstance()->SetFloat(CAMERA_APERTURE, 24.0); }},
    };
    for (const auto& [what, move] : moves) {
        move();
        before = requests;
        dlg->updateCamera(camera);
        EXPECT_EQ(requests, before + 1) << what;
        dlg->updateCamera(camera);
        EXPECT_EQ(requests, before + 1) << what << " unchanged";
    }
    renders.wait_for(1);
    ASSERT_TRUE(dlg->Close());
}

TEST_F(PreviewTest, ClosingDuringARenderWaitsForItAndLogsTheThreadsEnd) {
    ASSERT_TRUE(preview_scene(48, 32));
    // The thread starts rendering only once the opening has made all its
    // requests (a request waits for the dialog lock a render holds).
    Latch opened, in_render, stop;
    bool first = true;
    dlg->hooks.loopTop = [&] {
        if (std::exchange(first, false)) opened.wait();
    };
    dlg->hooks.renderStarted = [&] {
        in_render.open();
        stop.wait();
    };
    dlg->hooks.stopRequested = [&] { stop.open(); };
    LogCapture log;
    open_preview_dialog(dlg);
    opened.open();
    in_render.wait();
    ASSERT_TRUE(dlg->Close());
    EXPECT_FALSE(dlg->threadRunning());
    EXPECT_EQ(renders.value(), 1);
    const auto lines = log.lines();
    const auto terminating = std::find(lines.begin(), lines.end(), "terminating preview thread");
    ASSERT_NE(terminating, lines.end());
    EXPECT_NE(std::find(terminating, lines.end(), "preview thread terminated"), lines.end());
}

}  // namespace
}  // namespace nbx::test
