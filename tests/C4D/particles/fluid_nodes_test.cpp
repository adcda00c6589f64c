// The fluid data node and the fluid particle node, run in node graphs of
// the host.
#include <algorithm>

#include "C4D/particles/fluid_nodes.h"
#include "tests/C4D/particles/fluid_node_registration.h"
#include "Core/util/system/log.h"
#include "tests/C4D/render_fixture.h"
#include "tests/support/log_capture.h"

namespace nbx::test {
namespace {

// Runs the nodes without a render: a test loads a scene holding a container and a node graph,
// writes frame 0 of that container's cache to disk, and executes the graph itself. Results are
// read back from result nodes for the data node and from the document's particle system for the
// particle node.
class FluidNodes : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        // The registration sits behind a static, so later tests get the first call's result. A
        // failure here is fatal to SetUp, and GoogleTest then skips the test body.
        ASSERT_TRUE(register_fluid_nodes_once());
    }

    // Frame 0 of container `name`: 10 cells of 4 cm per axis from cell -5
    // (world -20 to 16 on x and y, 20 to -16 on z), uniform velocity (metres
    // per second) and density 0.25, or density alone.
    void write_uniform(const std::string& name, Vec3f vel, bool velocity = true) {
        const std::string dir = cache_dir(name);
        boost::filesystem::create_directories(dir);
        std::map<std::string, MField> channels;
        channels["density"] = field_of(Int3{10, 10, 10}, [](int, int, int) { return 0.25f; });
        const char* names[3] = {"velocity.u", "velocity.v", "velocity.w"};
        // Without these three channels the frame still exists and loads, which is how a test gets
        // a cache that has density but no velocity.
        if (velocity)
            for (int k = 0; k < 3; ++k) channels[names[k]] = field_of(Int3{10, 10, 10}, [&](int, int, int) { return vel[k]; });
        write_frame(dir, 0, channels, Int3{-5, -5, -5}, 0.04);
    }

    // Looks only at top-level objects, not their children, and stops at the first one with an
    // XPresso tag. The result is null if there is none, or if the document has no objects.
    static GvNodeMaster* graph(BaseDocument* doc) {
        BaseTag* t = nullptr;
        for (BaseObject* op = doc->GetFirstObject(); op && !t; op = op->GetNext()) t = op->GetTag(Texpresso);
        return t ? static_cast<XPressoTag*>(t)->GetNodeMaster() : nullptr;
    }
    // Both arguments are comma-separated JSON items without their brackets. A wire names its two
    // ends as node name and port id, so node names must be unique within a graph.
    static std::string graph_object(const std::string& nodes, const std::string& wires) {
        return R"({"name": "Graph", "type": "null", "tags": [{"type": 1001149, "xpresso": {"nodes": [)" + nodes +
               R"(], "wires": [)" + wires + "]}}]}";
    }
};

TEST_F(FluidNodes, TheDataNodeGivesTheTracedVelocityAndTheChannelsInsideAndZerosElsewhere) {
    LogCapture log;
    BaseDocument* doc = render_scene(container_json("A") + ", " +
                                     graph_object(R"({"name": "Pos", "type": "constant", "value": [0.0, 0.0, 0.0]},
                                                     {"name": "Data", "type": 1024545, "params": {"1002": {"link": "/A"}}},
                                                     {"name": "Vel", "type": "result"}, {"name": "Den", "type": "result"},
                                                     {"name": "Fuel", "type": "result"})",
                                                  R"({"from": ["Pos", 1], "to": ["Data", 1003]},
                                                     {"from": ["Data", 1004], "to": ["Vel", 1]},
                                                     {"from": ["Data", 1006], "to": ["Den", 1]},
                                                     {"from": ["Data", 1007], "to": ["Fuel", 1]})"));
    // Metres per second along the grid's axes. The host works in centimetres with z the other way
    // round, so the expected velocity is (30, -20, -50).
    const Vec3f u{0.3f, -0.2f, 0.5f};
    // The frame is written after the scene is loaded and has to be on disk before the first
    // Execute, which reads it.
    write_uniform("A", u);
    GvNodeMaster* master = graph(doc);
    ASSERT_NE(master, nullptr);
    // The cell coordinate along x is (x + 20) / 4, so x = 0, -16, -18 and 16 give 5, 1, 0.5 and 9.
    // Coordinate 1 still counts as inside, 9 no longer does.
    struct Case {
        Vector at;
        bool inside;
    };
    // The middle, the inner border (cell 1), the outer layer (cells 0.5 and
    // 9) and far outside.
    for (const Case& c : {Case{Vector(0, 0, 0), true}, Case{Vector(-16, 0, 0), true}, Case{Vector(-18, 0, 0), false},
                          Case{Vector(16, 0, 0), false}, Case{Vector(0, 0, 1000), false}}) {
        // Writing to the constant node's live container moves the sample point, so one loaded
        // graph serves all the cases.
        master->FindNode(String("Pos"))->GetDataInstance()->SetVector(1, c.at);
        // A fresh run for each case keeps an error of one from showing up in the next.
        GvRun run;
        ASSERT_TRUE(master->Execute(doc, &run));
        EXPECT_EQ(run.GetError(), 0);
        // The fallbacks of 7 would show a port that was never written; outside the domain the node
        // has to deliver real zeros.
        const Vector vel = master->FindNode(String("Vel"))->GetDataInstance()->GetVector(1, Vector(7, 7, 7));
        const Float den = master->FindNode(String("Den"))->GetDataInstance()->GetFloat(1, 7.0);
        const Vector expected = c.inside ? Vector(100 * u[0], 100 * u[1], -100 * u[2]) : Vector();
        EXPECT_NEAR((vel - expected).GetLength(), 0.0, 1e-4) << c.at.x << " " << c.at.z;
        EXPECT_NEAR(den, c.inside ? 0.25 : 0.0, 1e-6) << c.at.x << " " << c.at.z;
        // No fuel channel: zero.
        EXPECT_EQ(master->FindNode(String("Fuel"))->GetDataInstance()->GetFloat(1, 7.0), 0.0);
    }
    // Sampling outside the domain, or a channel the cache lacks, is no error. The message is
    // evaluated only when the check fails, so errors()[0] is read only if there is an entry.
    EXPECT_TRUE(log.errors().empty()) << log.errors()[0];
}

TEST_F(FluidNodes, TheDataNodeReportsAMissingFrameToTheRun) {
    BaseDocument* doc = render_scene(container_json("NoCache") + ", " +
                                     graph_object(R"({"name": "Pos", "type": "constant", "value": [0.0, 0.0, 0.0]},
                                                     {"name": "Data", "type": 1024545, "params": {"1002": {"link": "/NoCache"}}},
                                                     {"name": "Vel", "type": "result"})",
                                                  R"({"from": ["Pos", 1], "to": ["Data", 1003]},
                                                     {"from": ["Data", 1004], "to": ["Vel", 1]})"));
    GvRun run;
    // Execute still returns true: the failure is reported through the run's error code, not
    // through the return value.
    ASSERT_TRUE(graph(doc)->Execute(doc, &run));
    EXPECT_EQ(run.GetError(), GV_CALC_ERR_NO_MEMORY);
    // Nothing was stored at the result node, unlike a point outside the domain, which gets a
    // written zero.
    EXPECT_EQ(graph(doc)->FindNode(String("Vel"))->GetDataInstance()->GetDataPointer(1), nullptr);
}

// Three particles: inside and alive with a velocity of its own, outside,
// inside but dead.
const char* kParticles = R"(, "particle_groups": [{"pos": [[0.0, 0.0, 0.0], [0.0, 500.0, 0.0], [4.0, 4.0, 4.0]],
                                                  "vel": [[1.0, 2.0, 3.0], [5.0, 5.0, 5.0], [0.0, 0.0, 0.0]],
                                                  "alive": [true, true, false]}])";

// A scene with those particles in its document's particle system.
std::string with_particles(std::string scene) {
    // The last closing brace is the one of the whole scene, so the groups become a member of the
    // top-level object. The inserted text starts with a comma because other members come before
    // it.
    scene.insert(scene.rfind('}'), kParticles);
    return scene;
}

// Particles keep their velocity between passes, so a node must remember what it added to each one
// and apply only the difference. Both nodes work on the same particles, so neither may take the
// other's part for its own.
TEST_F(FluidNodes, TheParticleNodeAddsTheFlowOnceAndEachNodeTakesBackOnlyItsOwn) {
    BaseDocument* doc = load(with_particles(
        scene(container_json("A") + ", " +
                  graph_object(R"({"name": "Pass", "type": "particle_pass"},
                                  {"name": "One", "type": 1024547, "params": {"1003": {"link": "/A"}}},
                                  {"name": "Two", "type": 1024547, "params": {"1003": {"link": "/A"}, "1005": 0.5}})",
                               R"({"from": ["Pass", 1], "to": ["One", 1004]}, {"from": ["Pass", 1], "to": ["Two", 1004]})"),
              25)));
    ASSERT_NE(doc, nullptr);
    const Vec3f u{0.3f, -0.2f, 0.5f};
    write_uniform("A", u);
    TP_MasterSystem* ps = static_cast<TP_MasterSystem*>(doc->FindSceneHook(ID_TP_MASTERSYSTEM));
    ASSERT_NE(ps, nullptr);
    // The dead particle is counted too.
    ASSERT_EQ(ps->NumParticles(), 3);
    // The flow in host units is (30, -20, -50).
    const Vector flow(100 * u[0], 100 * u[1], -100 * u[2]);
    const Vector own(1, 2, 3);
    GvNodeMaster* master = graph(doc);
    // Twice in an unchanged flow: the flow is added once (1 + 0.5 of it).
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(master->Execute(doc, nullptr));
        // (1, 2, 3) + 1.5 * (30, -20, -50) = (46, -28, -72). If the second pass added the flow
        // again, the result would be (91, -58, -147).
        EXPECT_NEAR((ps->Velocity(0) - (own + flow * 1.5)).GetLength(), 0.0, 1e-3) << pass;
        EXPECT_EQ(ps->Velocity(1), Vector(5, 5, 5));
        EXPECT_EQ(ps->Velocity(2), Vector());
    }
    // The second node at scale 0 takes back what it added, nothing more.
    master->FindNode(String("Two"))->GetDataInstance()->SetFloat(PFLUID_VELOCITY_SCALE, 0.0);
    ASSERT_TRUE(master->Execute(doc, nullptr));
    // Only the second node's half goes, leaving (1, 2, 3) + (30, -20, -50) = (31, -18, -47).
    EXPECT_NEAR((ps->Velocity(0) - (own + flow)).GetLength(), 0.0, 1e-3);
    // Leaving the domain: the particle keeps its velocity and the node
    // forgets its part; coming back it gets the whole flow again.
    ps->Particles()[0].pos = Vector(0, 500, 0);
    // Here the first node must not subtract its share: a particle that leaves the fluid carries on
    // at the speed it had.
    ASSERT_TRUE(master->Execute(doc, nullptr));
    EXPECT_NEAR((ps->Velocity(0) - (own + flow)).GetLength(), 0.0, 1e-3);
    ps->Particles()[0].pos = Vector(0, 0, 0);
    ASSERT_TRUE(master->Execute(doc, nullptr));
    // The share was forgotten outside, so the first node adds the full flow to the velocity that
    // was kept: (31, -18, -47) + (30, -20, -50) = (61, -38, -97). The second node is still at
    // scale 0.
    EXPECT_NEAR((ps->Velocity(0) - (own + flow * 2.0)).GetLength(), 0.0, 1e-3);
}

// Two faults side by side in one graph: a container whose frame has no velocity channels, and a
// link to a plain null object that is no container.
TEST_F(FluidNodes, MissingVelocityIsLoggedOncePerPassAndAWrongObjectEveryPass) {
    BaseDocument* doc = load(with_particles(
        scene(container_json("B") + R"(, {"name": "N", "type": "null"}, )" +
                  graph_object(R"({"name": "Pass", "type": "particle_pass"},
                                  {"name": "P", "type": 1024547, "params": {"1003": {"link": "/B"}}},
                                  {"name": "Wrong", "type": 1024547, "params": {"1003": {"link": "/N"}}})",
                               R"({"from": ["Pass", 1], "to": ["P", 1004]}, {"from": ["Pass", 1], "to": ["Wrong", 1004]})"),
              25)));
    ASSERT_NE(doc, nullptr);
    write_uniform("B", Vec3f{1, 1, 1}, false);
    // Capturing starts after the load, so only messages from the two passes are counted.
    LogCapture log;
    GvNodeMaster* master = graph(doc);
    // Both passes succeed as graph runs, since the particle node's faults go to the log.
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(master->Execute(doc, nullptr));
    auto count = [&](const std::string& text) {
        // Kept in a local so that begin and end belong to the same vector. The comparison below is
        // with the whole message, not a part of it.
        const std::vector<std::string> errors = log.errors();
        return std::count(errors.begin(), errors.end(), text);
    };
    // One message for each of the two passes, not one per particle.
    EXPECT_EQ(count("Failed to trace particle: no velocity fields in cache"), 2);
    // The wrong object fails the set-up, tried again for each particle.
    EXPECT_GE(count("GetNodeData() == null"), 2);
    TP_MasterSystem* ps = static_cast<TP_MasterSystem*>(doc->FindSceneHook(ID_TP_MASTERSYSTEM));
    // Neither node may touch the velocity when it has no flow to give.
    EXPECT_EQ(ps->Velocity(0), Vector(1, 2, 3));
}

// The noise is part of what the node adds, so it has to be remembered and taken back like the
// flow. That works out only if the same particle in the same frame gets the same noise again.
TEST_F(FluidNodes, TheNoisePortAddsTheContainersTurbulenceTheSameOnEveryPass) {
    BaseDocument* doc = load(with_particles(
        scene(container_json("A", R"(, "1146": 100.0, "1356": 4.0, "1357": 16.0)") + ", " +
                  graph_object(R"({"name": "Pass", "type": "particle_pass"},
                                  {"name": "P", "type": 1024547, "params": {"1003": {"link": "/A"}, "1008": true}})",
                               R"({"from": ["Pass", 1], "to": ["P", 1004]})"),
              25)));
    ASSERT_NE(doc, nullptr);
    const Vec3f u{0.3f, -0.2f, 0.5f};
    write_uniform("A", u);
    TP_MasterSystem* ps = static_cast<TP_MasterSystem*>(doc->FindSceneHook(ID_TP_MASTERSYSTEM));
    GvNodeMaster* master = graph(doc);
    ASSERT_TRUE(master->Execute(doc, nullptr));
    const Vector first = ps->Velocity(0);
    // What the particle would have from its own velocity and the flow alone: (31, -18, -47).
    const Vector plain = Vector(1, 2, 3) + Vector(100 * u[0], 100 * u[1], -100 * u[2]);
    // Makes sure there is noise at all, as the repeat check below would also pass with none.
    EXPECT_GT((first - plain).GetLength(), 1e-3);
    ASSERT_TRUE(master->Execute(doc, nullptr));
    EXPECT_NEAR((ps->Velocity(0) - first).GetLength(), 0.0, 1e-9);
    // Without turbulence the port adds nothing.
    object(doc, "/A")->GetDataInstance()->SetFloat(1146, 0.0);
    // The graph is not reloaded: the next pass reads the changed parameter, takes back the noise
    // added before and leaves the plain flow.
    ASSERT_TRUE(master->Execute(doc, nullptr));
    EXPECT_NEAR((ps->Velocity(0) - plain).GetLength(), 0.0, 1e-3);
}

// The turbulence belongs to the container, as the simulation's does: a
// particle at one place gets the same noise from a frame of the domain and
// from one of the same domain grown on its low sides (by 2, 1 and 3 cells),
// whose cells count from another first cell.
TEST_F(FluidNodes, TheNoisePortsTurbulenceStaysWithTheContainerAsTheDomainGrows) {
    const Vec3f u{0.3f, -0.2f, 0.5f};
    // The high ends agree, as -5 + 10, -7 + 12, -6 + 11 and -8 + 13 all give 5. The second domain
    // therefore only adds cells on the low sides, and any point of the first lies in both.
    const struct {
        const char* name;
        Int3 origin, size;
    } frames[] = {{"Domain", {-5, -5, -5}, {10, 10, 10}}, {"Grown", {-7, -6, -8}, {12, 11, 13}}};
    std::vector<Vector> noise;
    for (const auto& f : frames) {
        SCOPED_TRACE(f.name);
        // The container carries the frame's name, so each round has a scene and a cache directory
        // of its own.
        std::string text = scene(container_json(f.name, R"(, "1146": 100.0, "1356": 4.0, "1357": 16.0)") + ", " +
                                     graph_object(R"({"name": "Pass", "type": "particle_pass"},
                                                     {"name": "P", "type": 1024547, "params": {"1003": {"link": "/)" +
                                                      std::string(f.name) + R"("}, "1008": true}})",
                                                  R"({"from": ["Pass", 1], "to": ["P", 1004]})"),
                                 25);
        // One particle away from the cells' lattice of both frames.
        text.insert(text.rfind('}'), R"(, "particle_groups": [{"pos": [[6.0, -10.0, 3.0]], "vel": [[1.0, 2.0, 3.0]],
                                                           "alive": [true]}])");
        BaseDocument* doc = load(text);
        ASSERT_NE(doc, nullptr);
        const std::string dir = cache_dir(f.name);
        boost::filesystem::create_directories(dir);
        const char* names[3] = {"velocity.u", "velocity.v", "velocity.w"};
        std::map<std::string, MField> channels;
        for (int k = 0; k < 3; ++k) channels[names[k]] = field_of(f.size, [&](int, int, int) { return u[k]; });
        // At (6, -10, 3) the particle has cell coordinates (6.5, 2.5, 4.25) in the first frame and
        // (8.5, 3.5, 7.25) in the grown one. Noise taken from these local coordinates would differ
        // between the two.
        write_frame(dir, 0, channels, f.origin, 0.04);
        ASSERT_TRUE(graph(doc)->Execute(doc, nullptr));
        TP_MasterSystem* ps = static_cast<TP_MasterSystem*>(doc->FindSceneHook(ID_TP_MASTERSYSTEM));
        // Taking off the particle's own velocity and the uniform flow leaves the noise alone.
        noise.push_back(ps->Velocity(0) - Vector(1, 2, 3) - Vector(100 * u[0], 100 * u[1], -100 * u[2]));
    }
    // Two zero vectors would also agree, so the noise must first be shown to exist.
    EXPECT_GT(noise[0].GetLength(), 1e-3);
    EXPECT_NEAR((noise[1] - noise[0]).GetLength(), 0.0, 1e-3)
        << noise[0].x << " " << noise[0].y << " " << noise[0].z << " against " << noise[1].x << " " << noise[1].y
        << " " << noise[1].z;
}

// Unlike the velocity, whose z is flipped for the host, the spin axis keeps the direction the curl
// has in the grid.
TEST_F(FluidNodes, TheSpinPortSetsTheSpinFromTheVorticityAlongTheGridsAxes) {
    BaseDocument* doc = load(with_particles(
        scene(container_json("S") + ", " +
                  graph_object(R"({"name": "Pass", "type": "particle_pass"},
                                  {"name": "P", "type": 1024547, "params": {"1003": {"link": "/S"}, "1006": true,
                                                                            "1007": 2.0}})",
                               R"({"from": ["Pass", 1], "to": ["P", 1004]})"),
              25)));
    ASSERT_NE(doc, nullptr);
    // u grows by 0.1 m/s per cell (4 cm) along y: the curl is (0, 0, -2.5) per second.
    const std::string dir = cache_dir("S");
    boost::filesystem::create_directories(dir);
    const Int3 n{10, 10, 10};
    // The field is linear in j, so the velocity gradient is the same throughout: 0.1 / 0.04 = 2.5
    // per second. The curl's z is dv/dx - du/dy = 0 - 2.5.
    write_frame(dir, 0,
                {{"velocity.u", field_of(n, [](int, int j, int) { return 0.1f * float(j); })},
                 {"velocity.v", field_of(n, [](int, int, int) { return 0.0f; })},
                 {"velocity.w", field_of(n, [](int, int, int) { return 0.0f; })}},
                Int3{-5, -5, -5}, 0.04);
    ASSERT_TRUE(graph(doc)->Execute(doc, nullptr));
    TP_MasterSystem* ps = static_cast<TP_MasterSystem*>(doc->FindSceneHook(ID_TP_MASTERSYSTEM));
    // The axis is the curl brought to unit length, so its size shows only in the amount.
    EXPECT_NEAR((ps->SpinAxis(0) - Vector(0, 0, -1)).GetLength(), 0.0, 1e-5);
    // The curl's length times the node's parameter 1007: 2.5 * 2 = 5.
    EXPECT_NEAR(ps->SpinAmount(0), 5.0, 1e-4);
}

}  // namespace
}  // namespace nbx::test
