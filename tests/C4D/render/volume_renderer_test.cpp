// The render effect, its volume preparation and its lights, called as the
// host's renderer calls them.
#include <chrono>
#include <future>
#include <thread>

#include "C4D/render/c4d_lighting.h"
#include "C4D/render/c4d_shaded_volume.h"
#include "C4D/run/render_simulation.h"
#include "Core/io/simulation_cache_frame.h"
#include "nbxsdk/renderer.h"
#include "tests/C4D/render_fixture.h"
#include "tests/support/damaged_file.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

using nbx::host::RenderSession;

class RenderEffectTest : public RenderFixture {
protected:
    void TearDown() override {
        // The factory is set through a free function and outlives the fixture, so a fake run left
        // installed here could start in a later test's render.
        set_render_simulation_factory(nullptr);
        RenderFixture::TearDown();
    }
    // Opens the frame sequence and the pass of `session` on the effect.
    Int32 open_pass(BaseDocument* doc, RenderSession& session) {
        // The frame sequence has to be opened before the inner pass. Its result is checked here,
        // while the result of the inner pass is returned because the tests expect different
        // answers from it. Both stay open; a test that closes them does so in reverse order.
        VolumeRenderer* e = effect(doc);
        EXPECT_EQ(e->Execute(effect_node(doc), session.call(VIDEOPOSTCALL_FRAMESEQUENCE, true)), RENDERRESULT_OK);
        return e->Execute(effect_node(doc), session.call(VIDEOPOSTCALL_INNER, true));
    }
    // A camera ray through the origin from the camera.
    static VolumeData& aim(VolumeData& vd) {
        vd.ray = Ray{Vector(0, 0, -300), Vector(0, 0, 1)};
        vd.dist = 1e5;
        vd.raybits = 0;
        // Black and fully transparent to begin with, so any colour or loss of transmission
        // afterwards was added by the effect.
        vd.col = Vector();
        vd.trans = Vector(1.0);
        return vd;
    }
};

TEST(HostRayKind, MapsTheHostsRayBits) {
    struct Case {
        Int32 bits;
        int32_t base;
        bool own;
        int32_t kind;
    };
    // With no bits set the kind is the base itself, and the own flag adds 128: base 2 gives 130.
    // Other bits replace the base instead of adding to it, as 0x20 with base 2 gives 4, and 0x800
    // drops the base so that only the 128 remains.
    for (const Case& c : {Case{0, 1, false, 1}, Case{0x11, 1, false, 8}, Case{0x06, 1, false, 20},
                          Case{0x100, 1, false, 0}, Case{0, 2, true, 130}, Case{0x20, 2, false, 4},
                          Case{0x2400, 1, false, 96}, Case{0x800, 2, true, 128}})
        EXPECT_EQ(host_ray_kind(c.bits, c.base, c.own), c.kind) << c.bits;
    // One value for each segment of the sRGB curve: 0.002 x 12.92 = 0.02584 on the linear part,
    // and 1.055 x 0.5^(1/2.4) - 0.055 = 0.735357 on the power part.
    EXPECT_NEAR(encode_srgb_component(0.002), 0.02584, 1e-12);
    EXPECT_NEAR(encode_srgb_component(0.5), 0.735357, 1e-6);
}

// A new effect's refinement threshold is 0.0001 as a user types it, so a
// saved scene shows 0.0001, and the ray marcher reads it as its own
// default, 1e-4 in single precision.
TEST_F(RenderEffectTest, TheDefaultThresholdIsSavedAsTypedAndMarchesAsTheMarchersOwn) {
    BaseDocument* doc = render_scene("");
    BaseVideoPost* node = effect_node(doc);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetDataInstance()->GetFloat(VP_VOLUME_THRESHOLD), 0.0001);
    // The comma in the search text ends the number. A default that had passed through single
    // precision would be 0.0000999999974..., and would fail both this search and the equality
    // above.
    EXPECT_NE(save(doc).find(R"("1004": 0.0001,)"), std::string::npos) << save(doc);
    VolumeRayMarcher marcher;
    // Cleared first, so the value compared below must have been written by the setup and is not
    // the marcher's own initial one.
    marcher.refinement_threshold = 0.0f;
    ASSERT_TRUE(setup_ray_marcher(marcher, nullptr, BaseTime(0.0), BaseTime(0.0), BaseTime(0.0), 25.0f, node));
    EXPECT_EQ(marcher.refinement_threshold, VolumeRayMarcher().refinement_threshold);
    EXPECT_EQ(marcher.refinement_threshold, 1e-4f);
}

TEST_F(RenderEffectTest, FrameNumberFollowsSpeedOffsetAndReference) {
    BaseContainer data;
    data.SetFloat(OVOLUME_PLAYBACK_SPEED, 2.0);
    data.SetFloat(OVOLUME_FRAME_OFFSET, 3.0);
    data.SetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_DOCUMENT);
    // One second at 25 frames per second is frame 25. Counted from frame 0, speed 2 makes it 50
    // and the offset takes off 3, which gives 47; counted from frame 10 the same sum would give
    // 27.
    EXPECT_EQ(container_frame_for_time(BaseTime(1.0), BaseTime(10, 25), BaseTime(0, 25), 25.0, data), 47);
}

TEST_F(RenderEffectTest, AnotherRenderEngineMakesEveryCallANoOp) {
    BaseDocument* doc = render_scene(container_json("A"), R"(, "5300": 1025072)");
    // The cache holds the frame, so the empty volume list below is due to the chosen engine and
    // not to missing data.
    write_ball("A", 0);
    RenderSession session(doc, 2);
    EXPECT_EQ(open_pass(doc, session), RENDERRESULT_OK);
    EXPECT_TRUE(effect(doc)->marcher().volumes.empty());
    EXPECT_EQ(effect(doc)->lighting(), nullptr);
    VolumeData& vd = aim(*session.volume_data(0));
    // A marker colour that neither black nor a smoke result would match, to show that sampling
    // returns without writing.
    vd.col = Vector(7.0);
    effect(doc)->SampleVolume(effect_node(doc), &vd);
    EXPECT_EQ(vd.col, Vector(7.0));   // untouched
}

TEST_F(RenderEffectTest, AFrameTwoCellsThickRendersNothingAndThePassStillOpens) {
    BaseDocument* doc = render_scene(container_json("Thin") + ", " + container_json("Full"));
    write_ball("Thin", 0, 24, 0.04, 2);
    write_ball("Full", 0);
    RenderSession session(doc, 2);
    // A frame that was read but is too thin to render is not a missing asset, so the pass answers
    // OK.
    EXPECT_EQ(open_pass(doc, session), RENDERRESULT_OK);
    auto& volumes = effect(doc)->marcher().volumes;
    ASSERT_EQ(volumes.size(), 2u);
    for (const auto& v : volumes) {
        // Volumes are told apart by their container's name, so the test does not depend on their
        // order in the list.
        const bool thin = static_cast<C4DShadedVolume&>(*v).container->object()->GetName() == String("Thin");
        EXPECT_EQ(v->smoke_enabled, !thin);
        EXPECT_FALSE(v->fire_enabled);   // no burn channel
    }
    EXPECT_TRUE(effect(doc)->marcher().any_volume_renders);
}

// A frame file whose payload no longer decodes fails the pass although the
// other container has its frame: a picture without the damaged container's
// smoke is not the one asked for. The whole frame is still prepared, the
// damaged one marked as missing its frame, and the failure is said once
// with the file.
TEST_F(RenderEffectTest, ADamagedFrameBesideAWholeOneFailsThePass) {
    BaseDocument* doc = render_scene(container_json("Damaged") + ", " + container_json("Whole"));
    write_ball("Damaged", 0);
    write_ball("Whole", 0);
    // The file stays in place and only its payload is spoiled, which separates an unreadable frame
    // from an absent one. An unreadable frame sets both flags checked below, missing and
    // unreadable.
    ASSERT_TRUE(damage_payload(frame_file(cache_dir("Damaged"), 0).string()));
    LogCapture log;
    RenderSession session(doc, 2);
    EXPECT_EQ(open_pass(doc, session), RENDERRESULT_ASSETMISSING);
    auto& volumes = effect(doc)->marcher().volumes;
    ASSERT_EQ(volumes.size(), 2u);
    for (const auto& v : volumes) {
        const bool damaged = static_cast<C4DShadedVolume&>(*v).container->object()->GetName() == String("Damaged");
        EXPECT_EQ(v->smoke_enabled, !damaged);
        EXPECT_EQ(v->current_frame == nullptr, damaged);
        EXPECT_EQ(static_cast<C4DShadedVolume&>(*v).frame_missing, damaged);
        EXPECT_EQ(static_cast<C4DShadedVolume&>(*v).frame_unreadable, damaged);
    }
    EXPECT_TRUE(effect(doc)->marcher().any_volume_renders);
    int failures = 0;
    // Counts the messages that report damage. Repeating the report for the same file during one
    // pass would raise the count above 1.
    for (const std::string& e : log.errors())
        failures += e.find(" is damaged: ") != std::string::npos;
    EXPECT_EQ(failures, 1) << ::testing::PrintToString(log.errors());
}

// A pass where no container in view has its cached frame answers that an
// asset is missing; one where some container has its frame renders it, the
// others marked as missing their frame.
TEST_F(RenderEffectTest, APassWithoutAnyContainersFrameAnswersAssetMissing) {
    // The pass renders frame 0. A cache holding only frame 1 therefore exists but lacks the wanted
    // frame, while an empty list writes no cache at all.
    const struct {
        const char* what;
        std::vector<int> frames_a, frames_b;   // frames each cache holds
        Int32 result;
        bool a_missing, b_missing;
    } cases[] = {
        {"both have it", {0}, {0}, RENDERRESULT_OK, false, false},
        {"one has it", {0}, {1}, RENDERRESULT_OK, false, true},
        {"neither has it", {1}, {}, RENDERRESULT_ASSETMISSING, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty root makes container_json create a new temporary folder. Otherwise A's frame 0
        // from the first case would still be found in the third, which expects it to be missing.
        cache_root_.clear();
        BaseDocument* doc = render_scene(container_json("A") + ", " + container_json("B"));
        for (int n : c.frames_a) write_ball("A", n);
        for (int n : c.frames_b) write_ball("B", n);
        LogCapture log;
        RenderSession session(doc, 1);
        EXPECT_EQ(open_pass(doc, session), c.result);
        auto& volumes = effect(doc)->marcher().volumes;
        ASSERT_EQ(volumes.size(), 2u);
        for (const auto& v : volumes) {
            const auto& volume = static_cast<C4DShadedVolume&>(*v);
            const bool a = volume.container->object()->GetName() == String("A");
            EXPECT_EQ(volume.frame_missing, a ? c.a_missing : c.b_missing) << (a ? "A" : "B");
        }
        int named = 0;
        // rfind with position 0 matches only at the start of the message, so this is a prefix
        // test. One message is expected for each container without its frame: none, one and two
        // over the three cases.
        for (const std::string& e : log.errors()) named += e.rfind("Failed to load frame 0 from cache ", 0) == 0;
        EXPECT_EQ(named, int(c.a_missing) + int(c.b_missing)) << ::testing::PrintToString(log.errors());
        // Closes the inner pass before the sequence, the reverse of open_pass, before the next
        // case loads another document.
        effect(doc)->Execute(effect_node(doc), session.call(VIDEOPOSTCALL_INNER, false));
        effect(doc)->Execute(effect_node(doc), session.call(VIDEOPOSTCALL_FRAMESEQUENCE, false));
    }
}

TEST_F(RenderEffectTest, ContainersOffForRenderingOrDisabledGetNoVolume) {
    BaseDocument* doc = render_scene(R"({"name": "Off", "type": "null", "render_mode": 1, "children": [)" +
                                     container_json("Inherits") + "]}, " + container_json("On") + ", " +
                                     container_json("Disabled"));
    // Switches the object itself off, a different route from the render mode that "Inherits" takes
    // over from its parent.
    object(doc, "/Disabled")->SetDeformMode(false);
    RenderSession session(doc, 1);
    // The result is not checked because no cache is written here; a volume is created for a
    // container even when its frame is missing.
    open_pass(doc, session);
    ASSERT_EQ(effect(doc)->marcher().volumes.size(), 1u);
    EXPECT_EQ(static_cast<C4DShadedVolume&>(*effect(doc)->marcher().volumes[0]).container->object()->GetName(),
              String("On"));
}

TEST_F(RenderEffectTest, LinearWorkflowPassesColoursUnchangedOtherwiseTheyAreEncoded) {
    BaseDocument* doc = render_scene(container_json("A") + R"(, {"name": "Lamp", "type": "light",
        "psr": {"pos": [300, 0, 0]}, "light": {"kind": "point", "shadow": true}})");
    write_ball("A", 0);
    Vector linear, encoded;
    for (bool lw : {true, false}) {
        RenderSession session(doc, 1);
        // Set before the pass opens, since open_pass asks the session for the same call data and
        // the effect reads the flag from it.
        session.call(VIDEOPOSTCALL_INNER, true)->linear_workflow = lw;
        ASSERT_EQ(open_pass(doc, session), RENDERRESULT_OK);
        EXPECT_EQ(effect(doc)->encodesSrgb(), !lw);
        VolumeData& vd = aim(*session.volume_data(0));
        effect(doc)->SampleVolume(effect_node(doc), &vd);
        (lw ? linear : encoded) = vd.col;
        EXPECT_LT(vd.trans.x, 1.0);
    }
    // Black encodes to black, so without this check the comparison below could pass with no light
    // reaching the smoke.
    ASSERT_GT(linear.x, 0.0);
    EXPECT_NEAR(encoded.x, float(encode_srgb_component(float(linear.x))), 1e-6);
}

// The lights' object lists against two containers A and B.
TEST_F(RenderEffectTest, LightListsDecideWhoIsLitAndWhoCastsShadows) {
    // The first number is the light's index, the second its list mode, and the text its list
    // entries. In mode 1 the listed objects are left out; in mode 0 only the listed ones are
    // included.
    const std::string lamp = R"({"name": "L%d", "type": "light", "light": {"kind": "point"},
        "params": {"100001": %d, "100000": {"inex": [%s]}}})";
    auto light = [&](int i, int mode, const std::string& list) {
        char b[512];
        // The buffer holds 511 characters. A longer list would be cut off and leave broken scene
        // text.
        std::snprintf(b, sizeof b, lamp.c_str(), i, mode, list.c_str());
        return std::string(b);
    };
    // The lights stand in the scene in the order of their index, and the expectations and
    // GetLight(i) below rely on that order.
    BaseDocument* doc = render_scene(container_json("A") + ", " + container_json("B") + R"(, {"name": "N", "type": "null"}, )" +
                                     light(0, 1, "") + ", " + light(1, 0, "") + ", " +
                                     light(2, 1, R"({"link": "/A", "flags": 1}, {"link": "/N", "flags": 5})") + ", " +
                                     light(3, 0, R"({"link": "/A", "flags": 1})"));
    RenderSession session(doc, 2);
    open_pass(doc, session);
    VolumeRenderer* e = effect(doc);
    ASSERT_EQ(e->marcher().volumes.size(), 2u);
    C4DLighting lighting(session.call(VIDEOPOSTCALL_INNER, true), e->marcher());
    ASSERT_EQ(lighting.lightCount(), 4u);
    std::map<std::string, const ShadedVolume*> volume;
    for (const auto& v : e->marcher().volumes)
        volume[static_cast<C4DShadedVolume&>(*v).container->object()->GetName().Utf8()] = v.get();
    auto container = [&](const char* n) { return static_cast<const C4DShadedVolume*>(volume[n])->container; };

    struct Expect {
        bool lit_a, lit_b, shadow_a, shadow_b;
    };
    // Flag 1 covers illumination but not shadows. Light 2 therefore leaves A unlit but keeps its
    // shadow, and light 3 lights A without giving it a shadow. The null object in light 2's list
    // affects neither container.
    const Expect expect[4] = {{true, true, true, true},      // mode 1, empty: everything
                              {false, false, false, false},  // mode 0, empty: nothing
                              {false, true, true, true},     // A unlit, still casting shadows
                              {true, false, false, false}};  // only A lit; no shadows
    lighting.begin();
    for (int i = 0; i < 4; ++i, lighting.next()) {
        Vec3f c;
        Vec3d d;
        EXPECT_EQ(lighting.sample(*volume["A"], Vec3d{0, 0, 0}, c, d), expect[i].lit_a) << i;
        EXPECT_FALSE(lighting.sample(*volume["A"], Vec3d{0, 0, 0}, c, d)) << "one sample per light";
        // The light's single sample is used up by A, so B needs a fresh start: begin returns to
        // light 0 and i steps lead back to light i. For i = 2 that is two steps, after which the
        // loop's own step moves on to light 3.
        lighting.begin();
        for (int k = 0; k < i; ++k) lighting.next();
        EXPECT_EQ(lighting.sample(*volume["B"], Vec3d{0, 0, 0}, c, d), expect[i].lit_b) << i;
        const auto* unshadowed = lighting.shadowExclusions(session.volume_data(0)->GetLight(i));
        // A light that excludes nobody still has a set, only an empty one; null would mean the
        // light is unknown here.
        ASSERT_NE(unshadowed, nullptr);
        EXPECT_EQ(!unshadowed->count(container("A")), expect[i].shadow_a) << i;
        EXPECT_EQ(!unshadowed->count(container("B")), expect[i].shadow_b) << i;
    }
    EXPECT_TRUE(lighting.at_end());
    // Without host volume data the evaluation fails: black from (1, 0, 0).
    C4DLighting copy(0, nullptr, &lighting);
    copy.begin();
    // Starts white, so the black expected below must have been written by the call. The copy
    // stands at light 0, which lights B, so the object lists are not the reason for the black.
    Vec3f c{1, 1, 1};
    Vec3d d;
    EXPECT_TRUE(copy.sample(*volume["B"], Vec3d{0, 0, 0}, c, d));
    EXPECT_EQ(c, (Vec3f{0, 0, 0}));
    EXPECT_EQ(d, (Vec3d{1, 0, 0}));
}

TEST_F(RenderEffectTest, AssetMessageListsOnlyFrameFiles) {
    BaseDocument* doc = render_scene(container_json("A"));
    write_ball("A", 0);
    write_ball("A", 1);
    const std::string dir = cache_dir("A");
    // A user's backup of a frame and a file manager's copy of one are no frames.
    const std::string copy = "copy of " + frame_file(dir, 0).filename().string();
    // The decoys include a right extension on another name, the extension in the middle of a name,
    // digits and the word frame inside a longer name, and a real frame name behind a prefix.
    // Matching has to cover the whole name.
    for (const std::string& other :
         {std::string("LastSimState.bcf"), std::string("Autosave.c4d"), std::string("notes.bcf.txt"),
          std::string("backup_of_frame_5_before_the_change_97.bcf"), copy})
        std::ofstream(dir + "/" + other) << "x";
    // A link under a frame's name would hand the file it names to whoever
    // collects the scene's assets.
    boost::filesystem::create_symlink(dir + "/notes.bcf.txt", frame_file(dir, 2));
    for (bool on : {true, false}) {
        effect_node(doc)->GetDataInstance()->SetBool(VP_VOLUME_ASSETS, on);
        AssetData assets;
        assets.doc = doc;
        // The message goes to all nodes of the document, so the owner check also shows that no
        // other node adds an entry.
        nbx::host::send_to_all_nodes(doc, MSG_GETALLASSETS, &assets);
        std::set<std::string> files;
        for (const auto& entry : assets.GetEntries()) {
            files.insert(boost::filesystem::path(entry.file.GetString().Utf8()).filename().string());
            EXPECT_EQ(entry.owner, effect_node(doc));
        }
        if (on)
            EXPECT_EQ(files, (std::set<std::string>{frame_file(dir, 0).filename().string(),
                                                    frame_file(dir, 1).filename().string()}));
        else
            EXPECT_TRUE(files.empty());
    }
}

TEST_F(RenderEffectTest, PreviewImageIsEmptyWithoutAFrameAndShowsTheSmokeWithOne) {
    BaseDocument* doc = render_scene(container_json("Empty") + ", " + container_json("A"));
    write_ball("A", 0);
    const BaseTime t0(0, 25);
    const std::atomic<bool> stop{false};
    for (const char* name : {"/Empty", "/A"}) {
        VolumeRayMarcher marcher;
        // The marcher is filled by hand with one container and no render session, so the preview
        // has to load the frame and set up the volume itself.
        marcher.volumes.push_back(std::make_shared<C4DShadedVolume>(data_of(object(doc, name))));
        const double centre[2] = {8.0, 8.0};
        marcher.eye = Vec3d{0.0, 0.0, -300.0};
        marcher.view_direction = Vec3d{0.0, 0.0, 1.0};
        marcher.set_projection(36.0, 36.0, 1.0, 16.0, centre);
        RenderImage image;
        image.resize(16, 16);
        // Filled with a non-zero value so that the empty container's case proves the image is
        // cleared and not merely left alone.
        std::fill(image.pixels.begin(), image.pixels.end(), uint8_t(7));
        render_preview_image(t0, t0, t0, 25.0f, marcher, image, stop);
        // Counts non-zero bytes, not pixels, so one lit pixel can add more than one.
        const auto lit = std::count_if(image.pixels.begin(), image.pixels.end(), [](uint8_t b) { return b != 0; });
        if (std::string(name) == "/Empty")
            EXPECT_EQ(lit, 0);
        else
            EXPECT_GT(lit, 16);
    }
}

// ---- render-time simulation ------------------------------------------------------------

// Frames of a ball made in memory, numbered from 0, each sharing nothing.
class BallProducer : public LiveFrameProducer {
public:
    // Number of the next frame to be stored. It goes up by one with each store, so a run of 3
    // makes frames 0, 1 and 2.
    int32_t next = 0;
    std::unique_ptr<LiveFrame> make_live_frame() override {
        return std::make_unique<LiveFrame>(boost::filesystem::path(), 4);
    }
    void set_live_frame_storage(LiveFrame&, bool, bool) override {}
    void store_live_frame(const std::shared_ptr<LiveFrame>& f) override {
        const Transform3d t{Matrix3d{{0.04, 0, 0}, {0, 0.04, 0}, {0, 0, 0.04}}, {0, 0, 0}};
        // A cube of 8 cells, smaller than the 24 that write_ball uses by default, so a test can
        // tell from the extent whether a frame came from the run or from the cache.
        f->set_field(field_of({8, 8, 8}, [](int, int, int) { return 1.0f; }), "density", Int3{-4, -4, -4}, t);
        FrameTime time;
        time.frame = next++;
        f->set_time(time);
    }
};

// A run on its own thread that stores `frames` frames (forever when -1)
// and ends, or ends when stopped.
class FakeRun : public RenderSimulation {
public:
    explicit FakeRun(int frames) : frames_(frames) {}
    // The thread uses this object's members, so it has to be joined before they are destroyed.
    ~FakeRun() override { end_and_wait(); }
    bool start(std::function<void(LiveFrameProducer&)> store) override {
        // Set before the thread starts. If the thread set it, a caller could see the run as ended
        // before it began; if it were set after the start, a short run could finish first and then
        // appear to run for good.
        running_ = true;
        // The callback is copied into the thread because the reference passed to start may not
        // live as long as the run.
        thread_ = std::thread([this, store] {
            BallProducer producer;
            // The stop flag is read between frames only. A store that is waiting for the render
            // has to return before the run can end.
            for (int i = 0; (frames_ < 0 || i < frames_) && !stop_; ++i) store(producer);
            running_ = false;
        });
        return true;
    }
    bool is_running() override { return running_; }
    void request_stop() override { stop_ = true; }
    void end_and_wait() override {
        // Only waits and does not ask for a stop, so an endless run needs request_stop first or
        // the join would not return. The joinable test lets the destructor call this again after
        // an explicit call.
        if (thread_.joinable()) thread_.join();
    }

private:
    int frames_;
    // Atomic because the render's thread and the run's thread both use them without a lock.
    std::atomic<bool> running_{false}, stop_{false};
    std::thread thread_;
};

TEST_F(RenderEffectTest, ARenderTimeRunThatEndsEarlyFallsBackToTheCache) {
    BaseDocument* doc = render_scene(container_json("A", R"(, "1074": true)"));
    write_ball("A", 5);
    // The run stores frames 0 to 2 and ends, so the wanted frame 5 never comes from it and the
    // render has to notice the end instead of waiting on.
    set_render_simulation_factory([](C4DFluidContainer&) { return std::make_shared<FakeRun>(3); });
    doc->SetTime(BaseTime(5, 25));
    RenderSession session(doc, 1);
    // Opened on another thread so that this one can limit the wait and report a hang after 20
    // seconds.
    auto done = std::async(std::launch::async, [&] { return open_pass(doc, session); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the render hangs";
    EXPECT_EQ(done.get(), RENDERRESULT_OK);
    const ShadedVolume& v = *effect(doc)->marcher().volumes.at(0);
    EXPECT_TRUE(v.smoke_enabled);
    // The cache's frame 5 (24 cells), not the run's last frame (8 cells).
    EXPECT_EQ(v.current_frame->bbox().extent().x, 24);
}

// A container simulated during the render misses no cached frame, even
// when its run ends before the frame and the cache has none either.
TEST_F(RenderEffectTest, ARenderTimeRunIsNeverMissingItsFrame) {
    BaseDocument* doc = render_scene(container_json("A", R"(, "1074": true)"));
    set_render_simulation_factory([](C4DFluidContainer&) { return std::make_shared<FakeRun>(3); });
    doc->SetTime(BaseTime(5, 25));
    RenderSession session(doc, 1);
    auto done = std::async(std::launch::async, [&] { return open_pass(doc, session); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the render hangs";
    // Without the run, this container with no cache would make the pass answer that an asset is
    // missing.
    EXPECT_EQ(done.get(), RENDERRESULT_OK);
    EXPECT_FALSE(static_cast<const C4DShadedVolume&>(*effect(doc)->marcher().volumes.at(0)).frame_missing);
}

TEST_F(RenderEffectTest, StoppingARenderTimeRunThatWaitsForItsFrameDoesNotDeadlock) {
    BaseDocument* doc = render_scene(container_json("A", R"(, "1074": true)"));
    set_render_simulation_factory([](C4DFluidContainer&) { return std::make_shared<FakeRun>(-1); });
    // Frame 2 is the third frame of the endless run, so the pass gets it from the run, with no
    // cache written.
    doc->SetTime(BaseTime(2, 25));
    auto done = std::async(std::launch::async, [&] {
        // The session is created inside the task, so opening, closing and its destruction all
        // happen on the thread that is being timed.
        RenderSession session(doc, 1);
        EXPECT_EQ(open_pass(doc, session), RENDERRESULT_OK);
        EXPECT_TRUE(effect(doc)->marcher().volumes.at(0)->smoke_enabled);
        // Closing the sequence drops the volumes and with them the run, which
        // by now waits for the render to take or drop its next frame.
        effect(doc)->Execute(effect_node(doc), session.call(VIDEOPOSTCALL_INNER, false));
        effect(doc)->Execute(effect_node(doc), session.call(VIDEOPOSTCALL_FRAMESEQUENCE, false));
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop deadlocks";
    // Passes on an exception thrown in the task, which would otherwise go unnoticed.
    done.get();
}

}  // namespace
}  // namespace nbx::test
