// The container in the 2023 viewport: its render info from parameters and
// cache, and its render-object component drawing through the host's
// Direct3D drawport (headless, on the CPU's Vulkan driver).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include <boost/filesystem.hpp>

#include "C4D/c4d_fluid_container.h"
#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/drawport/d3d/fluid_container_renderer.h"
#include "C4D/drawport/d3d/render_info_gather.h"
#include "C4D/simulation_dialog.h"
#include "Core/d3d/d3d_utils.h"
#include "nbxsdk/draw.h"
#include "nbxsdk/drawport_d3d.h"
#include "tests/C4D/render_fixture.h"
#include "Core/util/threads/signal_queue.h"
#include "tests/support/damaged_file.h"
#include "tests/support/log_capture.h"

namespace nbx {
bool viewport_registrations_made();
}

namespace nbx::test {
namespace {

using nbx::host::D3DDrawport;

// FNV-1 from its definition, over the bytes the key covers.
uint64_t fnv1_reference(const std::string& channel, const std::string& path, int32_t frame, double time) {
    std::string bytes = channel + path;
    for (int i = 0; i < 4; ++i) bytes += char(uint32_t(frame) >> (8 * i));
    uint64_t bits;
    std::memcpy(&bits, &time, 8);
    for (int i = 0; i < 8; ++i) bytes += char(bits >> (8 * i));
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) h = (h * 0x100000001b3ull) ^ b;
    return h;
}

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class ViewportTest : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        ASSERT_TRUE(viewport_registrations_made());
        d3d::set_shader_folder_for_tests(d3d::utf8_to_wide(NBX_SOURCE_DIR "/res/shaders/"));
    }
    // A container showing its density as a volume with boxes, a ball of
    // smoke at frame 0 of its cache; the camera 3 m in front of it.
    BaseObject* ball_scene(const std::string& params = "") {
        doc_ = render_scene(
            container_json("Ball", R"(, "1335": 1345, "1346": 1.0, "1349": true, "1089": 1097)" + params));
        write_ball("Ball", 0);
        return object(doc_, "/Ball");
    }
    std::vector<uint8_t> redraw(D3DDrawport& port) {
        BaseDraw view(doc_, port.width(), port.height());
        return port.draw(doc_, &view, instances_);
    }
    FluidContainerRenderer* component(BaseObject* op) {
        return dynamic_cast<FluidContainerRenderer*>(instances_.find(op));
    }
    // Pixels that differ from the host's clear colour.
    static int drawn_pixels(const std::vector<uint8_t>& px) {
        const int clear = int(std::lround(D3DDrawport::kClear[0] * 255));
        int n = 0;
        for (size_t i = 0; i < px.size(); i += 4) n += std::abs(int(px[i]) - clear) > 2 || std::abs(int(px[i + 1]) - clear) > 2;
        return n;
    }
    void TearDown() override {
        instances_.clear();
        RenderFixture::TearDown();
    }
    BaseDocument* doc_ = nullptr;
    host::RenderObjectInstances instances_;
};

TEST_F(ViewportTest, RenderInfoKeyAndValueMappings) {
    BaseObject* op = ball_scene();
    ContainerRenderInfo info;
    gather_container_render_info(op, info);
    ASSERT_TRUE(info.found_container);
    ASSERT_TRUE(info.data_flag);
    EXPECT_EQ(info.channel, "density");
    EXPECT_EQ(info.frame, 0);
    EXPECT_FALSE(info.cache_path.empty());
    EXPECT_EQ(info.content_key, fnv1_reference("density", info.cache_path, 0, 0.0));
    EXPECT_EQ(info.display_field.dims(), (Int3{24, 24, 24}));
    EXPECT_FLOAT_EQ(info.slice_density, 1.0f);
    EXPECT_TRUE(info.show_boxes);

    // Only the channel changed: another key.
    op->GetDataInstance()->SetInt32(OVOLUME_DISPLAY_CHANNEL, 1098);
    ContainerRenderInfo other;
    gather_container_render_info(op, other);
    EXPECT_EQ(other.channel, "temperature");
    EXPECT_EQ(other.content_key, fnv1_reference("temperature", info.cache_path, 0, 0.0));
    EXPECT_NE(other.content_key, info.content_key);

    // Channel colouring over an empty range, either order.
    struct Case {
        Int32 channel, mode;
        double lo, hi;
        float scale, offset;
    } cases[] = {
        {1097, 1345, 0.25, 0.25, float(1.0 / 2.220446049250313e-16), float(-0.25 / 2.220446049250313e-16)},
        {1097, 1345, 3.0, 1.0, 0.5f, -0.5f},
        {1144, 1345, 0.0, 1.0, -1.0f, 0.0f},  // solid channel in volume display: negated values
        {1144, 1340, 0.0, 2.0, 0.5f, 0.0f},   // solid channel as a slice: the plain range
    };
    for (const Case& c : cases) {
        BaseContainer* bc = op->GetDataInstance();
        bc->SetInt32(OVOLUME_DISPLAY_CHANNEL, c.channel);
        bc->SetInt32(OVOLUME_DISPLAY_MODE, c.mode);
        bc->SetFloat(OVOLUME_DISPLAY_MIN, c.lo);
        bc->SetFloat(OVOLUME_DISPLAY_MAX, c.hi);
        ContainerRenderInfo r;
        gather_container_render_info(op, r);
        EXPECT_FLOAT_EQ(r.value_scale, c.scale) << c.channel << " " << c.lo << " " << c.hi;
        EXPECT_FLOAT_EQ(r.value_offset, c.offset) << c.channel << " " << c.lo << " " << c.hi;
        EXPECT_FALSE(r.transfer_spline);
    }
}

TEST_F(ViewportTest, NotAContainerAndNoFrame) {
    BaseObject* op = ball_scene();
    LogCapture log;
    ContainerRenderInfo cam;
    gather_container_render_info(doc_->GetSceneCamera(), cam);
    EXPECT_FALSE(cam.found_container);
    EXPECT_TRUE(has_line(log.errors(), "ContainerRenderInfo: unexpected object type"));
    // A time without a cached frame: no data, the key of that frame, the
    // boxes still drawn.
    set_frame(doc_, 5);
    ContainerRenderInfo info;
    gather_container_render_info(op, info);
    EXPECT_TRUE(info.found_container);
    EXPECT_FALSE(info.data_flag);
    EXPECT_EQ(info.frame, 5);
    EXPECT_EQ(info.content_key, fnv1_reference("density", info.cache_path, 5, 0.0));
    EXPECT_GT(info.data_box.min[0], info.data_box.max[0]);
}

// Coloured by the smoke curve, the viewport shows the channel the render
// shades as smoke; one the frame does not hold leaves only the boxes, and
// no error.
TEST_F(ViewportTest, TheSmokeCurveShowsTheSmokeChannel) {
    const struct {
        Int32 smoke;
        const char* channel;
        bool data;
    } cases[] = {{1097, "density", true}, {1099, "fuel", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        BaseObject* op = ball_scene(R"(, "1416": 1419, "1186": )" + std::to_string(c.smoke));
        op->GetDataInstance()->SetInt32(OVOLUME_DISPLAY_CHANNEL, 1098);
        LogCapture log;
        ContainerRenderInfo info;
        gather_container_render_info(op, info);
        EXPECT_EQ(info.channel, c.channel);
        EXPECT_EQ(info.data_flag, c.data);
        D3DDrawport port(64, 64);
        EXPECT_GT(drawn_pixels(redraw(port)), 0);
        EXPECT_TRUE(log.errors().empty()) << log.errors()[0];
        instances_.clear();
    }
}

// The same frame twice uploads once; a colour change rebuilds the transfer
// texture only.
TEST_F(ViewportTest, UploadsOnlyWhatChanged) {
    BaseObject* op = ball_scene();
    D3DDrawport port(64, 64);
    const std::vector<uint8_t> first = redraw(port);
    FluidContainerRenderer* c = component(op);
    ASSERT_NE(c, nullptr);
    EXPECT_GT(drawn_pixels(first), 100);
    redraw(port);
    EXPECT_EQ(c->slicing().stats().volume_uploads, 1u);
    EXPECT_EQ(c->slicing().stats().transfer_uploads, 1u);
    EXPECT_EQ(c->slicing().stats().copy_submissions, 1u);
    EXPECT_EQ(c->submissions(), 2u);

    auto* g = static_cast<Gradient*>(op->GetDataInstance()->GetCustomDataType(OVOLUME_DISPLAY_GRADIENT,
                                                                               CUSTOMDATATYPE_GRADIENT));
    ASSERT_NE(g, nullptr);
    ASSERT_GT(g->GetKnotCount(), 0);
    for (Int32 i = 0; i < g->GetKnotCount(); ++i) {
        GradientKnot k = g->GetKnot(i);
        k.col = Vector(0.1, 0.9, 0.2);
        g->SetKnot(i, k);
    }
    redraw(port);
    EXPECT_EQ(c->slicing().stats().volume_uploads, 1u);
    EXPECT_EQ(c->slicing().stats().transfer_uploads, 2u);
}

// A stopped draw leaves the list closed, and the next draw succeeds; a
// device change is reported by both renderers once and the next redraw
// draws on the new device.
TEST_F(ViewportTest, MissingFramebufferAndDeviceChange) {
    BaseObject* op = ball_scene();
    D3DDrawport port(64, 64);
    const std::vector<uint8_t> before = redraw(port);
    FluidContainerRenderer* c = component(op);
    ASSERT_NE(c, nullptr);
    {
        LogCapture log;
        port.set_framebuffer_missing(true);
        redraw(port);
        EXPECT_TRUE(has_line(log.errors(), "FluidContainerRenderer: GetDefaultFramebufferTargetSet returned nullptr"));
        EXPECT_FALSE(c->list_open());
        port.set_framebuffer_missing(false);
        EXPECT_EQ(redraw(port), before);
        EXPECT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(c->submissions(), 2u);
    }
    {
        LogCapture log;
        port.replace_device();
        redraw(port);
        EXPECT_TRUE(has_line(log.errors(), "BoxRenderer: BoxRenderer: device mismatch")) << log.errors().size();
        EXPECT_TRUE(has_line(log.errors(), "VolumeSlicing: VolumeSlicing: device mismatch"));
        const size_t reported = log.errors().size();
        EXPECT_EQ(redraw(port), before);
        EXPECT_EQ(log.errors().size(), reported);
    }
}

// With the automatic range on, the view sets the channel range from the
// frame it draws, once per frame: the ball's density runs from 0 to 1.
TEST_F(ViewportTest, TheAutomaticRangeComesFromTheFrameDrawn) {
    BaseObject* op = ball_scene(R"(, "1237": true, "1140": 0.25, "1141": 0.5)");
    write_ball("Ball", 1, 24, 0.04);
    D3DDrawport port(64, 64);
    redraw(port);
    BaseContainer* bc = op->GetDataInstance();
    EXPECT_FLOAT_EQ(bc->GetFloat(OVOLUME_DISPLAY_MIN), 0.0f);
    EXPECT_FLOAT_EQ(bc->GetFloat(OVOLUME_DISPLAY_MAX), 1.0f);
}

// A frame whose voxels no longer decode (a damaged file) draws as the
// OpenGL view draws it: the domain and data boxes, no volume, and the log
// says why.
TEST_F(ViewportTest, AFrameThatDoesNotDecodeDrawsItsBoxesWithoutTheVolume) {
    BaseObject* op = ball_scene();
    std::string file;
    for (boost::filesystem::directory_iterator it(cache_dir("Ball")), end; it != end; ++it)
        if (it->path().extension() == ".bcf" && it->path().filename().string().find("sim_cache") != std::string::npos)
            file = it->path().string();
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(damage_payload(file));
    LogCapture log;
    D3DDrawport port(64, 64);
    const std::vector<uint8_t> px = redraw(port);
    int white = 0, green = 0;
    for (size_t i = 0; i < px.size(); i += 4) {
        white += px[i] > 240 && px[i + 1] > 240 && px[i + 2] > 240;
        green += px[i] < 10 && px[i + 1] > 240 && px[i + 2] < 10;
    }
    EXPECT_GT(white, 20);
    EXPECT_GT(green, 20);
    FluidContainerRenderer* c = component(op);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->slicing().stats().volume_uploads, 0u);
    const auto errors = log.errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& l) {
        return l.rfind("ContainerRenderInfo: ", 0) == 0;
    })) << errors.size();
}

// An interactive run of the example plume (on the tests' coarser grid)
// advances as the viewport draws it, each drawing being one hand-over, and
// the viewport shows each frame the run delivers, although the document's
// time stands still; a stop ends the run after its frame.
TEST_F(ViewportTest, AnInteractiveRunAdvancesAsTheViewportDrawsAndShowsEachFrame) {
    std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json");
    const std::string coarse = R"("1219": 4.0)", fine = R"("1219": 1.25)";
    ASSERT_NE(text.find(fine), std::string::npos);
    text.replace(text.find(fine), fine.size(), coarse);
    const std::string file = make_temp_dir("example") + "/plume.json";
    std::ofstream(file) << text;
    doc_ = load_file(file);
    ASSERT_TRUE(doc_);
    BaseObject* op = object(doc_, "/Plume");
    auto* container = op->GetNodeData<C4DFluidContainer>();
    SimulationDialog* dialog = get_simulation_dialog();
    auto run = std::make_shared<C4DSimulationThread>(container, 2, 2, 1, false, false);
    dialog->thread = run;
    ASSERT_TRUE(run->start());
    D3DDrawport port(32, 48);
    auto draw_until = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) {
            redraw(port);
            SignalQueue::instance()->process();
        }
        return done();
    };
    const DisplayCounters& n = container->displayCounters();
    ASSERT_TRUE(draw_until([&] { return n.updates >= 4; }));
    FluidContainerRenderer* c = component(op);
    ASSERT_NE(c, nullptr);
    // Drawn: the run's frames, each once.
    EXPECT_GE(c->slicing().stats().volume_uploads, 2u);
    EXPECT_LE(c->slicing().stats().volume_uploads, uint64_t(n.updates));
    ContainerRenderInfo info;
    gather_container_render_info(op, info);
    EXPECT_TRUE(info.data_flag);
    EXPECT_TRUE(info.cache_path.empty()) << "the run's frame, not the cache's";
    EXPECT_GT(info.display_field.dims().x, 0);

    run->requestStop();
    EXPECT_TRUE(draw_until([&] { return !run->IsRunning(); }));
    run->End(true);
    dialog->thread.reset();
}

long resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// 1,000 redraws of an unchanged frame: three allocators made and then
// reset in turn after their fence, one upload, nothing waiting for release,
// and resident memory flat.
TEST_F(ViewportTest, ThousandRedrawsStayFlat) {
    BaseObject* op = ball_scene();
    D3DDrawport port(32, 32);
    for (int i = 0; i < 50; ++i) redraw(port);
    const long warm = resident_kib();
    for (int i = 0; i < 1000; ++i) redraw(port);
    const long after = resident_kib();
    FluidContainerRenderer* c = component(op);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->submissions(), 1050u);
    EXPECT_EQ(c->allocators_created(), kFrameSlots);
    EXPECT_EQ(c->allocator_resets(), 1050u - kFrameSlots);
    EXPECT_EQ(c->slicing().stats().volume_uploads, 1u);
    EXPECT_EQ(c->slicing().pending_releases(), 0u);
    EXPECT_LE(c->slicing().stats().vertex_buffers_created, kFrameSlots);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory and their own records of every access
    // resident: the counts above are what shows a leak there.
    (void)warm;
    (void)after;
#else
    EXPECT_LT(after - warm, 4096) << "resident memory grew from " << warm << " to " << after << " KiB";
#endif
}

}  // namespace
}  // namespace nbx::test

namespace nbx::test {
namespace {

// The host's identifier, computed here from its definition.
uint64_t id_reference(const std::string& name) {
    uint64_t h = 0;
    for (unsigned char c : name) h = h * 31 + c;
    return (uint64_t(name.size()) << 44) | (h & ((uint64_t(1) << 43) - 1));
}

TEST(ViewportRegistration, ModuleComponentAndDomain) {
    ASSERT_TRUE(viewport_registrations_made());
    const std::vector<maxon::DeclaredModule> modules = maxon::DeclaredModules();
    auto m = std::find_if(modules.begin(), modules.end(),
                          [](const maxon::DeclaredModule& d) { return d.declaration.id == "com.korvex.nimbrel"; });
    ASSERT_NE(m, modules.end());
    const char* frameworks[] = {"net.maxon.c4d.cinema.framework", "net.maxon.core.framework",
                                "net.maxon.crypt.framework", "net.maxon.drawport.framework",
                                "net.maxon.drawport_functioncache.framework", "net.maxon.drawport_misc.framework",
                                "net.maxon.drawport_selector.framework", "net.maxon.geom.framework",
                                "net.maxon.image.framework", "net.maxon.math.framework",
                                "net.maxon.mesh_misc.framework", "net.maxon.python.framework",
                                "net.maxon.viewport_nodegraph.framework", "net.maxon.viewport_render.framework"};
    ASSERT_EQ(m->declaration.frameworks.size(), 14u);
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(m->declaration.frameworks[i].value, id_reference(frameworks[i])) << i;
    // "net.maxon.core.framework": 24 characters in the high bits.
    EXPECT_EQ(m->declaration.frameworks[1].value >> 44, 24u);

    const auto classes = maxon::RenderObjectClasses();
    EXPECT_TRUE(std::any_of(classes.begin(), classes.end(), [](const maxon::RegisteredRenderObjectClass& c) {
        return c.id == "com.korvex.viewport.c4d.object.container";
    }));
    // The domain comes when the host initialises the module, once.
    EXPECT_TRUE(maxon::InitialiseModules().ok());
    EXPECT_TRUE(maxon::InitialiseModules().ok());
    const auto domains = maxon::Domains();
    EXPECT_EQ(std::count(domains.begin(), domains.end(), "com.korvex.viewport c4d"), 1);

    // The component's answers to the host.
    FluidContainerRenderer r;
    EXPECT_EQ(r.GetRenderObjectBits(), 0u);
    EXPECT_EQ(r.GetDrawTypes(), 2);
    Int32 mode = 0;
    EXPECT_TRUE(r.GetDrawMode(maxon::ViewportRenderObject{}, mode).ok());
    EXPECT_EQ(mode, 2);
    EXPECT_TRUE(r.IsClippingAllowed());
}

}  // namespace
}  // namespace nbx::test
