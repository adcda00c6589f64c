// Documents: the tree and its walks, copies, evaluation.

#include <cmath>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

using nbx::host::TestHost;

// Plug-in types of these tests: they record what the host calls.
struct Calls {
    int copy_to = 0;
    int free = 0;
    std::vector<std::string> executed;   // names, in the order Execute ran
    std::vector<std::string> messages;   // "name:type:kind"
};
// One record for all three plug-in types, so a count adds up objects, tags and effects. SetUp
// empties it before each test. It has no lock: the threaded test at the end loads only null
// objects and an emitter, so no second thread writes here.
Calls g_calls;

// The scenes below spell these ids as plain numbers in their JSON text, so a changed id has to be
// changed there too.
constexpr Int32 kObjectId = 1900100;
constexpr Int32 kTagId = 1900101;
constexpr Int32 kEffectId = 1900102;

// The cast is unchecked: the node must be a BaseList2D, as the objects and tags that reach it are.
std::string name_of(GeListNode* n) { return static_cast<BaseList2D*>(n)->GetName().Utf8(); }

// The data pointer is read as DocumentInfoData only after the type check, since other messages
// carry other data or none. A load adds entries such as "A:1001".
void record_message(GeListNode* node, Int32 type, void* data) {
    if (type == MSG_DOCUMENTINFO)
        g_calls.messages.push_back(name_of(node) + ":" + std::to_string(static_cast<DocumentInfoData*>(data)->type));
}

class RecordingObject : public ObjectData {
public:
    static NodeData* Alloc() { return new RecordingObject(); }
    // Lives in the plug-in instance and not in the node's container, so it reaches a clone only if
    // CopyTo carries it over.
    Int32 marker = 0;
    // Runs on the source's instance: Get() must be the source node, and dest must be the instance
    // that already belongs to the destination node. The cast relies on both nodes being of the
    // same plug-in type.
    Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, Int32, AliasTrans*) override {
        ++g_calls.copy_to;
        EXPECT_EQ(snode, Get());
        EXPECT_EQ(dnode->GetNodeData(), dest);
        static_cast<RecordingObject*>(dest)->marker = marker;
        return true;
    }
    void Free(GeListNode*) override { ++g_calls.free; }
    Bool Message(GeListNode* node, Int32 type, void* data) override {
        record_message(node, type, data);
        return true;
    }
    // The priority is the object's own parameter 1, or 4000 where the scene gives none, so a scene
    // sets its execution order through its params.
    Bool AddToExecution(BaseObject* op, PriorityList* list) override {
        return list->Add(op, op->GetDataInstance()->GetInt32(1, 4000), 0);
    }
    // Leaves two traces: the name shows the order of the calls, and the raised dirty count shows
    // how many reached this object.
    Int32 Execute(BaseObject* op, BaseDocument*, BaseThread*, Int32, Int32) override {
        g_calls.executed.push_back(op->GetName().Utf8());
        op->SetDirty(DIRTYFLAGS_DATA);
        return EXECUTIONRESULT_OK;
    }
};

class RecordingTag : public TagData {
public:
    static NodeData* Alloc() { return new RecordingTag(); }
    Bool CopyTo(NodeData*, GeListNode*, GeListNode*, Int32, AliasTrans*) override {
        ++g_calls.copy_to;
        return true;
    }
    void Free(GeListNode*) override { ++g_calls.free; }
    Bool Message(GeListNode* node, Int32 type, void* data) override {
        record_message(node, type, data);
        return true;
    }
};

// Has no Message override, so effects count towards copies and frees but add nothing to the
// recorded messages.
class RecordingEffect : public NodeData {
public:
    static NodeData* Alloc() { return new RecordingEffect(); }
    Bool CopyTo(NodeData*, GeListNode*, GeListNode*, Int32, AliasTrans*) override {
        ++g_calls.copy_to;
        return true;
    }
    void Free(GeListNode*) override { ++g_calls.free; }
};

class DocumentTest : public TestHost {
protected:
    void SetUp() override {
        TestHost::SetUp();
        static std::once_flag once;
        // The registry outlives a single test and refuses an id it already holds, so a second
        // registration would fail the ASSERTs. An ASSERT in the lambda leaves only the lambda, not
        // SetUp.
        std::call_once(once, [] {
            nbx::host::NodeType o;
            o.id = kObjectId;
            o.kind = nbx::host::NodeKind::Object;
            o.name = "Recording";
            o.alloc = RecordingObject::Alloc;
            // Asks the host to call AddToExecution; without it the objects would not be entered in
            // the priority list.
            o.info = OBJECT_CALL_ADDEXECUTION;
            ASSERT_TRUE(nbx::host::NodeRegistry::add(o));
            // The copy brings the name and info flags along; id, kind and alloc are all that has
            // to differ.
            nbx::host::NodeType t = o;
            t.id = kTagId;
            t.kind = nbx::host::NodeKind::Tag;
            t.alloc = RecordingTag::Alloc;
            ASSERT_TRUE(nbx::host::NodeRegistry::add(t));
            nbx::host::NodeType e = o;
            e.id = kEffectId;
            e.kind = nbx::host::NodeKind::VideoPost;
            e.alloc = RecordingEffect::Alloc;
            ASSERT_TRUE(nbx::host::NodeRegistry::add(e));
            EXPECT_FALSE(nbx::host::NodeRegistry::add(o));        // taken
            // Changed only after the tag and effect types were copied from it. Everything but the
            // id is as in the accepted registration, so the refusal is down to the id.
            o.id = Opolygon;
            EXPECT_FALSE(nbx::host::NodeRegistry::add(o));        // built in
        });
        g_calls = Calls();
    }
};

// A(A1(A11, A12), A2), B(B1), three levels deep.
const char* kTree = R"({"format": "nbxscene", "version": 1, "objects": [
  {"name": "A", "type": "null", "children": [
     {"name": "A1", "type": "null", "children": [{"name": "A11", "type": "null"}, {"name": "A12", "type": "null"}]},
     {"name": "A2", "type": "null"}]},
  {"name": "B", "type": "null", "children": [{"name": "B1", "type": "null"}]}]})";

TEST_F(DocumentTest, WalkOrderOfAThreeLevelTree) {
    BaseDocument* doc = load(kTree);
    ASSERT_NE(doc, nullptr);

    // The scene walk of the plug-in: one explicit stack; push the first
    // object and its following siblings, pop the last pushed, visit it,
    // push its first child and that child's following siblings.
    std::vector<std::string> walk;
    // Traced: the stack starts as A, B. B is popped and B1 pushed, B1 is popped, then A, which
    // pushes A1 and A2. A2 goes first, then A1, which pushes A11 and A12. Siblings therefore come
    // out last to first, yet each parent comes before its children.
    std::vector<BaseObject*> stack;
    for (BaseObject* op = doc->GetFirstObject(); op; op = op->GetNext()) stack.push_back(op);
    while (!stack.empty()) {
        BaseObject* op = stack.back();
        stack.pop_back();
        walk.push_back(op->GetName().Utf8());
        for (BaseObject* c = op->GetDown(); c; c = c->GetNext()) stack.push_back(c);
    }
    EXPECT_EQ(walk, (std::vector<std::string>{"B", "B1", "A", "A2", "A1", "A12", "A11"}));

    // Document order, children first to last, by recursion.
    std::vector<std::string> order;
    // A lambda cannot name itself, so it is passed in as its own first argument. The explicit void
    // is needed because the body calls itself before a return type could be deduced.
    auto rec = [&](auto&& self, BaseObject* op) -> void {
        for (; op; op = op->GetNext()) {
            order.push_back(op->GetName().Utf8());
            self(self, op->GetDown());
        }
    };
    rec(rec, doc->GetFirstObject());
    EXPECT_EQ(order, (std::vector<std::string>{"A", "A1", "A11", "A12", "A2", "B", "B1"}));

    BaseObject* a12 = object(doc, "/A/A1/A12");
    ASSERT_NE(a12, nullptr);
    EXPECT_EQ(a12->GetUp()->GetUp(), object(doc, "/A"));
    EXPECT_EQ(a12->GetPred(), object(doc, "/A/A1/A11"));
    EXPECT_EQ(a12->GetNext(), nullptr);
    EXPECT_EQ(object(doc, "/A")->GetDownLast(), object(doc, "/A/A2"));
    EXPECT_EQ(a12->GetDocument(), doc);
    EXPECT_EQ(object(doc, "/A")->GetUp(), nullptr);

    // A node never goes into its own subtree.
    object(doc, "/A")->InsertUnder(a12);
    // The refused insert must leave both ends as they were: A still at the top level and A12 still
    // without children.
    EXPECT_EQ(object(doc, "/A")->GetUp(), nullptr);
    EXPECT_EQ(a12->GetDown(), nullptr);

    // Moving a branch moves everything below it; removing hands it back.
    BaseObject* a1 = object(doc, "/A/A1");
    // Inserted while still under A, with no Remove first: the insert itself takes the branch out
    // of its old place and puts it after B1.
    a1->InsertUnderLast(object(doc, "/B"));
    EXPECT_EQ(object(doc, "/B")->GetDownLast(), a1);
    EXPECT_EQ(nbx::host::node_path(a12), "/B/A1/A12");
    a1->Remove();
    // Only A1 was removed, but A12 below it loses its document as well, because membership goes
    // with the whole branch.
    EXPECT_EQ(a12->GetDocument(), nullptr);
    EXPECT_EQ(object(doc, "/B/B1")->GetNext(), nullptr);
    // The document no longer holds the branch, so nothing else would free it.
    BaseObject::Free(a1);
}

TEST_F(DocumentTest, CloneCallsCopyToOncePerPlugInNodeAndRetargetsLinks) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1,
      "document": {"active_object": "/P/Q"},
      "render_data": [{"video_posts": [{"type": 1900102}]}],
      "objects": [
        {"name": "P", "type": 1900100, "params": {"5": {"link": "/N"}, "6": {"inex": [{"link": "/P/Q", "flags": 1}, {"link": "/N@1900101#0", "flags": 2}]}},
         "children": [{"name": "Q", "type": 1900100, "tags": [{"type": 1900101}]}]},
        {"name": "N", "type": "null", "tags": [{"type": 1900101, "name": "T", "params": {"7": {"link": "/P"}}}]}]})");
    ASSERT_NE(doc, nullptr);
    // Set after loading and before cloning, so the 42 found in the clone can only have come
    // through CopyTo.
    object(doc, "/P")->GetNodeData<RecordingObject>()->marker = 42;

    BaseDocument* clone = doc->GetClone(0, nullptr);
    ASSERT_NE(clone, nullptr);
    // P, Q, the tag on Q, the tag on N and the render effect.
    EXPECT_EQ(g_calls.copy_to, 5);
    EXPECT_EQ(object(clone, "/P")->GetNodeData<RecordingObject>()->marker, 42);

    // Points into the clone's container, so it stays usable after the original is killed and until
    // the clone is freed.
    const BaseContainer* p = object(clone, "/P")->GetDataInstance();
    EXPECT_EQ(p->GetLink(5, clone), object(clone, "/N"));
    EXPECT_EQ(p->GetLink(5, doc), nullptr);   // no longer a node of the original
    auto* list = static_cast<InExcludeData*>(p->GetCustomDataType(6, CUSTOMDATATYPE_INEXCLUDE_LIST));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetObjectCount(), 2);
    EXPECT_EQ(list->ObjectFromIndex(clone, 0), object(clone, "/P/Q"));
    // The scene names this tag by type and index, "/N@1900101#0"; here it is looked up by its name
    // T. Both must lead to the same tag of the clone.
    EXPECT_EQ(list->ObjectFromIndex(clone, 1), tag(clone, "/N@T"));
    EXPECT_EQ(list->GetFlags(1), 2);
    EXPECT_EQ(tag(clone, "/N@T")->GetDataInstance()->GetLink(7, clone), object(clone, "/P"));
    EXPECT_EQ(clone->GetActiveObject(), object(clone, "/P/Q"));

    // The original still links its own nodes, and the copy outlives it.
    EXPECT_EQ(object(doc, "/P")->GetDataInstance()->GetLink(5, doc), object(doc, "/N"));
    BaseDocument* original = doc;
    // Everything the original owns dies here, so the checks that follow read only the clone.
    KillDocument(original);
    // One Free for each of the five CopyTo calls counted above. The clone's own five nodes bring
    // the total to 10 once it is freed too.
    EXPECT_EQ(g_calls.free, 5);
    EXPECT_NE(p->GetLink(5, clone), nullptr);
    EXPECT_EQ(nbx::host::node_path(p->GetLink(5, clone)), "/N");
    BaseDocument::Free(clone);
    EXPECT_EQ(g_calls.free, 10);
}

TEST_F(DocumentTest, LinksToFreedNodesReadNull) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "objects": [
        {"name": "A", "type": "null", "params": {"1": {"link": "/B"}}}, {"name": "B", "type": "null"}]})");
    ASSERT_NE(doc, nullptr);
    BaseObject* b = object(doc, "/B");
    EXPECT_EQ(object(doc, "/A")->GetDataInstance()->GetLink(1, doc), b);
    b->Remove();
    EXPECT_EQ(object(doc, "/A")->GetDataInstance()->GetLink(1, doc), nullptr);   // not in the document
    // With no document given the lookup skips the membership test, so the removed but still living
    // node is found.
    EXPECT_EQ(object(doc, "/A")->GetDataInstance()->GetLink(1, nullptr), b);
    BaseObject::Free(b);
    // Now the node itself is gone. The link must notice this by itself, since no document is given
    // to check against.
    EXPECT_EQ(object(doc, "/A")->GetDataInstance()->GetLink(1, nullptr), nullptr);
}

// An undo group (nested groups join it) puts back the parameters its nodes
// had when their first step was added; the host's undo command and Ctrl+Z
// undo the active document's last group.
TEST_F(DocumentTest, UndoPutsBackTheLastGroupsParameters) {
    BaseDocument* doc = load(kTree);
    ASSERT_NE(doc, nullptr);
    BaseObject* a = object(doc, "/A");
    BaseObject* b = object(doc, "/B");
    EXPECT_FALSE(doc->DoUndo());   // nothing to undo
    a->GetDataInstance()->SetInt32(1, 1);

    doc->StartUndo();
    // The step has to be added before the value changes, as it records the parameters of that
    // moment: a holds 1 here, and 1 is what undoing this group brings back.
    doc->AddUndo(42, a);
    a->GetDataInstance()->SetInt32(1, 2);
    doc->StartUndo();
    doc->AddUndo(42, b);
    // By now a holds 2, but the open group already has its state with 1, so this step must not
    // replace it.
    doc->AddUndo(42, a);   // a later step of the same node
    b->GetDataInstance()->SetInt32(1, 5);
    a->GetDataInstance()->SetInt32(1, 3);
    doc->EndUndo();
    // The refused undo must also leave the values and the open group alone, as the later checks
    // count on a being 3 when the group closes.
    EXPECT_FALSE(doc->DoUndo());   // the outer group is still open
    doc->EndUndo();

    doc->StartUndo();
    doc->AddUndo(42, a);
    a->GetDataInstance()->SetInt32(1, 4);
    doc->EndUndo();

    // Takes back the second group only: a went from 3 to 4 in it, so it returns to 3.
    EXPECT_TRUE(CallCommand(COMMAND_UNDO));
    EXPECT_EQ(a->GetDataInstance()->GetInt32(1), 3);
    EXPECT_TRUE(doc->DoUndo());
    EXPECT_EQ(a->GetDataInstance()->GetInt32(1), 1);
    // b had no parameter 1 when its step was added, so undo has to remove the entry and not set it
    // to 0.
    EXPECT_FALSE(b->GetDataInstance()->GetDataPointer(1));
    EXPECT_FALSE(doc->DoUndo());

    // Ctrl+Z is the host's first shortcut.
    ASSERT_GE(GetShortcutCount(), 1);
    const BaseContainer z = GetShortcut(0);
    EXPECT_EQ(z.GetInt32(SHORTCUT_QUALIFIER), QUALIFIER_CTRL);
    EXPECT_EQ(z.GetInt32(SHORTCUT_KEY), 'Z');
    EXPECT_EQ(z.GetInt32(SHORTCUT_PLUGINID), COMMAND_UNDO);
    // An index equal to the count is one past the last shortcut and gives a container without
    // entries.
    EXPECT_TRUE(GetShortcut(GetShortcutCount()).GetDataPointer(SHORTCUT_PLUGINID) == nullptr);
}

TEST_F(DocumentTest, ExecutePassesPutsKeyedValuesAtTheDocumentTime) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
      "objects": [
        {"name": "K", "type": "null", "psr": {"pos": [5, 5, 5]},
         "anim": {"keys": [{"frame": 0, "pos": [0, 0, 0], "rot": [0, 0, 0]},
                           {"frame": 48, "pos": [0, 0, 20], "rot": [90, 0, 0], "scale": [3, 1, 1]}]},
         "tracks": [{"param": 1, "interp": "step", "keys": [{"frame": 0, "value": 3}, {"frame": 24, "value": 7}]},
                    {"param": 2, "keys": [{"frame": 12, "value": 1.0}, {"frame": 36, "value": 0.0}]},
                    {"param": 3, "keys": [{"frame": 0, "value": [0, 0, 0]}, {"frame": 10, "value": [10, 20, 30]}]}],
         "children": [{"name": "C", "type": "null", "psr": {"pos": [1, 0, 0]}}]},
        {"name": "S", "type": "null", "anim": {"interp": "step", "keys": [{"frame": 0, "pos": [1, 0, 0]}, {"frame": 10, "pos": [2, 0, 0]}]}}]})");
    ASSERT_NE(doc, nullptr);
    BaseObject* k = object(doc, "/K");
    // Fetched once and read after every set_frame, so evaluation has to write into this same
    // container.
    const BaseContainer* bc = k->GetDataInstance();

    set_frame(doc, 12);
    Matrix m = k->GetMg();
    // Frame 12 is a quarter of the way from key 0 to key 48: 20 * 0.25 = 5, 90 * 0.25 = 22.5
    // degrees. The first key has no scale and counts as 1, so scale x is 1 + 2 * 0.25 = 1.5.
    EXPECT_DOUBLE_EQ(m.off.z, 5.0);
    // Heading 22.5 degrees, scale x 1.5: the x axis turns about y.
    EXPECT_NEAR(m.v1.x, 1.5 * std::cos(M_PI / 8), 1e-12);
    EXPECT_NEAR(m.v1.z, -1.5 * std::sin(M_PI / 8), 1e-12);
    EXPECT_EQ(bc->GetInt32(1), 3);            // stepped: the earlier key
    // Integer keys must leave an integer in the container, not a float of the same value.
    EXPECT_EQ(bc->GetType(1), DA_LONG);
    EXPECT_DOUBLE_EQ(bc->GetFloat(2), 1.0);   // before the first key: the first value
    EXPECT_EQ(bc->GetVector(3), Vector(10, 20, 30));   // after the last: the last
    // A child follows its parent.
    EXPECT_NEAR((object(doc, "/K/C")->GetMg().off - (m.off + m.v1)).GetLength(), 0.0, 1e-12);

    set_frame(doc, 24);
    // Halfway between the keys, half of 20; the static position of 5 in the scene could not give
    // this.
    EXPECT_DOUBLE_EQ(k->GetMg().off.z, 10.0);
    EXPECT_EQ(bc->GetInt32(1), 7);             // exactly at a key: that key
    // Frame 24 lies midway between the keys at 12 and 36, so 1.0 falling to 0.0 reads 0.5.
    EXPECT_DOUBLE_EQ(bc->GetFloat(2), 0.5);
    set_frame(doc, 5);
    // Time has gone back from 24 to 5, so values must follow from the time alone and not from the
    // frame evaluated before.
    EXPECT_EQ(bc->GetVector(3), Vector(5, 10, 15));
    EXPECT_EQ(object(doc, "/S")->GetMg().off, Vector(1, 0, 0));
    set_frame(doc, 9);
    // The last frame before the second key: a stepped position holds its old value right up to the
    // key.
    EXPECT_EQ(object(doc, "/S")->GetMg().off, Vector(1, 0, 0));
    set_frame(doc, 10);
    EXPECT_EQ(object(doc, "/S")->GetMg().off, Vector(2, 0, 0));
}

TEST_F(DocumentTest, ExecutePassesRunsRequestedExecuteInPriorityOrder) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "objects": [
        {"name": "late", "type": 1900100, "params": {"1": 5000}},
        {"name": "early", "type": 1900100, "params": {"1": 100},
         "children": [{"name": "default", "type": 1900100}]}]})");
    ASSERT_NE(doc, nullptr);
    doc->ExecutePasses(nullptr, true, false, true, 0);
    // The third argument switches the priority list on; with false, no Execute may run.
    EXPECT_TRUE(g_calls.executed.empty());
    doc->ExecutePasses(nullptr, true, true, true, 0);
    // The priorities are 5000 for late, 100 for early and the fallback 4000 for default. Document
    // order would have put late first.
    EXPECT_EQ(g_calls.executed, (std::vector<std::string>{"early", "default", "late"}));
    // One Execute ran on the object, so its dirty count is 1; the pass without execution added
    // nothing.
    EXPECT_EQ(object(doc, "/late")->GetDirty(DIRTYFLAGS_DATA), 1u);
}

TEST_F(DocumentTest, EmittersPlayBackTheirParticleSets) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "document": {"fps": 10}, "objects": [
        {"name": "E", "type": 5109, "particles": [
           {"frame": 10, "pos": [[0, 0, 0], [1, 1, 1]], "vel": [[10, 0, 0], [0, 0, 0]], "age": [0.5, 0], "flags": [3, 1]},
           {"frame": 20, "pos": [[7, 7, 7]]}]}]})");
    ASSERT_NE(doc, nullptr);
    auto* e = static_cast<ParticleObject*>(object(doc, "/E"));
    // The scene lists no tag on the emitter, so the host has to supply this one; particles are
    // read through it.
    const BaseTag* pt = e->GetTag(Tparticle);
    ASSERT_NE(pt, nullptr);
    set_frame(doc, 5);
    // Before the first set, at frame 10, there are no particles at all.
    EXPECT_EQ(e->GetParticleCount(), 0);
    set_frame(doc, 15);
    ASSERT_EQ(e->GetParticleCount(), 2);
    const Particle* p0 = e->GetParticleR(pt, 0);
    // Frame 15 is 5 frames after the set at frame 10, half a second at 10 frames per second. The
    // age grows by the same half second, from 0.5 to 1.0.
    EXPECT_DOUBLE_EQ(p0->off.x, 5.0);   // 10 units per second for half a second
    EXPECT_DOUBLE_EQ(p0->v2.x, 10.0);
    EXPECT_DOUBLE_EQ(p0->t, 1.0);
    EXPECT_EQ(p0->bits & 3, 3);
    EXPECT_EQ(e->GetParticleR(pt, 1)->bits, 1);
    EXPECT_EQ(e->GetParticleR(pt, 2), nullptr);
    EXPECT_EQ(e->GetParticleR(nullptr, 0), nullptr);
    set_frame(doc, 25);
    // The set at frame 20 replaces the earlier one, so the count drops from 2 to 1. It gives no
    // velocity and no flags: the particle stays put and its bits read 3.
    ASSERT_EQ(e->GetParticleCount(), 1);
    EXPECT_EQ(e->GetParticleR(pt, 0)->off, Vector(7, 7, 7));
    EXPECT_EQ(e->GetParticleR(pt, 0)->bits, 3);
}

TEST_F(DocumentTest, CachesHangUnderTheirGeneratorAndFollowItsMatrix) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "objects": [
        {"name": "G", "type": "null", "psr": {"pos": [0, 10, 0]},
         "cache": {"name": "root", "type": "null", "psr": {"pos": [1, 0, 0]},
                   "children": [{"name": "mesh", "type": 5100, "bits": 512, "psr": {"pos": [0, 0, 1]}}]},
         "deform_cache": {"name": "deformed", "type": 5100}}]})");
    ASSERT_NE(doc, nullptr);
    BaseObject* g = object(doc, "/G");
    BaseObject* mesh = g->GetCache()->GetDown();
    // The mesh is a child of the cache root, yet its cache parent is the generator, not the root.
    EXPECT_EQ(mesh->GetCacheParent(), g);
    EXPECT_EQ(g->GetCache()->GetCacheParent(), g);
    EXPECT_EQ(g->GetDeformCache()->GetCacheParent(), g);
    EXPECT_EQ(g->GetCacheParent(), nullptr);
    // The offsets add up along the chain: G (0, 10, 0), root (1, 0, 0) and mesh (0, 0, 1).
    EXPECT_EQ(mesh->GetMg().off, Vector(1, 10, 1));
    EXPECT_TRUE(mesh->GetBit(BIT_CONTROLOBJECT));
    EXPECT_EQ(mesh->GetDocument(), doc);
    EXPECT_EQ(mesh->GetUniqueIP(), 0);   // inside a cache
    EXPECT_EQ(g->GetUniqueIP(), 1);
    mesh->SetMg(Matrix(Vector(5, 5, 5), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    // Setting the global matrix stores a local one relative to the root, whose global offset is
    // (1, 10, 0): 5 - 1, 5 - 10, 5 - 0.
    EXPECT_EQ(mesh->GetMl().off, Vector(4, -5, 5));
}

TEST_F(DocumentTest, LoadAndSaveTellEveryNode) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "objects": [
        {"name": "A", "type": 1900100, "tags": [{"type": 1900101, "name": "t"}],
         "children": [{"name": "B", "type": 1900100}]}]})");
    ASSERT_NE(doc, nullptr);
    // Each object comes first, then its tags, then its children.
    EXPECT_EQ(g_calls.messages, (std::vector<std::string>{"A:1001", "t:1001", "B:1001"}));
    g_calls.messages.clear();
    save(doc);
    // Saving makes two full rounds: every node has had 1004 before the first one gets 1005.
    EXPECT_EQ(g_calls.messages,
              (std::vector<std::string>{"A:1004", "t:1004", "B:1004", "A:1005", "t:1005", "B:1005"}));
}

// A simulation evaluates its copy of the document on its own thread while
// the main thread works on the original: nothing is shared between them.
TEST_F(DocumentTest, CopiesEvaluateOnOtherThreads) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "document": {"fps": 25}, "objects": [
        {"name": "K", "type": "null", "params": {"2": {"link": "/E"}},
         "anim": {"keys": [{"frame": 0, "pos": [0, 0, 0]}, {"frame": 48, "pos": [0, 0, 48]}]},
         "tracks": [{"param": 1, "keys": [{"frame": 0, "value": 0.0}, {"frame": 48, "value": 48.0}]}]},
        {"name": "E", "type": 5109, "particles": [{"frame": 0, "pos": [[0, 0, 0]], "vel": [[25, 0, 0]]}]}]})");
    ASSERT_NE(doc, nullptr);
    // Cloned before the thread starts, while nothing else touches the original.
    BaseDocument* copy = doc->GetClone(0, nullptr);
    ASSERT_NE(copy, nullptr);
    // Captures only the pointer to the copy, so the thread has no way to reach the original or the
    // fixture.
    std::thread sim([copy] {
        for (int f = 0; f <= 48; ++f) {
            copy->SetTime(BaseTime(f, 25));
            copy->ExecutePasses(nullptr, true, true, true, 0);
            BaseObject* k = copy->GetFirstObject();
            // The keys run from 0 to 48 over 48 frames, so both position and parameter must equal
            // the frame number.
            EXPECT_DOUBLE_EQ(k->GetMg().off.z, f);
            EXPECT_DOUBLE_EQ(k->GetDataInstance()->GetFloat(1), f);
        }
    });
    // Counts down while the thread counts up, so the two documents are mostly at different times
    // and a shared value would show as a wrong number.
    for (int f = 48; f >= 0; --f) set_frame(doc, f);
    // Must come before the copy is read and freed below, as the thread uses it until it ends.
    sim.join();
    EXPECT_EQ(object(doc, "/K")->GetMg().off.z, 0.0);
    // In the copy, K's link leads to the copy's own emitter, the object right after K.
    EXPECT_EQ(copy->GetFirstObject()->GetDataInstance()->GetLink(2, copy), copy->GetFirstObject()->GetNext());
    BaseDocument::Free(copy);
}

}  // namespace
