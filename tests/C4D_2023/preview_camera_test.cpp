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

}  // namespace
}  // namespace nbx::test
