// The renderer of render time with a probe effect: how volume and shadow
// samples are called and composited, the pass results, the PNG output.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nbxsdk/process_memory.h"
#include "nbxsdk/renderer.h"
#include "test_host.h"
#include "tests/support/bytes_read.h"
#include "tests/support/test_env.h"

namespace {

using nbx::host::RenderOptions;
using nbx::host::RenderResult;
using nbx::host::RenderedImage;

constexpr Int32 kProbeId = 1900201;

// Answers every camera ray with a fixed colour and transmittance and
// records the shadow rays it sees.
struct Probe {
    Vector col{0.1, 0.2, 0.3};
    Vector trans{0.5, 0.25, 1.0};
    Vector shadow_trans{0.5, 0.5, 0.5};
    Int32 inner_result = RENDERRESULT_OK;
    std::atomic<int> volume_calls{0};
    std::atomic<int> shadow_calls{0};
    std::atomic<int> bad_threads{0};
    std::mutex mutex;
    std::set<Int32> shadow_raybits;
    std::set<RayLight*> shadow_lights;
};
Probe* g_probe = nullptr;

class ProbeEffect : public VideoPostData {
public:
    static NodeData* Alloc() { return new ProbeEffect(); }
    Int32 GetRenderInfo(BaseVideoPost*) override { return VIDEOPOSTINFO_VOLUME | VIDEOPOSTINFO_SHADOW; }
    Int32 Execute(BaseVideoPost*, VideoPostStruct* vps) override {
        return vps->vp == VIDEOPOSTCALL_INNER && vps->open ? g_probe->inner_result : RENDERRESULT_OK;
    }
    void SampleVolume(BaseVideoPost*, VolumeData* vd) override {
        ++g_probe->volume_calls;
        check_thread(vd);
        vd->col = g_probe->col;
        vd->trans = g_probe->trans;
    }
    void SampleShadow(BaseVideoPost*, VolumeData* vd) override {
        ++g_probe->shadow_calls;
        check_thread(vd);
        vd->trans = g_probe->shadow_trans;
        std::lock_guard<std::mutex> lock(g_probe->mutex);
        g_probe->shadow_raybits.insert(vd->raybits);
        g_probe->shadow_lights.insert(vd->light);
    }

private:
    static void check_thread(VolumeData* vd) {
        const Int32 t = vd->GetCurrentThreadIndex();
        if (t < 0 || t >= vd->GetThreadCount()) ++g_probe->bad_threads;
    }
};

// Camera at the origin looking along +z; a square wall at z = 100 over the
// right half of the view; a point light behind the camera.
const char* kScene = R"({"format": "nbxscene", "version": 1,
  "document": {"fps": 25, "time": {"frame": 0}, "min": {"frame": 0}, "max": {"frame": 10}, "active_camera": "/Cam"},
  "render_data": [{"name": "R", "active": true, "params": {"5008": 32.0, "5009": 16.0},
                   "nbx": {"background": [0.2, 0.4, 0.6]},
                   "video_posts": [{"type": 1900201}]}],
  "objects": [
    {"name": "Cam", "type": "camera", "camera": {"focal": 36.0, "aperture": 36.0}},
    {"name": "Wall", "type": 5100, "points": [[1, -100, 100], [200, -100, 100], [200, 100, 100], [1, 100, 100]],
     "polygons": [[0, 1, 2, 3]]},
    {"name": "Lamp", "type": "light", "psr": {"pos": [0, 0, -10]},
     "light": {"kind": "point", "color": [1.0, 1.0, 1.0], "intensity": 1.0, "shadow": true}}
  ]})";

class RenderTest : public nbx::host::TestHost {
protected:
    void SetUp() override {
        static const bool once = [] {
            nbx::host::NodeType t;
            t.id = kProbeId;
            t.kind = nbx::host::NodeKind::VideoPost;
            t.name = "Probe";
            t.alloc = ProbeEffect::Alloc;
            return nbx::host::NodeRegistry::add(t);
        }();
        ASSERT_TRUE(once);
        TestHost::SetUp();
        g_probe = &probe_;
    }
    void TearDown() override {
        TestHost::TearDown();
        g_probe = nullptr;
    }

    // Frame 0 of the scene with `threads` render threads.
    RenderResult render_one(BaseDocument* doc, Int32 threads, RenderedImage* out, int* frames = nullptr) {
        RenderOptions o;
        o.threads = threads;
        std::string why;
        return nbx::host::render(doc, o, [&](Int32, const RenderedImage& image) {
            *out = image;
            if (frames) ++*frames;
            return true;
        }, &why);
    }
    static const float* pixel(const RenderedImage& im, int x, int y) { return &im.rgba[(size_t(y) * im.width + x) * 4]; }

    Probe probe_;
};

TEST_F(RenderTest, VolumeSampleCompositesOverWhatLiesBehind) {
    BaseDocument* doc = load(kScene);
    RenderedImage im;
    ASSERT_EQ(render_one(doc, 3, &im), RenderResult::Ok);
    ASSERT_EQ(im.width, 32);
    ASSERT_EQ(im.height, 16);
    EXPECT_EQ(probe_.volume_calls.load(), 32 * 16);
    EXPECT_EQ(probe_.bad_threads.load(), 0);
    // Left half: the background behind the volume, exactly; alpha from the
    // mean transmittance.
    const Vector bg(0.2, 0.4, 0.6);
    const float* p = pixel(im, 2, 5);
    EXPECT_EQ(p[0], float(probe_.col.x + probe_.trans.x * bg.x));
    EXPECT_EQ(p[1], float(probe_.col.y + probe_.trans.y * bg.y));
    EXPECT_EQ(p[2], float(probe_.col.z + probe_.trans.z * bg.z));
    EXPECT_FLOAT_EQ(p[3], float(1.0 - (0.5 + 0.25 + 1.0) / 3.0));
    // Right half: the lit wall, its light dimmed by the shadow answer, is
    // opaque and brighter than black.
    const float* w = pixel(im, 28, 8);
    EXPECT_EQ(w[3], 1.0f);
    EXPECT_GT(w[0], float(probe_.col.x));
    // One shadow ray per lit wall pixel, each naming the light; surface
    // shadow rays carry no ray bits.
    EXPECT_GE(probe_.shadow_calls.load(), 16 * 14);
    EXPECT_EQ(probe_.shadow_raybits, std::set<Int32>{0});
    ASSERT_EQ(probe_.shadow_lights.size(), 1u);
    EXPECT_NE(*probe_.shadow_lights.begin(), nullptr);
}

TEST_F(RenderTest, IlluminateSurfacePointCastsShadowRaysThroughTheEffects) {
    BaseDocument* doc = load(kScene);
    nbx::host::RenderSession session(doc, 4);
    session.set_shadow_effects({doc->GetActiveRenderData()->GetFirstVideoPost()});
    VolumeData* vd = session.volume_data(2);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->GetThreadCount(), 4);
    EXPECT_EQ(session.volume_data(4), nullptr);
    ASSERT_EQ(vd->GetLightCount(), 1);
    RayLight* light = vd->GetLight(0);
    Vector col, lv;
    // A point in front of the wall: lit, through the effect's shadow.
    ASSERT_TRUE(vd->IlluminateSurfacePoint(light, &col, &lv, Vector(-50, 0, 50), Vector(), Vector(), Vector(), Vector(),
                                           true, 8, false));
    EXPECT_EQ(col, probe_.shadow_trans);
    EXPECT_NEAR(Dot(lv, (Vector(0, 0, -10) - Vector(-50, 0, 50)).GetNormalized()), 1.0, 1e-12);
    EXPECT_EQ(probe_.shadow_raybits, std::set<Int32>{8});
    EXPECT_EQ(probe_.shadow_lights, std::set<RayLight*>{light});
    // Behind the wall the triangles block it before any effect is asked.
    const int calls = probe_.shadow_calls.load();
    EXPECT_FALSE(vd->IlluminateSurfacePoint(light, &col, &lv, Vector(50, 0, 150), Vector(), Vector(), Vector(),
                                            Vector(), true, 8, false));
    EXPECT_EQ(col, Vector());
    EXPECT_EQ(probe_.shadow_calls.load(), calls);
}

TEST_F(RenderTest, APassThatAnswersUserBreakStopsTheRender) {
    BaseDocument* doc = load(kScene);
    probe_.inner_result = RENDERRESULT_USERBREAK;
    RenderedImage im;
    int frames = 0;
    EXPECT_EQ(render_one(doc, 2, &im, &frames), RenderResult::EffectStopped);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(probe_.volume_calls.load(), 0);
}

TEST_F(RenderTest, PngKeepsLinearValuesOrEncodesThem) {
    RenderedImage im;
    im.width = 2;
    im.height = 1;
    im.rgba = {0.5f, 0.002f, 1.5f, 1.0f, 0.0f, 0.25f, -1.0f, 0.5f};
    const std::string dir = nbx::test::make_temp_dir("png");
    im.keep_alpha = true;
    for (bool srgb : {false, true}) {
        im.encode_srgb = srgb;
        const std::string path = dir + (srgb ? "/s.png" : "/l.png");
        ASSERT_TRUE(nbx::host::write_png(im, path));
        BaseBitmap bmp;
        ASSERT_EQ(bmp.Init(Filename(String(path))), IMAGERESULT_OK);
        UInt16 r, g, b;
        bmp.GetPixel(0, 0, &r, &g, &b);
        EXPECT_EQ(r, srgb ? 188 : 128);   // 0.735357 or 0.5 of 255
        EXPECT_EQ(g, srgb ? 7 : 1);       // 0.02584 or 0.002 of 255
        EXPECT_EQ(b, 255);
        EXPECT_EQ(bmp.GetAlphaPixel(1, 0), 128);   // alpha is never encoded
    }
    // Without an alpha channel asked for, the picture is opaque and its
    // colours stay as they were.
    im.keep_alpha = false;
    ASSERT_TRUE(nbx::host::write_png(im, dir + "/o.png"));
    BaseBitmap bmp;
    ASSERT_EQ(bmp.Init(Filename(String(dir + "/o.png"))), IMAGERESULT_OK);
    UInt16 r, g, b;
    bmp.GetPixel(0, 0, &r, &g, &b);
    EXPECT_EQ(r, 188);
    EXPECT_EQ(bmp.GetAlphaPixel(0, 0), 255);
    EXPECT_EQ(bmp.GetAlphaPixel(1, 0), 255);
}

// A picture's mark is read back only from a picture of the size asked
// for: one of another size is told by its header, before any of its image
// data is read (a picture of the user's own may claim any size, and
// inflating its rows costs as much as they claim).
TEST_F(RenderTest, APicturesMarkIsReadOnlyAtTheSizeAskedForAndItsHeaderTellsAnother) {
    RenderedImage im;
    im.width = 1024;
    im.height = 1024;
    im.keep_alpha = true;
    // Noise, which no compression makes much smaller than its pixels.
    uint32_t state = 12345;
    for (size_t i = 0; i < size_t(im.width) * size_t(im.height) * 4; ++i) {
        state = state * 1664525u + 1013904223u;
        im.rgba.push_back(float(state >> 8) / float(1u << 24));
    }
    const std::string path = nbx::test::make_temp_dir("mark") + "/noise.png";
    ASSERT_TRUE(nbx::host::write_png(im, path, nullptr, "the mark"));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 1 << 20);
    EXPECT_EQ(nbx::host::own_whole_png_mark(path, 1024, 1024), "the mark");
    const long long before = nbx::test::bytes_read_so_far();
    if (before < 0) GTEST_SKIP() << "the system counts no bytes read (/proc/self/io)";
    for (const auto& [w, h] : {std::pair{1024, 1023}, {1023, 1024}, {65536, 65536}})
        EXPECT_EQ(nbx::host::own_whole_png_mark(path, w, h), "") << w << " x " << h;
    // Three headers, with what the reader's buffer takes in beside them:
    // far less than the picture once.
    EXPECT_LT(nbx::test::bytes_read_so_far() - before, st.st_size / 2) << "the image data was read";
}

// A render client fetches a frame into the scene's folder under the frame's
// name: a link of that name there (a dangling one included) is replaced,
// never written through, and the server hands out only its own files, not
// what a link in its folder names.
TEST(NetRenderService, AFetchReplacesALinkUnderTheTargetsNameAndServesNoLink) {
    const std::string server = nbx::test::make_temp_dir("server");
    const std::string client = nbx::test::make_temp_dir("client");
    const std::string elsewhere = nbx::test::make_temp_dir("elsewhere");
    std::ofstream(server + "/f.bcf") << "frame";
    std::ofstream(elsewhere + "/notes.txt") << "the user's own bytes";
    NetRenderService net(server);
    for (const std::string to : {"/notes.txt", "/never.txt"}) {
        SCOPED_TRACE(to);
        const std::string target = client + "/f.bcf";
        std::remove(target.c_str());
        ASSERT_EQ(::symlink((elsewhere + to).c_str(), target.c_str()), 0);
        ASSERT_TRUE(net.FetchFile(Filename(String("f.bcf")), Filename(String(target)), nullptr));
        EXPECT_EQ(nbx::test::read_file(target), "frame");
        struct stat st;
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_EQ(nbx::test::read_file(elsewhere + "/notes.txt"), "the user's own bytes");
    EXPECT_NE(::access((elsewhere + "/never.txt").c_str(), F_OK), 0);

    ASSERT_EQ(::symlink((elsewhere + "/notes.txt").c_str(), (server + "/g.bcf").c_str()), 0);
    EXPECT_FALSE(net.FetchFile(Filename(String("g.bcf")), Filename(String(client + "/g.bcf")), nullptr));
    EXPECT_NE(::access((client + "/g.bcf").c_str(), F_OK), 0);
}

// The memory limit of the control group a process is in is the least of
// its group's and those above it, in either hierarchy: the unified one's
// memory.max ("max" for none) and, where the memory controller has its own
// hierarchy, its memory.limit_in_bytes; a mount of the hierarchy below its
// root (a container's) holds the groups under that root.
TEST(ProcessMemory, AControlGroupsLimitIsTheLeastOfItsGroupAndThoseAboveIt) {
    const std::string v2 = "30 20 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
    const std::string hybrid = "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                               "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
    const struct {
        const char* what;
        std::string cgroups, mountinfo;
        std::vector<std::pair<std::string, std::string>> files;
        uint64_t limit;
    } cases[] = {
        {"the group above limits", "0::/job/step\n", v2,
         {{"/sys/fs/cgroup/job/memory.max", "2000000000\n"}, {"/sys/fs/cgroup/job/step/memory.max", "max\n"}},
         2000000000},
        {"the group itself limits", "0::/job/step\n", v2,
         {{"/sys/fs/cgroup/job/memory.max", "max\n"}, {"/sys/fs/cgroup/job/step/memory.max", "300000000\n"}},
         300000000},
        {"no limit", "0::/job\n", v2, {{"/sys/fs/cgroup/job/memory.max", "max\n"}}, 0},
        {"the memory controller's own hierarchy", "4:memory:/farm/job\n1:cpu:/\n0::/\n", hybrid,
         {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/sys/fs/cgroup/memory/farm/job/memory.limit_in_bytes", "500000000\n"}},
         500000000},
        {"a mount below the hierarchy's root", "0::/pod/box\n",
         "30 20 0:26 /pod /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/box/memory.max", "700000000\n"}, {"/sys/fs/cgroup/memory.max", "900000000\n"}},
         700000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = nbx::test::make_temp_dir("cgroup");
        for (const auto& [path, text] : c.files) {
            std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
            std::ofstream(root + path) << text;
        }
        EXPECT_EQ(nbx::host::cgroup_memory_limit(c.cgroups, c.mountinfo, root), c.limit);
    }
}

}  // namespace
