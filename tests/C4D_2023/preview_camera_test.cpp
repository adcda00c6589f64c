// The 2023 build's preview window looks through the camera its viewport
// draws with: the viewport renderer component hands it over on each draw,
// so the window renders nothing until the viewport has drawn.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "C4D/ui/preview_dialog.h"
#include "Core/d3d/d3d_utils.h"
#include "nbxsdk/draw.h"
#include "nbxsdk/drawport_d3d.h"
#include "tests/C4D/render_fixture.h"

namespace nbx::test {
namespace {

class PreviewCamera2023 : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        d3d::set_shader_folder_for_tests(d3d::utf8_to_wide(NBX_SOURCE_DIR "/res/shaders/"));
        dlg = get_preview_dialog();
        dlg->hooks.rendered = [this] { note(renders); };
        dlg->hooks.skipped = [this] { note(skips); };
    }
    void TearDown() override {
        dlg->Close();
        dlg->hooks = PreviewDialog::Hooks{};
        instances_.clear();
        port_.reset();
        RenderFixture::TearDown();
    }
    void note(int& what) {
        {
            std::lock_guard<std::mutex> l(m_);
            ++what;
        }
        cv_.notify_all();
    }
    // False after a minute without it.
    bool wait_for(const int& what, int n) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(60), [&] { return what >= n; });
    }
    int value(const int& what) {
        std::lock_guard<std::mutex> l(m_);
        return what;
    }
    // One redraw of the viewport, as the host draws it.
    void draw_viewport(BaseDocument* doc) {
        if (!port_) port_ = std::make_unique<host::D3DDrawport>(32, 32);
        BaseDraw view(doc, 32, 32);
        port_->draw(doc, &view, instances_);
    }

    PreviewDialog* dlg = nullptr;
    int renders = 0, skips = 0;
    std::unique_ptr<host::D3DDrawport> port_;
    host::RenderObjectInstances instances_;

private:
    std::mutex m_;
    std::condition_variable cv_;
};

TEST_F(PreviewCamera2023, TheWindowRendersOnceTheViewportDrawsAndAgainOnlyWhenItsCameraMoves) {
    BaseDocument* doc = render_scene(container_json("Smoke"));
    ASSERT_TRUE(doc);
    write_ball("Smoke", 0);
    open_preview_dialog(dlg);
    // No drawing yet: the request waits for a camera.
    ASSERT_TRUE(wait_for(skips, 1));
    EXPECT_EQ(value(renders), 0);
    EXPECT_TRUE(dlg->hasPendingRequest());

    draw_viewport(doc);
    ASSERT_TRUE(wait_for(renders, 1));
    // The same camera asks for nothing; a moved one renders again.
    draw_viewport(doc);
    EXPECT_FALSE(dlg->hasPendingRequest());
    doc->GetSceneCamera()->SetMg(Matrix(Vector(20, 0, -300), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    draw_viewport(doc);
    ASSERT_TRUE(wait_for(renders, 2));
    ASSERT_TRUE(dlg->Close());
    EXPECT_EQ(value(renders), 2);
}

// The time moves on while the window renders, as the host's time steps do:
// each new frame asks for a render that waits for the one in progress.
// Under ThreadSanitizer this shows that the render thread never reads the
// document the main thread changes meanwhile.
TEST_F(PreviewCamera2023, TheTimeMovesOnWhileTheWindowRenders) {
    BaseDocument* doc = render_scene(container_json("Smoke"));
    ASSERT_TRUE(doc);
    for (int f = 0; f < 4; ++f) write_ball("Smoke", f);
    draw_viewport(doc);
    open_preview_dialog(dlg);
    constexpr Int32 kTimeChanged = ('t' << 24) | ('c' << 16) | ('h' << 8) | 'g';
    for (int f = 1; f < 4; ++f) {
        doc->SetTime(BaseTime(f, 25));
        doc->ExecutePasses(nullptr, true, true, true, 0);
        dlg->CoreMessage(kTimeChanged, BaseContainer());
    }
    // Every request is served: the last one by a render after it.
    for (int n = 1;; ++n) {
        ASSERT_TRUE(wait_for(renders, n));
        if (!dlg->hasPendingRequest()) break;
    }
    ASSERT_TRUE(dlg->Close());
}

}  // namespace
}  // namespace nbx::test
