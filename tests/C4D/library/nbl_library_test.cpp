// The function library other renderers call, through its installed table.
#include <cmath>

#include "C4D/library/nbl_library.h"
#include "Core/util/system/log.h"
#include "tests/C4D/render_fixture.h"
#include "tests/support/damaged_file.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

class NblLibraryTest : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        static const bool installed = register_nbl_library();
        ASSERT_TRUE(installed);
        lib = reinterpret_cast<NblLibrary*>(CheckLib(NBL_LIBRARY_ID, sizeof(NblLibrary), nullptr));
        ASSERT_NE(lib, nullptr);
    }
    NblLibrary* lib = nullptr;
};

TEST_F(NblLibraryTest, TableHoldsTenEntriesAndRefusesWrongObjects) {
    EXPECT_EQ(lib->header.version, NBL_LIBRARY_VERSION);
    EXPECT_EQ(lib->header.size, 88);
    void* const* entries = reinterpret_cast<void* const*>(&lib->bounds);
    for (int i = 0; i < 10; ++i) EXPECT_NE(entries[i], nullptr) << i;
    // A second copy finds the id taken.
    EXPECT_FALSE(register_nbl_library());

    BaseDocument* doc = render_scene(R"({"name": "N", "type": "null"})");
    BaseObject* null_object = object(doc, "/N");
    EXPECT_EQ(lib->channel(null_object, nullptr), nullptr);
    EXPECT_EQ(lib->current_frame(null_object), 0);
    EXPECT_NE(read_file(log_file_path()).find("lib_nbl: used object ist not a NBLFluidContainer"), std::string::npos);
    // No object at all is no error.
    EXPECT_EQ(lib->shader(nullptr, nullptr), nullptr);
    EXPECT_EQ(lib->cache_path(nullptr).Utf8(), "");
}

TEST_F(NblLibraryTest, BoundsMapTheFramesCellsToTheWorld) {
    BaseDocument* doc = render_scene(container_json("A") + ", " + container_json("Empty"));
    Matrix t(Vector(5), Vector(5), Vector(5), Vector(5));
    Vector lo(5), hi(5);
    lib->bounds(object(doc, "/Empty"), &t, &lo, &hi);   // no cache frame
    EXPECT_EQ(t, Matrix());
    EXPECT_EQ(lo, Vector());
    EXPECT_EQ(hi, Vector());

    write_ball("A", 0, 24, 0.04);
    object(doc, "/A")->SetMg(Matrix(Vector(10, 20, 30), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    lib->bounds(object(doc, "/A"), &t, &lo, &hi);
    // Cells of 4 cm from -12 on every axis; the grid's z runs against the
    // host's.
    EXPECT_NEAR((lo - Vector(10 - 48, 20 - 48, 30 + 48)).GetLength(), 0.0, 1e-9);
    EXPECT_NEAR((hi - Vector(10 + 44, 20 + 44, 30 - 44)).GetLength(), 0.0, 1e-9);
    EXPECT_NEAR((t * lo).GetLength(), 0.0, 1e-9);
    EXPECT_NEAR((t * hi - Vector(23, 23, 23)).GetLength(), 0.0, 1e-9);
    EXPECT_EQ(lib->cache_path(object(doc, "/A")).Utf8(), cache_dir("A"));
}

// A frame stored while nothing was in the container (an emitter that starts
// late) holds its channels without cells. Its bounds are a box of no size
// at the container grid's first cell, with that grid's cells (not the empty
// box's corners, near 2^31 cells away); every other entry answers it as it
// answers a container without a frame: no channel, a shader that gives
// nothing, the same frame number.
TEST_F(NblLibraryTest, AFrameWithoutCellsIsAnsweredAsNoFrameIsWhereTheContainerIs) {
    BaseDocument* doc = render_scene(container_json("NoFrame") + ", " + container_json("Empty"));
    boost::filesystem::create_directories(cache_dir("Empty"));
    write_empty_frame(cache_dir("Empty"), 0, {"density", "temperature", "velocity.u", "velocity.v", "velocity.w"},
                      0.04);
    ASSERT_TRUE(boost::filesystem::exists(frame_file(cache_dir("Empty"), 0)));
    for (const char* name : {"/NoFrame", "/Empty"})
        object(doc, name)->SetMg(Matrix(Vector(10, 20, 30), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    struct Answers {
        Matrix transform;
        Vector min, max;
        bool channels[3];
        bool shader;
        NblColor sample;
        Int32 frame;
    };
    auto answers = [&](const char* name) {
        BaseObject* op = object(doc, name);
        Answers a{};
        lib->bounds(op, &a.transform, &a.min, &a.max);
        const String channels[3] = {String("density"), String("velocity.u"), String("fuel")};
        for (int i = 0; i < 3; ++i) {
            nbl::api::Channel* ch = lib->channel(op, &channels[i]);
            a.channels[i] = ch != nullptr;
            lib->release_channel(ch);
        }
        const String smoke("smoke");
        nbl::api::Shader* s = lib->shader(op, &smoke);
        a.shader = s != nullptr;
        const Vector p(0, 0, 0);
        a.sample = lib->sample_shader(s, &p);
        lib->release_shader(s);
        a.frame = lib->current_frame(op);
        return a;
    };
    const Answers none = answers("/NoFrame"), empty = answers("/Empty");
    EXPECT_EQ(none.transform, Matrix());
    EXPECT_EQ(none.min, Vector());
    EXPECT_EQ(none.max, Vector());
    // The container stands at (10, 20, 30); cells of 4 cm, the grid's z
    // against the host's.
    EXPECT_NEAR((empty.min - Vector(10, 20, 30)).GetLength(), 0.0, 1e-9);
    EXPECT_EQ(empty.max, empty.min);
    EXPECT_NEAR((empty.transform * empty.min).GetLength(), 0.0, 1e-9);
    EXPECT_NEAR((empty.transform * Vector(14, 24, 26) - Vector(1, 1, 1)).GetLength(), 0.0, 1e-9);
    const struct {
        const char* entry;
        bool same;
    } rows[] = {
        {"channel density", empty.channels[0] == none.channels[0] && !empty.channels[0]},
        {"channel velocity.u", empty.channels[1] == none.channels[1] && !empty.channels[1]},
        {"channel fuel", empty.channels[2] == none.channels[2] && !empty.channels[2]},
        {"shader", empty.shader == none.shader},
        {"shader sample", empty.sample.r == none.sample.r && empty.sample.g == none.sample.g &&
                              empty.sample.b == none.sample.b && empty.sample.a == none.sample.a},
        {"current frame", empty.frame == none.frame},
    };
    for (const auto& row : rows) EXPECT_TRUE(row.same) << row.entry;
    EXPECT_EQ(empty.sample.a, 0.0f);
    // The cache folder is the container's either way.
    EXPECT_EQ(lib->cache_path(object(doc, "/Empty")).Utf8(), cache_dir("Empty"));
}

TEST_F(NblLibraryTest, ChannelsSampleTheCurrentFrameAndOutliveIt) {
    BaseDocument* doc = render_scene(container_json("A"));
    write_ball("A", 0);
    const String name("density");
    nbl::api::Channel* ch = lib->channel(object(doc, "/A"), &name);
    ASSERT_NE(ch, nullptr);
    const String missing("fuel");
    EXPECT_EQ(lib->channel(object(doc, "/A"), &missing), nullptr);
    // The ball's centre is full; linear for every kind but 1 and 2.
    const Vector centre(11.5, 11.5, 11.5), edge(11.5, 11.5, 3.3);
    for (Int32 kind : {0, 3, -1}) {
        EXPECT_FLOAT_EQ(lib->sample_channel(ch, &centre, kind), 1.0f);
        EXPECT_EQ(lib->sample_channel(ch, &edge, kind), ch->sample_linear(11.5f, 11.5f, 3.3f));
    }
    EXPECT_EQ(lib->sample_channel(ch, &edge, 1), ch->sample_bspline(11.5f, 11.5f, 3.3f));
    EXPECT_EQ(lib->sample_channel(ch, &edge, 2), ch->sample_catmull_rom(11.5f, 11.5f, 3.3f));
    EXPECT_EQ(lib->sample_channel(nullptr, &centre, 0), 0.0f);
    // The frame leaves with the document; the channel keeps its grid.
    KillDocument(doc);
    EXPECT_FLOAT_EQ(lib->sample_channel(ch, &centre, 0), 1.0f);
    lib->release_channel(ch);
    lib->release_channel(nullptr);
}

TEST_F(NblLibraryTest, ShadersGiveTheSmokeOrTheFireModel) {
    // Density 1 at the centre, smoke density factor 1, the default straight
    // curve: extinction 1 there.
    BaseDocument* doc = render_scene(container_json("A", R"(, "1018": 1.0)"));
    write_ball("A", 0);
    const String smoke("smoke"), other("");
    nbl::api::Shader* s = lib->shader(object(doc, "/A"), &smoke);
    nbl::api::Shader* f = lib->shader(object(doc, "/A"), &other);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(f, nullptr);
    const Vector centre(11.5, 11.5, 11.5), outside(0, 0, 0);
    EXPECT_NEAR(lib->sample_shader(s, &centre).a, 1.0 - std::exp(-1.0), 1e-6);
    EXPECT_EQ(lib->sample_shader(s, &outside).a, 0.0f);
    // No burn channel: the fire model is off, whatever the point.
    const NblColor fire = lib->sample_shader(f, &centre);
    EXPECT_EQ(fire.a + fire.r + fire.g + fire.b, 0.0f);
    const NblColor none = lib->sample_shader(nullptr, &centre);
    EXPECT_EQ(none.a, 0.0f);
    lib->release_shader(s);
    lib->release_shader(f);
}

// A frame file whose payload no longer decodes is outside input, and a
// frame the container does not have: the entries that read it answer as
// for a missing frame (a shader that gives nothing, no channel, no box),
// each saying why once, and the process goes on.
TEST_F(NblLibraryTest, ADamagedFrameIsAnsweredAsAMissingOne) {
    BaseDocument* doc = render_scene(container_json("A"));
    write_ball("A", 0);
    const std::string file = frame_file(cache_dir("A"), 0).string();
    ASSERT_TRUE(damage_payload(file));
    const String smoke("smoke"), density("density");
    LogCapture log;
    nbl::api::Shader* s = lib->shader(object(doc, "/A"), &smoke);
    ASSERT_NE(s, nullptr);
    const Vector centre(11.5, 11.5, 11.5);
    EXPECT_EQ(lib->sample_shader(s, &centre).a, 0.0f);
    lib->release_shader(s);
    EXPECT_EQ(lib->channel(object(doc, "/A"), &density), nullptr);
    Matrix t;
    Vector lo(1, 1, 1), hi(1, 1, 1);
    lib->bounds(object(doc, "/A"), &t, &lo, &hi);
    EXPECT_EQ(lo, Vector());
    EXPECT_EQ(hi, Vector());
    int failures = 0;
    for (const std::string& e : log.shown())
        failures += e.find("Failed to load frame 0 from cache ") == 0 &&
                    e.find(" for object A: the file \"" + file + "\" is damaged: ") != std::string::npos;
    EXPECT_EQ(failures, 3) << ::testing::PrintToString(log.shown());
}

TEST_F(NblLibraryTest, ParametersFillTheRecordWithTheContainersSettings) {
    BaseDocument* doc = render_scene(container_json("A", R"(, "1207": 1210, "1241": 5.0, "1271": 50.0)"));
    BaseContainer* bc = object(doc, "/A")->GetDataInstance();
    for (Int32 id : {OVOLUME_SMOKE_TIME_OFFSET, OVOLUME_FIRE_TIME_OFFSET, OVOLUME_FIRE_CHANNEL}) bc->RemoveData(id);
    TextString smoke_channel("x"), fire_channel("x"), colours("x");
    nbl::api::ShaderParameters r{};
    r.smoke_channel = &smoke_channel;
    r.fire_channel = &fire_channel;
    r.smoke_colors = &colours;
    r.time = 0.25;
    lib->parameters(object(doc, "/A"), &r);
    EXPECT_EQ(r.fps, 25.0);
    EXPECT_EQ(r.interpolation, 2);
    EXPECT_EQ(r.step, 1.0);   // clamped
    EXPECT_FLOAT_EQ(r.smoke_blur, 0.5f);
    EXPECT_EQ(smoke_channel.text, "density");
    // Absent settings read as the container's own defaults.
    EXPECT_EQ(fire_channel.text, "burn");
    EXPECT_EQ(r.smoke_time_offset, 1.0);
    EXPECT_EQ(r.fire_time_offset, 1.0);
    EXPECT_EQ(r.scale, 100.0);
    EXPECT_EQ(colours.text.substr(0, 4), "0,1,");
    // Fields the caller left without a string stay so; its own stay.
    EXPECT_EQ(r.smoke_curve, nullptr);
    EXPECT_EQ(r.time, 0.25);
    EXPECT_EQ(lib->current_frame(object(doc, "/A")), 0);
}

}  // namespace
}  // namespace nbx::test
