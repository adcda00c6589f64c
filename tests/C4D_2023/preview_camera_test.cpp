// The 2023 build's preview window: its viewport hands no camera over, so
// the window renders through the scene's camera as soon as it opens.
#include <condition_variable>
#include <mutex>

#include "C4D/preview_dialog.h"
#include "tests/C4D/render_fixture.h"

namespace nbx::test {
namespace {

using PreviewCamera2023 = RenderFixture;

TEST_F(PreviewCamera2023, TheWindowRendersThroughTheScenesCameraWithoutADrawing) {
    ASSERT_TRUE(render_scene(container_json("Smoke")));
    PreviewDialog* dlg = get_preview_dialog();
    std::mutex m;
    std::condition_variable cv;
    bool rendered = false, skipped = false;   // a request kept for want of a camera
    auto note = [&](bool& what) {
        {
            std::lock_guard<std::mutex> l(m);
            what = true;
        }
        cv.notify_all();
    };
    dlg->hooks.rendered = [&] { note(rendered); };
    dlg->hooks.skipped = [&] { note(skipped); };
    open_preview_dialog(dlg);
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return rendered || skipped; });
        EXPECT_TRUE(rendered);
        EXPECT_FALSE(skipped);
    }
    ASSERT_TRUE(dlg->Close());
    dlg->hooks = PreviewDialog::Hooks{};
}

// The time moves on while the window renders, as the host's time steps do:
// each new frame asks for a render that waits for the one in progress.
// Under ThreadSanitizer this shows that the render thread never reads the
// document the main thread changes meanwhile.
TEST_F(PreviewCamera2023, TheTimeMovesOnWhileTheWindowRenders) {
    BaseDocument* doc = render_scene(container_json("Smoke"));
    ASSERT_TRUE(doc);
    for (int f = 0; f < 4; ++f) write_ball("Smoke", f);
    PreviewDialog* dlg = get_preview_dialog();
    std::mutex m;
    std::condition_variable cv;
    int renders = 0;
    dlg->hooks.rendered = [&] {
        {
            std::lock_guard<std::mutex> l(m);
            ++renders;
        }
        cv.notify_all();
    };
    open_preview_dialog(dlg);
    constexpr Int32 kTimeChanged = ('t' << 24) | ('c' << 16) | ('h' << 8) | 'g';
    for (int f = 1; f < 4; ++f) {
        doc->SetTime(BaseTime(f, 25));
        doc->ExecutePasses(nullptr, true, true, true, 0);
        dlg->CoreMessage(kTimeChanged, BaseContainer());
    }
    // Every request is served: the last one by a render after it.
    for (int n = 1;; ++n) {
        {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return renders >= n; });
        }
        if (!dlg->hasPendingRequest()) break;
    }
    ASSERT_TRUE(dlg->Close());
    dlg->hooks = PreviewDialog::Hooks{};
}

}  // namespace
}  // namespace nbx::test
