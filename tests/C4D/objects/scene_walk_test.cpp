// From tagged host objects to simulation objects: the groups, the walk
// through caches and children, polygon and selection meshes, their motion,
// and the particles of standard emitters.
#include <algorithm>
#include <array>
#include <mutex>

#include <gtest/gtest.h>

#include "C4D/objects/c4d_particle_sim_object.h"
#include "C4D/objects/c4d_polygon_sim_object.h"
#include "C4D/objects/c4d_sim_obj_group.h"
#include "C4D/run/c4d_simulation_thread.h"
#include "Core/simulation/voxelization/particle_splatting.h"
#include "Core/simulation/voxelization/surface_settings.h"
#include "Core/math/types/transform3f.h"
#include "tests/C4D/plugin_host.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

// Each test writes its objects as scene text, loads them behind one shared container, lets
// groups_over_one_frame turn the emitter tags into groups, and then reads the simulation objects
// those groups hold.
class SceneWalkTest : public PluginHost {
protected:
    // The container first, then the given objects; frames 0 to 10.
    BaseDocument* load_objects(const std::string& objects) {
        // The given text lands right after a comma inside the object list, so it must hold at
        // least one object, with commas between several and none at the end.
        return load(scene(R"({"name": "C", "type": 1023131, "params": {"1033": [400.0, 400.0, 400.0],
            "1219": 4.0}}, )" + objects));
    }
    // The params are the inside of a JSON object, without its braces. An empty string gives a tag
    // that sets nothing, which the tests below count as switched on.
    static std::string tag(const std::string& params = "") {
        return R"({"type": 1023165, "params": {)" + params + "}}";
    }

};

// Gathers copies of the triangles at time 0.0, the same time the tests pass to transformAt, so
// corners can be compared exactly. The order is not fixed when callbacks run in parallel, so
// callers search the result or sort what they derive from it.
std::vector<VoxelizationTriangle> triangles_of(TriangleSimulationObject& object) {
    std::vector<VoxelizationTriangle> out;
    std::mutex m;
    object.forEachTriangle(
        [&](VoxelizationTriangle& t) {
            // The callback may be entered from several threads at once, and an unguarded push_back
            // on the shared vector would be a data race.
            std::lock_guard<std::mutex> lock(m);
            out.push_back(t);
        },
        0.0f);
    return out;
}

TEST_F(SceneWalkTest, OneGroupPerSwitchedOnTagOfAnEnabledObjectFromItsWholeTree) {
    // Only the geometry members, so that they can be spliced into any object's braces. Every mesh
    // here has the same shape, which leaves the object pointer and the name to tell them apart.
    const std::string quad = R"("points": [[0,0,0], [10,0,0], [10,10,0], [0,10,0]], "polygons": [[0,1,2,3]])";
    BaseDocument* doc = load_objects(R"(
        {"name": "A", "type": 5100, )" + quad + R"(, "tags": [)" + tag() + ", " + tag(R"("1057": false)") + ", " +
                                     tag() + R"(],
         "children": [{"name": "Off", "type": "null", "enabled": false,
                       "children": [{"name": "Below", "type": 5100, )" + quad + R"(}]},
                      {"name": "Control", "type": 5100, "bits": 512, )" + quad + R"(},
                      {"name": "Gen", "type": "null", "cache": {"name": "Made", "type": 5100, )" + quad + R"(}},
                      {"name": "Deformed", "type": 5100, )" + quad + R"(,
                       "deform_cache": {"name": "Bent", "type": 5100, )" + quad + R"(},
                       "cache": {"name": "Plain", "type": 5100, )" + quad + R"(}}]},
        {"name": "B", "type": 5100, "enabled": false, )" + quad + R"(, "tags": [)" + tag() + R"(]})");
    auto set = groups_over_one_frame(doc);
    ASSERT_EQ(set->groups.size(), 2u);  // two switched-on tags on A; B is off
    for (auto& g : set->groups) {
        // A itself, the generator's cache and the deform cache only; not
        // below the disabled null, not the control object.
        ASSERT_EQ(g->triangleObjects.size(), 3u);
        // The walk puts an object before what lies below it: A comes first and Bent, from the last
        // child, third. Deformed has both kinds of cache; the deform cache stands in for the
        // object itself and for Plain.
        EXPECT_EQ(static_cast<C4DPolygonSimObject&>(*g->triangleObjects[0]).object, object(doc, "/A"));
        EXPECT_TRUE(g->particleObjects.empty());
        EXPECT_EQ(static_cast<C4DPolygonSimObject&>(*g->triangleObjects[2]).object->GetName(), String("Bent"));
    }
}

TEST_F(SceneWalkTest, AQuadGivesTwoTrianglesAgainstTheHostsCornerOrder) {
    BaseDocument* doc = load_objects(R"({"name": "M", "type": 5100,
        "points": [[0,0,0], [10,0,0], [10,10,0], [0,10,0], [20,0,0]], "polygons": [[0,1,2,3], [1,4,2]],
        "tags": [)" + tag() + "]}");
    auto set = groups_over_one_frame(doc);
    auto& mesh = static_cast<C4DPolygonSimObject&>(*set->groups.at(0)->triangleObjects.at(0));
    const Transform3f t = mesh.transformAt(0.0f);
    // Moves a mesh point through the object's transform, into the space in which the triangles are
    // handed out.
    auto at = [&](int i) { return transform_point(t, mesh.points[size_t(i)]); };
    const std::vector<VoxelizationTriangle> tris = triangles_of(mesh);
    ASSERT_EQ(tris.size(), 3u);
    // a,c,b and a,d,c of the quad; a,c,b of the triangle.
    for (const auto& e : {std::array{0, 2, 1}, std::array{0, 3, 2}, std::array{1, 2, 4}}) {
        // The corners must match in this exact order, so even a rotated triangle with the same
        // winding would not count. Three different matches among three triangles also leave no
        // room for a duplicate.
        const bool found = std::any_of(tris.begin(), tris.end(), [&](const VoxelizationTriangle& r) {
            return r.a == at(e[0]) && r.b == at(e[1]) && r.c == at(e[2]);
        });
        EXPECT_TRUE(found) << e[0] << e[1] << e[2];
    }
}

TEST_F(SceneWalkTest, ASelectionListVisitsOnlyTheSelectedPolygons) {
    std::string points, polygons;
    // Twelve separate triangles that share no points. Polygon j owns points 3j to 3j + 2 at x =
    // 10j, so its first corner alone identifies it.
    for (int j = 0; j < 12; ++j) {
        const std::string x = std::to_string(j * 10);
        points += std::string(j ? ", " : "") + "[" + x + ",0,0], [" + x + ",5,0], [" + x + ",0,5]";
        polygons += std::string(j ? ", " : "") + "[" + std::to_string(3 * j) + "," + std::to_string(3 * j + 1) +
                    "," + std::to_string(3 * j + 2) + "]";
    }
    LogCapture log;
    // The list links the selection tag and then the mesh itself. The selection ranges include both
    // ends: [0, 3] and [10, 10] give polygons 0, 1, 2, 3 and 10. The second link is refused with
    // the one error expected below, and the particle child stays out because the list replaces the
    // walk through the children.
    BaseDocument* doc = load_objects(R"({"name": "M", "type": 5100, "points": [)" + points + R"(],
        "polygons": [)" + polygons + R"(], "tags": [{"type": 5673, "name": "Sel", "selection": [[0, 3], [10, 10]]},
        )" + tag(R"("1006": {"inex": [{"link": "/M@Sel", "flags": 1}, {"link": "/M", "flags": 1}]})") + R"(],
        "children": [{"name": "Particles", "type": 5109, "particles": [{"frame": 0, "pos": [[0, 0, 0]]}]}]})");
    auto set = groups_over_one_frame(doc);
    ASSERT_EQ(set->groups.size(), 1u);
    auto& g = *set->groups[0];
    ASSERT_EQ(g.triangleObjects.size(), 1u);
    EXPECT_TRUE(g.particleObjects.empty());
    auto& mesh = static_cast<C4DPolygonSimObject&>(*g.triangleObjects[0]);
    const Transform3f t = mesh.transformAt(0.0f);
    std::vector<int> visited;
    for (const VoxelizationTriangle& tri : triangles_of(mesh))
        for (int j = 0; j < 12; ++j)
            if (tri.a == transform_point(t, mesh.points[size_t(3 * j)])) visited.push_back(j);
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3, 10}));
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Unsupported tag in selection list. Type 5100"});
}

TEST_F(SceneWalkTest, AMeshMovingFiveAndAHalfVoxelsInASubStepNeedsFiveSamples) {
    // The object covers the whole distance between frames 0 and 1. Both rows fit a count that
    // drops the fraction: 5.7 voxels (22.8 cm) give 5 and 1.9 voxels (7.6 cm) give 1, where
    // rounding would give 6 and 2.
    for (const auto& [distance, samples] : {std::pair{5.7, 5}, std::pair{1.9, 1}}) {
        const std::string cm = std::to_string(distance * 4.0);  // voxels of 4 cm
        BaseDocument* doc = load_objects(R"({"name": "M", "type": 5100,
            "points": [[0,0,0], [10,0,0], [0,10,0]], "polygons": [[0,1,2]],
            "anim": {"interp": "linear", "keys": [{"frame": 0, "pos": [0, 0, 0]}, {"frame": 1, "pos": [)" +
                                         cm + R"(, 0, 0]}]}, "tags": [)" + tag() + "]}");
        auto set = groups_over_one_frame(doc);
        EXPECT_EQ(set->groups.at(0)->motionSamples, samples) << distance;
        EXPECT_EQ(set->groups[0]->triangleObjects.at(0)->motionSamples(), samples) << distance;
    }
}

TEST_F(SceneWalkTest, TwoStandardEmittersFillTheSlotsInOrder) {
    BaseDocument* doc = load_objects(R"({"name": "N", "type": "null", "tags": [)" + tag() + R"(], "children": [
        {"name": "P1", "type": 5109, "particles": [{"frame": 0, "pos": [[1,0,0], [2,0,0], [3,0,0]],
                                                   "flags": [3, 3, 1]}]},
        {"name": "P2", "type": 5109, "particles": [{"frame": 0, "pos": [[10,0,0], [20,0,0]]}]}]})");
    auto set = groups_over_one_frame(doc);
    ASSERT_EQ(set->groups.size(), 1u);
    ASSERT_EQ(set->groups[0]->particleObjects.size(), 1u);
    ParticleSystem& ps = set->groups[0]->particleObjects[0]->particles;
    // The dead third particle of P1 keeps its slot, so P2 starts at index 3 and not 2.
    ASSERT_EQ(ps.count(), 5u);
    const float* x = ps.find("position.x")->cpu().data();
    const unsigned char* active = reinterpret_cast<const unsigned char*>(ps.find("active")->cpu().data());
    const float want[5] = {1, 2, 3, 10, 20};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(x[i], want[i]) << i;
        EXPECT_EQ(active[4 * i], i == 2 ? 0 : 1) << i;  // the flag is the element's first byte
    }
    // The dead particle does not widen the box.
    EXPECT_EQ(ps.boundsCurrent.min[0], 1.0f);
    // The box spans both emitters: its lower end comes from P1, its upper end from P2.
    EXPECT_EQ(ps.boundsCurrent.max[0], 20.0f);
    EXPECT_EQ(ps.find("mass"), nullptr);  // standard emitters carry no mass
}

// One group with every kind of particle source: each kind writes at its own
// offset, and every live particle of every kind is splatted. The particles
// lie 4 units apart on x (RF in metres), so each splat of radius 1 has one
// full cell of its own.
TEST_F(SceneWalkTest, EveryParticleOfEveryKindInOneGroupReachesTheSplatting) {
    std::string scene_text = scene(R"({"name": "C", "type": 1023131, "params": {"1033": [400.0, 400.0, 400.0],
        "1219": 4.0}}, {"name": "N", "type": "null", "tags": [)" + tag() + R"(], "children": [
        {"name": "Std", "type": 5109, "particles": [{"frame": 0, "pos": [[4,5,5], [8,5,5], [12,5,5]], "flags": [3, 1, 3]}]},
        {"name": "XP", "type": 1027133, "particles": {"pos": [[16,5,5], [20,5,5]], "mass": [2.0, 3.0]}},
        {"name": "TP", "type": 1001414},
        {"name": "RF", "type": 310005002, "particles": {"pos": [[0.36,0.05,0.05], [0.40,0.05,0.05]]}},
        {"name": "RFcopy", "type": 310005001, "particles": {"pos": [[0.44,0.05,0.05]], "vel": [[0.0,0.0,0.0]]}}]})");
    // The particle groups belong to the scene and not to an object, so they go in before the last
    // closing brace, that of the whole text.
    scene_text.insert(scene_text.rfind('}'), R"(, "particle_groups": [{"pos": [[24,5,5], [28,5,5]]}, {"pos": [[32,5,5]]}])");
    BaseDocument* doc = load(scene_text);
    ASSERT_NE(doc, nullptr);
    auto set = groups_over_one_frame(doc);
    ASSERT_EQ(set->groups.size(), 1u);
    ASSERT_EQ(set->groups[0]->particleObjects.size(), 1u);
    ParticleSystem& ps = set->groups[0]->particleObjects[0]->particles;
    // 3 standard, 2 XP, 3 TP, 3 RF, in that order.
    ASSERT_EQ(ps.count(), 11u);
    const float* x = ps.find("position.x")->cpu().data();
    const float* mass = ps.find("mass")->cpu().data();
    const unsigned char* active = reinterpret_cast<const unsigned char*>(ps.find("active")->cpu().data());
    const float want_x[11] = {4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44};
    // Once one source brings masses the channel exists for all slots: XP writes its own, TP
    // particles read 1, and slots of sources without mass read 0.
    const float want_mass[11] = {0, 0, 0, 2, 3, 1, 1, 1, 0, 0, 0};
    for (int i = 0; i < 11; ++i) {
        // The tolerance covers the RF positions, which are scaled from metres, as 0.36 to 36.
        EXPECT_NEAR(x[i], want_x[i], 1e-4) << i;
        EXPECT_EQ(mass[i], want_mass[i]) << i;
        EXPECT_EQ(active[4 * i], i == 1 ? 0 : 1) << i;
    }

    FieldT<float> mask(Int3{48, 10, 10});
    mask.fill(0.0f);
    struct Plain : SimulationObjectGroup {
        void domainChanged() override {}
    } plain;
    // With the identity transform a particle's position is its cell coordinate. The box names its
    // last cells, so 47 goes with a field 48 wide.
    splat_particles(MaskSplatContext{&mask, SurfaceSettings::for_thickness(1.0), IntBox{{0, 0, 0}, {47, 9, 9}}}, ps,
                    plain, SplatFrame{affine_identity(), 0.0f});
    // Each full cell adds its x, whatever its row, so a stray full cell anywhere would break the
    // comparison. The list comes out sorted only because all particles lie in the row j = k = 5.
    std::vector<int> full;
    for (int k = 0; k < 10; ++k)
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < 48; ++i)
                if (mask(i, j, k) > 0.99f) full.push_back(i);
    // Every live particle: all but the hidden standard one at x = 8.
    EXPECT_EQ(full, (std::vector<int>{4, 12, 16, 20, 24, 28, 32, 36, 40, 44}));
}

}  // namespace
}  // namespace nbx::test
