// Node graphs and the particle libraries' stand-ins: scene files, passes,
// the libraries' answers and their absence.
#include <gtest/gtest.h>

#include "c4d.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "test_host.h"

namespace {

// Loads JSON scenes through the fixture and checks the graphs, particles and error texts that come
// of them. kScene serves the tests on round trips, geometry messages and missing libraries; the
// copy and error tests bring their own scenes. A graph yields results only once a pass has run, so
// set_frame or ExecutePasses comes before a node's output is read. Particles of the two groups
// share one numbering: the first group holds 0 and 1, the second holds 2.
const char* kScene = R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
  "objects": [
    {"name": "G", "type": "null", "tags": [{"type": 1001149, "xpresso": {
       "nodes": [{"name": "C", "type": "constant", "value": [1.0, 2.0, 3.0]}, {"name": "R", "type": "result"}],
       "wires": [{"from": ["C", 1], "to": ["R", 1]}]}}]},
    {"name": "XP", "type": 1027133, "particles": {"pos": [[1.0, 0.0, 0.0], [2.0, 0.0, 0.0]], "age": [0.5, 0.25]}},
    {"name": "RF", "type": 310005002, "particles": {"pos": [[0.5, 0.0, 0.0]], "mass": [2.0]}},
    {"name": "Geo", "type": 1001414}],
  "particle_groups": [{"pos": [[0.0, 1.0, 0.0], [0.0, 2.0, 0.0]], "vel": [[1.0, 0.0, 0.0], [2.0, 0.0, 0.0]],
                       "alive": [true, false]},
                      {"pos": [[0.0, 3.0, 0.0]], "age": [0.04]}]})";

class NodeGraph : public nbx::host::TestHost {};

// Neither the tag lookup nor the cast is checked, so the object passed in must exist and carry an
// XPresso tag.
GvNodeMaster* master_of(BaseObject* op) { return static_cast<XPressoTag*>(op->GetTag(Texpresso))->GetNodeMaster(); }

TEST_F(NodeGraph, ScenesCarryGraphsAndParticlesAndKeepThemWhenSaved) {
    BaseDocument* doc = load(kScene);
    ASSERT_NE(doc, nullptr);
    // Round 0 checks the literal scene and round 1 what save() wrote from it, so a value lost in
    // writing fails with "1" in the message.
    for (int round = 0; round < 2; ++round) {
        set_frame(doc, 0);   // evaluates the graph
        GvNodeMaster* m = master_of(object(doc, "/G"));
        ASSERT_EQ(m->Nodes().size(), 2u) << round;
        // The constant leaves C by port 1 and enters R by port 1; R keeps what it received under
        // id 1 of its own container.
        EXPECT_EQ(m->FindNode(String("R"))->GetDataInstance()->GetVector(1), Vector(1, 2, 3)) << round;

        auto* ps = static_cast<TP_MasterSystem*>(doc->FindSceneHook(ID_TP_MASTERSYSTEM));
        ASSERT_NE(ps, nullptr);
        // The count takes in the particle marked as not alive: two in the first group plus one in
        // the second make 3.
        ASSERT_EQ(ps->NumParticles(), 3);
        EXPECT_EQ(ps->Velocity(1), Vector(2, 0, 0));
        EXPECT_FALSE(ps->Alive(1));
        EXPECT_DOUBLE_EQ(ps->Age(2).Get(), 0.04);
        EXPECT_EQ(ps->GroupCount(), 2);

        EXPECT_EQ(xp::Count(object(doc, "/XP")), 2);
        XPParticle* p = xp::First(object(doc, "/XP"));
        EXPECT_EQ(xp::Position(xp::Next(p)), Vector(2, 0, 0));
        EXPECT_EQ(xp::Age(p), 0.5);
        EXPECT_EQ(xp::Next(xp::Next(p)), nullptr);
        // Both pointers start as null, so the checks below are defined even for an array the call
        // does not provide. The scene gives RF positions and masses but no velocities, and the
        // call still succeeds.
        const RFVector* pos = nullptr;
        const RFVector* vel = nullptr;
        EXPECT_TRUE(rf::SharedPositionsAndVelocities(object(doc, "/RF"), &pos, &vel));
        ASSERT_NE(pos, nullptr);
        EXPECT_EQ(pos[0].x, 0.5f);
        EXPECT_EQ(vel, nullptr);
        EXPECT_EQ(rf::SharedMasses(object(doc, "/RF"))[0], 2.0f);
        // A quantity the scene leaves out comes back as null, not as an array of zeros, so callers
        // have to test the pointer before indexing.
        EXPECT_EQ(rf::SharedAges(object(doc, "/RF")), nullptr);
        // The text of the scene, read back, gives the same.
        const std::string text = save(doc);
        doc = load(text);
        ASSERT_NE(doc, nullptr);
    }
}

TEST_F(NodeGraph, AParticleGeometryObjectHandsOutTheGroupsAndAWalkVisitsEveryParticle) {
    BaseDocument* doc = load(kScene);
    TP_PGroup** groups = nullptr;
    TPGeometryMessage msg;
    // The message carries the address of the local pointer; the object answers by pointing it at
    // an array of count groups.
    msg.groups = &groups;
    ASSERT_TRUE(object(doc, "/Geo")->Message(MSG_TP_GEOMETRY, &msg));
    ASSERT_EQ(msg.count, 2);
    std::vector<Int32> ids;
    // Each group is walked through its own handles until Next() gives null. The ids run on from
    // group to group, and particle 1 is visited although it is not alive.
    for (Int32 g = 0; g < msg.count; ++g)
        for (TP_PHandle* h = groups[g]->First(); h; h = h->Next()) ids.push_back(h->GetId());
    EXPECT_EQ(ids, (std::vector<Int32>{0, 1, 2}));
    EXPECT_EQ(groups[0]->NumParticles(), 2);
    // The receiver of the message releases the array of group pointers; the groups themselves are
    // not freed here.
    void* mem = groups;
    DeleteMem(mem);
}

// A copy of a document (a render's, a simulation's) carries its graphs:
// nodes, parameters, ports and wires, with links into the copy, so the
// copy's graph sets the copy's objects and the original's its own.
TEST_F(NodeGraph, DocumentCopiesCarryTheirGraphsLinkedIntoTheCopy) {
    // The lamp starts at intensity 0, so a later 0.75 can only have come through the graph. C
    // feeds two inputs from one output port: port 90102 of L, which drives the linked lamp, and
    // port 1 of R.
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
      "objects": [
        {"name": "Lamp", "type": "light", "light": {"kind": "point", "intensity": 0.0}},
        {"name": "G", "type": "null", "tags": [{"type": 1001149, "xpresso": {
           "nodes": [{"name": "C", "type": "constant", "value": 0.75},
                     {"name": "L", "type": "object", "params": {"1": {"link": "/Lamp"}}, "ports": [90102]},
                     {"name": "R", "type": "result"}],
           "wires": [{"from": ["C", 1], "to": ["L", 90102]}, {"from": ["C", 1], "to": ["R", 1]}]}}]}]})");
    ASSERT_NE(doc, nullptr);
    // Scene files keep the object node and its ports.
    doc = load(save(doc));
    ASSERT_NE(doc, nullptr);
    // The clone is taken before any pass has been run on doc, so both lamps still stand at 0. The
    // test owns the copy and frees it below.
    BaseDocument* copy = doc->GetClone(0, nullptr);
    ASSERT_NE(copy, nullptr);
    BaseObject* lamp = object(doc, "/Lamp");
    BaseObject* copied_lamp = object(copy, "/Lamp");
    GvNodeMaster* m = master_of(object(copy, "/G"));
    ASSERT_EQ(m->Nodes().size(), 3u);
    GvNode* light = m->FindNode(String("L"));
    ASSERT_NE(light, nullptr);
    // The link has to resolve to the copy's lamp. Were it still bound to the original, the copy's
    // graph would change the original document.
    EXPECT_EQ(light->GetDataInstance()->GetLink(1, copy), copied_lamp);
    ASSERT_EQ(light->GetInPortCount(), 1);
    ASSERT_NE(light->GetInPort(0)->Source(), nullptr);
    EXPECT_EQ(light->GetInPort(0)->Source()->GetNode(), m->FindNode(String("C")));
    EXPECT_EQ(m->FindNode(String("R"))->GetInPort(0)->Source()->GetNode(), m->FindNode(String("C")));

    // Only the copy is evaluated here, which is why the original lamp must still read 0
    // afterwards.
    copy->ExecutePasses(nullptr, true, true, true, 0);
    EXPECT_EQ(copied_lamp->GetDataInstance()->GetFloat(LIGHT_INTENSITY), 0.75);
    EXPECT_EQ(m->FindNode(String("R"))->GetDataInstance()->GetFloat(1), 0.75);
    EXPECT_EQ(lamp->GetDataInstance()->GetFloat(LIGHT_INTENSITY), 0.0);
    // The copy goes before the original is evaluated, so the original's graph must work without
    // it. The pointers m, light and copied_lamp are dead from here on.
    BaseDocument::Free(copy);
    set_frame(doc, 0);
    EXPECT_EQ(lamp->GetDataInstance()->GetFloat(LIGHT_INTENSITY), 0.75);
}

TEST_F(NodeGraph, WithoutTheLibrariesEveryQueryAnswersItsNeutralValue) {
    BaseDocument* doc = load(kScene);
    nbx::host::release_plugin_objects();   // the libraries go with them
    EXPECT_EQ(xp::Available().Content(), false);
    EXPECT_EQ(xp::Count(object(doc, "/XP")), 0);
    EXPECT_EQ(xp::First(object(doc, "/XP")), nullptr);
    EXPECT_EQ(rf::Count(object(doc, "/RF")), 0);
    // The scene hook is still found without the libraries, and even Group(0) gives something that
    // can be asked for its first particle.
    auto* ps = static_cast<TP_MasterSystem*>(doc->FindSceneHook(ID_TP_MASTERSYSTEM));
    EXPECT_EQ(ps->NumParticles(), 0);
    EXPECT_EQ(ps->Position(0), Vector());
    EXPECT_EQ(ps->Group(0)->First(), nullptr);
    // The same ps pointer answers 3 again without a reload, so the document's particles outlast
    // the libraries' absence.
    nbx::host::install_particle_libraries();
    EXPECT_EQ(ps->NumParticles(), 3);
}

TEST_F(NodeGraph, SceneErrorsNameTheirPlace) {
    struct Case {
        const char* graph;
        const char* error;
    };
    // Each graph is the inside of an "xpresso" object, and each error is a part of the expected
    // message. With the duplicate ports [5, 5] the path ends in ports/1, the second entry, because
    // the first is valid by itself.
    const Case cases[] = {
        {R"("nodes": [{"name": "C", "type": "bogus"}])", "/objects/0/tags/0/xpresso/nodes/0/type"},
        {R"("nodes": [{"name": "C", "type": 424242}])", "unknown operator type 424242"},
        {R"("nodes": [{"name": "C", "type": "constant"}], "wires": [{"from": ["C", 2], "to": ["C", 1]}])",
         "\"C\" has no output port 2"},
        {R"("nodes": [{"name": "R", "type": "result"}], "wires": [{"from": ["X", 1], "to": ["R", 1]}])", "no node \"X\""},
        {R"("nodes": [{"name": "R", "type": "result", "ports": [1]}])", "only object nodes have \"ports\""},
        {R"("nodes": [{"name": "O", "type": "object", "ports": [5, 5]}])", "/objects/0/tags/0/xpresso/nodes/0/ports/1"},
    };
    for (const Case& c : cases) {
        // The wrapper makes the graph belong to the first tag of the first object, hence the
        // /objects/0/tags/0 in the paths. The closing text ends xpresso, tag, tag list, object,
        // object list and scene, in that order.
        const std::string scene = std::string(R"({"format": "nbxscene", "version": 1, "objects": [{"name": "G",
            "type": "null", "tags": [{"type": 1001149, "xpresso": {)") + c.graph + "}}]}]}";
        const std::string why = load_error(scene);
        EXPECT_NE(why.find(c.error), std::string::npos) << why;
    }
    // A plain null object may not carry particles; the message has to name the offending key.
    EXPECT_NE(load_error(R"({"format": "nbxscene", "version": 1, "objects": [{"name": "N", "type": "null",
                 "particles": {"pos": [[0, 0, 0]]}}]})").find("particles"), std::string::npos);
}

}  // namespace
