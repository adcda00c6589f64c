/*
 * Checks the helpers that read a host document: channel names, object order, container lookup,
 * cache frames, version stamps, transforms and the search for cache files. Tests that need a
 * document run in the plug-in host and load a small JSON scene; the others call the helper
 * directly. The container lookup depends on the order of the document walk, so a change to the
 * walk can change which container is found.
 */
#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "C4D/render/c4d_cache_file_server.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

class HostUtilTest : public PluginHost {};

TEST(ChannelChoice, MapsTheTableAndNothingElse) {
    EXPECT_EQ(channel_name_for_id(1097), "density");
    EXPECT_EQ(channel_name_for_id(1314), "divergence");
    EXPECT_EQ(channel_name_for_id(1406), "velocity.w");
    // 1096 lies just below the id of density, 1097. Ids outside the table give an empty name, not
    // a neighbour's.
    for (Int32 id : {1185, 1096, 0, 1101, -1}) EXPECT_EQ(channel_name_for_id(id), "") << id;
}

TEST_F(HostUtilTest, WalkVisitsLastToFirstParentsBeforeChildren) {
    BaseDocument* doc = load(scene(R"({"name": "A", "type": "null", "children": [
            {"name": "A1", "type": "null"}, {"name": "A2", "type": "null"}]},
        {"name": "B", "type": "null"})"));
    std::string order;
    walk_document(doc, [&](BaseObject* op) { order += op->GetName().Utf8() + " "; });
    EXPECT_EQ(order, "B A A2 A1 ");
}

TEST_F(HostUtilTest, FindsTheActiveContainerElseTheOneVisitedLast) {
    BaseDocument* doc = load(scene(R"({"name": "First", "type": 1023131}, {"name": "Second", "type": 1023131},
        {"name": "Other", "type": "null"})"));
    doc->SetActiveObject(object(doc, "/Other"));
    // The active object is no container, so the fallback applies: the walk meets Second before
    // First, and the last one met wins.
    EXPECT_EQ(find_fluid_container(doc)->object()->GetName(), String("First"));
    doc->SetActiveObject(object(doc, "/Second"));
    EXPECT_EQ(find_fluid_container(doc)->object()->GetName(), String("Second"));
    EXPECT_EQ(find_fluid_container(nullptr), nullptr);
}

TEST_F(HostUtilTest, CacheFrameAtDocumentTime) {
    BaseDocument* doc = load(scene(R"({"name": "C", "type": 1023131, "params": {"1250": 1253,
        "1117": {"frame": 10}, "1359": 2.0, "1279": 3.0}})"));
    BaseObject* op = object(doc, "/C");
    doc->SetTime(BaseTime(15, 25));
    // Frame 15 is 5 past the start at 10. The speed scales only that distance, then the start is
    // added and the offset taken off.
    EXPECT_EQ(container_frame_at_time(doc, *op->GetDataInstance()), 17);  // 2 x 5 + 10 - 3
    // A speed of 1.5 counts as 1; the range follows the preview start.
    op->GetDataInstance()->SetFloat(OVOLUME_PLAYBACK_SPEED, 1.5);
    op->GetDataInstance()->SetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_PREVIEW);
    doc->SetLoopMinTime(BaseTime(4, 25));
    EXPECT_EQ(container_frame_at_time(doc, *op->GetDataInstance()), 11 + 4 - 3);
    // Speeds and offsets no integer can hold do not overflow.
    op->GetDataInstance()->SetFloat(OVOLUME_PLAYBACK_SPEED, std::nan(""));
    op->GetDataInstance()->SetFloat(OVOLUME_FRAME_OFFSET, 1e30);
    // The NaN speed counts as 0, which leaves the start 4, and the offset is clamped to the
    // largest Int32.
    EXPECT_EQ(container_frame_at_time(doc, *op->GetDataInstance()), 4 - 2147483647);
}

TEST(SceneVersionStamp, IgnoresBitThirtyAndReadsOneWhenAbsent) {
    BaseContainer bc;
    EXPECT_EQ(read_scene_version_stamp(bc), 1);
    bc.SetInt32(OVOLUME_VERSION, 38 | (1 << 30));
    EXPECT_EQ(read_scene_version_stamp(bc), 38);
}

TEST(ComposeTransforms, AppliesTheSecondFirst) {
    Transform3d a = transform_identity(), b = transform_identity();
    a.m.a0 = Vec3d{0, 1, 0};
    a.m.a1 = Vec3d{-1, 0, 0};
    a.t = Vec3d{1, 2, 3};
    b.t = Vec3d{5, 0, 0};
    Transform3d c;
    // A turn and a shift do not commute, so swapped arguments would give another point.
    compose_transforms(c, a, b);
    const Vec3d p = transform_point(c, Vec3d{1, 0, 0});
    const Vec3d q = transform_point(a, transform_point(b, Vec3d{1, 0, 0}));
    EXPECT_EQ(p, q);
}

TEST_F(HostUtilTest, CacheFileServerLooksBesideTheSceneThenAsksTheServerByName) {
    const boost::filesystem::path folder = make_temp_dir("scene");
    boost::filesystem::create_directories(folder / "D" / "Sim");
    std::ofstream(folder / "D" / "Sim" / "f.bcf") << "x";
    BaseDocument* doc = load(scene(""));
    doc->SetDocumentPath(Filename(String(folder.string())));

    std::vector<std::string> asked;
    C4DCacheFileServer server(doc, [&](const Filename& name, const Filename& target) {
        asked.push_back(name.GetString().Utf8() + " -> " + target.GetString().Utf8());
        return true;
    });
    boost::filesystem::path local;
    ASSERT_TRUE(server.fetch("/D/Sim/f.bcf", local));
    EXPECT_EQ(local, folder / "D" / "Sim" / "f.bcf");
    EXPECT_TRUE(asked.empty());

    // Nothing lies beside the scene under this path, so the callback is asked once, with the bare
    // file name and a target directly in the scene's folder. Its true is enough for success,
    // though it writes no file here.
    ASSERT_TRUE(server.fetch("/elsewhere/Sim/g.bcf", local));
    EXPECT_EQ(asked, std::vector<std::string>{"g.bcf -> " + (folder / "g.bcf").string()});
    // The last part is no file name, so the fetch fails although the callback would agree.
    EXPECT_FALSE(server.fetch("/elsewhere/..", local));

    C4DCacheFileServer local_only(doc, nullptr);
    EXPECT_FALSE(local_only.fetch("/elsewhere/Sim/g.bcf", local));
    EXPECT_FALSE(C4DCacheFileServer(nullptr, nullptr).fetch("/D/Sim/f.bcf", local));
}

}  // namespace
}  // namespace nbx::test
