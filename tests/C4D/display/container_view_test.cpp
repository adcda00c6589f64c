// The container in the editor view: cached frames uploaded only when what
// the texture holds changes, the box alone for the box-only display and for
// a missing frame, and an interactive run advancing through the drawing,
// delivering no faster than the document's frame rate and stopping cleanly.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/simulation_dialog.h"
#include "Core/rendering/preview/preview_renderer.h"
#include "Core/util/threads/signal_queue.h"
#include "nbxsdk/viewport.h"
#include "tests/C4D/plugin_host.h"
#include "tests/Core/framework/api_test_util.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

class ContainerView : public PluginHost {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
        PluginHost::SetUp();
        // One view for the whole program, as a host keeps one: containers
        // keep GL objects of its context from one drawing to the next.
        static std::unique_ptr<nbx::host::Viewport> view;
        std::string why;
        if (!view) view = nbx::host::Viewport::open(96, 72, &why);
        ASSERT_TRUE(view) << why;
        view_ = view.get();
    }
    void TearDown() override {
        if (!view_) return;
        get_simulation_dialog()->thread.reset();
        SignalQueue::instance()->process();
        nbx::host::set_redraw_handler(nullptr);
        PluginHost::TearDown();
    }

    // A container 40 units wide with its cache in `folder` of a temporary
    // base, seen by a camera in front of it, at 25 frames per second.
    BaseDocument* open_scene(const std::string& params = "") {
        base_ = make_temp_dir("view");
        return load(scene(R"({"name": "C", "type": 1023131, "params": {"1033": [40.0, 40.0, 40.0], "1219": 4.0,
              "1250": 1252, "1089": 1097, "1161": {"data": 1024587, "level": 1,
              "hf": [["str", ")" + base_ + R"("], ["str", "Cache 001"], ["str", ""]]})" + params + R"(}},
            {"name": "Cam", "type": "camera", "psr": {"pos": [0, 0, -150]}})",
                          25, R"(, "active_camera": "/Cam")"));
    }
    // Frames 0 and 1 of density and temperature (0.01 units per cell).
    void write_frames(const std::string& folder = "Cache 001") {
        const std::string dir = base_ + "/" + folder;
        fs::create_directories(dir);
        for (int n = 0; n < 2; ++n) {
            auto ball = [n](int i, int j, int k) {
                return (i - 4) * (i - 4) + (j - 4) * (j - 4) + (k - 4) * (k - 4) < 9 ? 0.5f + n : 0.0f;
            };
            write_frame(dir, n, {{"density", field_of({9, 9, 9}, ball)}, {"temperature", field_of({9, 9, 9}, ball)}},
                        Int3{-4, -4, -4}, 0.04);
        }
    }
    C4DFluidContainer* container(BaseDocument* doc) { return data_of(object(doc, "/C")); }
    void draw(BaseDocument* doc) {
        std::string why;
        ASSERT_TRUE(view_->draw(doc, &why)) << why;
    }

    nbx::host::Viewport* view_ = nullptr;
    std::string base_;
};

TEST_F(ContainerView, TheVolumeIsUploadedOnlyWhenChannelFrameOrCacheFolderChange) {
    BaseDocument* doc = open_scene();
    write_frames();
    write_frames("Cache 002");
    C4DFluidContainer* c = container(doc);
    const DisplayCounters& n = c->displayCounters();
    draw(doc);
    draw(doc);
    EXPECT_EQ(n.uploads, 1);
    EXPECT_EQ(n.volume_draws, 2);
    set_frame(doc, 1);
    draw(doc);
    draw(doc);
    EXPECT_EQ(n.uploads, 2);
    object(doc, "/C")->GetDataInstance()->SetInt32(OVOLUME_DISPLAY_CHANNEL, 1098);
    draw(doc);
    draw(doc);
    EXPECT_EQ(n.uploads, 3);
    // Another cache folder with the same frame and channel.
    CacheList* list = static_cast<CacheList*>(
        object(doc, "/C")->GetDataInstance()->GetCustomDataType(OVOLUME_CACHE_LIST, CUSTOMDATATYPE_CACHE_LIST));
    ASSERT_TRUE(list);
    list->cacheFolder = "Cache 002";
    draw(doc);
    draw(doc);
    EXPECT_EQ(n.uploads, 4);
    EXPECT_EQ(n.volume_draws, 8);
    EXPECT_EQ(n.box_draws, 8);
}

TEST_F(ContainerView, BoxOnlyDisplayAndAMissingFrameDrawTheBoxAlone) {
    BaseDocument* doc = open_scene();
    write_frames();
    C4DFluidContainer* c = container(doc);
    const DisplayCounters& n = c->displayCounters();
    object(doc, "/C")->GetDataInstance()->SetInt32(OVOLUME_DISPLAY_MODE, DISPLAY_MODE_BOX_ONLY);
    draw(doc);
    EXPECT_EQ(n.box_draws, 1);
    EXPECT_EQ(n.uploads, 0);
    EXPECT_EQ(n.volume_draws, 0);
    // Frame 5 was never simulated.
    object(doc, "/C")->GetDataInstance()->SetInt32(OVOLUME_DISPLAY_MODE, DISPLAY_MODE_SLICES);
    set_frame(doc, 5);
    draw(doc);
    EXPECT_EQ(n.box_draws, 2);
    EXPECT_EQ(n.uploads, 0);
    EXPECT_EQ(n.volume_draws, 0);
}

// However many slices per voxel the scene asks for, the view draws at most
// four (a density of 1e12 used to overflow the slice count, 1e6 to take
// minutes per drawing); a density within the limit is drawn as asked.
TEST_F(ContainerView, TheSliceDensityIsCappedAtFourSlicesPerVoxel) {
    const struct {
        double density, spacing;
    } cases[] = {{1e12, 0.01}, {1e6, 0.01}, {2.0, 0.02}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.density);
        BaseDocument* doc = open_scene(R"(, "1335": 1345, "1346": )" + std::to_string(c.density));
        write_frames();
        draw(doc);
        C4DFluidContainer* container = this->container(doc);
        EXPECT_EQ(container->displayCounters().volume_draws, 1);
        ASSERT_TRUE(container->glState);
        EXPECT_DOUBLE_EQ(container->glState->slice_spacing, c.spacing);   // the frames' cells are 0.04 wide
    }
}

TEST_F(ContainerView, TheRendererOfAContainerDeletedOnAnotherThreadGoesAtTheNextDrawing) {
    BaseDocument* doc = open_scene();
    write_frames();
    BaseObject* copy = object(doc, "/C")->GetClone(0, nullptr);
    copy->SetName("D");
    doc->InsertObject(copy, nullptr, nullptr);
    draw(doc);
    ASSERT_TRUE(container(doc)->glState);
    ASSERT_TRUE(data_of(copy)->glState);
    ASSERT_EQ(retired_preview_renderers(), 0u);
    // The host may free objects on a thread without a GL context.
    copy->Remove();
    std::thread([copy]() mutable { BaseObject::Free(copy); }).join();
    EXPECT_EQ(retired_preview_renderers(), 1u);
    draw(doc);
    EXPECT_EQ(retired_preview_renderers(), 0u);
    EXPECT_EQ(container(doc)->displayCounters().volume_draws, 2);
}

TEST_F(ContainerView, WithoutACurrentContextNothingIsDrawnOrMade) {
    BaseDocument* doc = open_scene();
    write_frames();
    BaseObject* op = object(doc, "/C");
    BaseDraw bd(doc, 96, 72);
    BaseDrawHelp bh(&bd, op);
    // The view's context is current on this thread only.
    for (const Int32 pass : {DRAWPASS_OBJECT, DRAWPASS_POST}) {
        Int32 result = -1;
        std::thread([&] { result = op->GetNodeData<C4DFluidContainer>()->Draw(op, pass, &bd, &bh); }).join();
        EXPECT_EQ(result, DRAWRESULT_SKIP) << pass;
    }
    EXPECT_FALSE(container(doc)->glState);
    EXPECT_EQ(container(doc)->displayCounters().box_draws, 0);
    EXPECT_TRUE(bd.PostPass().empty());
}

class InteractiveRun : public ContainerView {
protected:
    // The example scene at 25 frames per second, on the tests' coarser grid
    // (cells 3.2 times the example's), with `edits` (text replacements).
    BaseDocument* example(std::vector<std::pair<std::string, std::string>> edits = {}) {
        std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json");
        edits.insert(edits.end(), {{R"("1219": 1.25)", R"("1219": 4.0)"},
                                   {R"("fps": 24)", R"("fps": 25)"},
                                   {R"("5020": 24.0)", R"("5020": 25.0)"}});
        for (const auto& [from, to] : edits) {
            const size_t at = text.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) text.replace(at, from.size(), to);
        }
        const std::string file = make_temp_dir("example") + "/plume.json";
        std::ofstream(file) << text;
        return load_file(file);
    }
    C4DFluidContainer* plume(BaseDocument* doc) { return data_of(object(doc, "/Plume")); }

    // Runs an interactive run of the container, the view redrawing on every
    // redraw request and at 25 frames per second, until `done` holds; then
    // stops it as the stop button does and draws on until its thread has
    // ended. The seconds it ran.
    template <class Done>
    double run_interactive(BaseDocument* doc, Done done) {
        C4DFluidContainer* c = plume(doc);
        auto run = std::make_shared<C4DSimulationThread>(c, 2, 2, 1, false, false);
        get_simulation_dialog()->thread = run;
        nbx::host::set_redraw_handler([&] { draw(doc); });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(run->start());
        auto last = std::chrono::steady_clock::now();
        auto turn = [&] {
            SignalQueue::instance()->process();
            nbx::host::main_loop_turn();
            if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(40)) {
                draw(doc);
                last = std::chrono::steady_clock::now();
            }
            nbx::host::wait_for_main_loop_work(5);
        };
        const DisplayCounters& n = c->displayCounters();
        while (!done(n)) turn();
        run->requestStop();
        while (run->IsRunning()) turn();
        run->End(true);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
};

TEST_F(InteractiveRun, FramesComeThroughTheViewNoFasterThanTheFrameRateAndTheRunStopsCleanly) {
    BaseDocument* doc = example();
    ASSERT_TRUE(doc);
    C4DFluidContainer* c = plume(doc);
    const double seconds = run_interactive(doc, [](const DisplayCounters& n) { return n.updates >= 4; });
    const DisplayCounters& n = c->displayCounters();
    EXPECT_GE(n.updates, 4);
    EXPECT_LE(n.updates, 1 + seconds * 25.0);
    // One upload per delivered frame that a drawing found, never more.
    EXPECT_GE(n.uploads, 1);
    EXPECT_LE(n.uploads, n.updates);
    const int64_t uploads = n.uploads;
    draw(doc);
    draw(doc);
    EXPECT_LE(n.uploads, uploads + 1);   // the last delivery, if no drawing took it yet
    const int64_t settled = n.uploads;
    draw(doc);
    EXPECT_EQ(n.uploads, settled);
    EXPECT_FALSE(get_simulation_dialog()->thread->IsRunning());
}

TEST_F(InteractiveRun, BoxOnlyDisplayRunsWithoutDeliveringOrUploading) {
    BaseDocument* doc = example({{R"("1219": 1.25,)", R"("1219": 1.25, "1335": 1336,)"}});
    ASSERT_TRUE(doc);
    C4DFluidContainer* c = plume(doc);
    // As long as a run that delivers would take for three frames.
    run_interactive(doc, [](const DisplayCounters& n) { return n.box_draws >= 12; });
    const DisplayCounters& n = c->displayCounters();
    EXPECT_EQ(n.updates, 0);
    EXPECT_EQ(n.uploads, 0);
    EXPECT_EQ(n.volume_draws, 0);
    EXPECT_GE(n.box_draws, 12);
}

}  // namespace
}  // namespace nbx::test
