// The layer's attribute manager without a plug-in: descriptions from a
// loaded resource, what a node's overrides change, the messages an edit and
// a press send, and preference pages.
#include <limits>
#include <vector>

#include "nbxsdk/ui/attribute_manager.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "test_host.h"

namespace {

using nbx::host::AttributeManager;

// The scenes below write these numbers out as literals ("type": 1999001 and 1999003), so a change
// here must be made in their JSON too. kProbePage has two uses: the id of the page's node type and
// the key its value is stored under in the world container.
constexpr Int32 kProbeObject = 1999001;
constexpr Int32 kProbePage = 1999002;
constexpr Int32 kValuesObject = 1999003;

// One message seen by ProbeObject::Message, kept with the first level of the parameter id it was
// about. Other message types are not recorded.
struct Sent {
    Int32 type;
    Int32 id;
};
std::vector<Sent> g_sent;
// Counts ProbePage::Init calls over the whole process. SetUp does not reset it, so a test has to
// compare against the count it started with.
int g_page_inits = 0;

// Leaves its description to the host; hides 3 while 1 is on, disables 2
// always.
class ProbeObject : public ObjectData {
public:
    static NodeData* Alloc() { return new ProbeObject; }
    Bool GetDDescription(GeListNode* node, Description* description, Int32& flags) override {
        // The resource has to be loaded before parameter 3 can be looked up: GetParameterI's
        // result is used without a null check, which holds because "Oprobe" declares 3.
        if (!description->LoadDescription(node->GetType())) return false;
        // Read from the node's container on each call, so the hidden state follows the current
        // value of 1 as soon as the host asks for the description again.
        const bool on = static_cast<BaseList2D*>(node)->GetDataInstance()->GetBool(1);
        description->GetParameterI(DescLevel(3))->SetBool(DESC_HIDE, on);
        flags |= DESCFLAGS_DESC_LOADED;
        return true;
    }
    Bool GetDEnabling(GeListNode*, const DescID& id, const GeData&, Int32, const BaseContainer*) override {
        return id[0].id != 2;
    }
    Bool Message(GeListNode*, Int32 type, void* data) override {
        // The type decides what data points to, so each cast stays under its own test. An update
        // check carries a pointer to the id, hence the extra dereference; a command holds the id
        // itself.
        if (type == MSG_DESCRIPTION_CHECKUPDATE)
            g_sent.push_back({type, (*static_cast<DescriptionCheckUpdate*>(data)->descid)[0].id});
        if (type == MSG_DESCRIPTION_COMMAND) g_sent.push_back({type, static_cast<DescriptionCommand*>(data)->id[0].id});
        return true;
    }
};

// Keeps its value 10 in the world container, as preference pages do.
class ProbePage : public PrefsDialogObject {
public:
    static NodeData* Alloc() { return new ProbePage; }
    Bool Init(GeListNode*) override {
        ++g_page_inits;
        return true;
    }
    Bool GetDParameter(GeListNode*, const DescID& id, GeData& t_data, Int32& flags) override {
        // Other ids return true without the flag below, which marks a value as supplied by this
        // method.
        if (id[0].id != 10) return true;
        // The 7 is what the page shows until something is stored under kProbePage.
        t_data = GeData(GetWorldContainerInstance()->GetInt32(kProbePage, 7));
        flags |= DESCFLAGS_GET_PARAM_GET;
        return true;
    }
    Bool SetDParameter(GeListNode*, const DescID& id, const GeData& t_data, Int32& flags) override {
        if (id[0].id != 10) return true;
        // Stored outside the page's own container. With the flag set, the host has no reason to
        // store a second copy there, and the last test checks that none appears.
        GetWorldContainerInstance()->SetInt32(kProbePage, t_data.GetInt32());
        flags |= DESCFLAGS_SET_PARAM_SET;
        return true;
    }
};

// Registers the resources and node types the tests share, then starts each test with an empty
// message record.
class AttributeManagerTest : public nbx::host::TestHost {
protected:
    void SetUp() override {
        // Registrations last for the process while SetUp runs before each test, so a
        // function-local static makes them only once. Its result is kept too: if one registration
        // fails, the assertion below fails in every test of this fixture.
        static const bool once = [] {
            nbx::host::DescriptionResource r;
            r.name = "Oprobe";
            // The fourth field is the id of the group a parameter sits in: 1 to 4 belong to group
            // 100, and the group itself has 0, for none. The rows come back in this order.
            r.params = {{100, "group", "Main", 0, ""}, {1, "bool", "ON", 100, ""}, {2, "float", "LOCKED", 100, ""},
                        {3, "vector", "SHOWN_WHEN_OFF", 100, ""}, {4, "button", "GO", 100, ""}};
            nbx::host::add_description_resource(r);
            nbx::host::add_description_resource({"Pprobe", {{10, "int32", "VALUE", 0, ""}}});
            nbx::host::NodeType t;
            t.id = kProbeObject;
            t.name = "Probe";
            t.alloc = ProbeObject::Alloc;
            t.description = "Oprobe";
            nbx::host::NodeType p;
            p.id = kProbePage;
            p.kind = nbx::host::NodeKind::Preferences;
            p.name = "Probe page";
            p.alloc = ProbePage::Alloc;
            p.description = "Pprobe";
            // One parameter of each kind a user types a number into.
            nbx::host::DescriptionResource values;
            values.name = "Ovalues";
            values.params = {{20, "float", "LIMITED", 0, ""}, {21, "float", "FREE", 0, ""},
                             {22, "vector", "VECTOR", 0, ""},  {23, "time", "TIME", 0, ""},
                             {24, "int32", "CHOICE", 0, ""},   {25, "int32", "COUNT", 0, ""}};
            // The indices are positions in the list above, not parameter ids: params[0] is 20
            // (LIMITED) and params[4] is 24 (CHOICE).
            values.params[0].min = 0.001;
            values.params[0].max = 4.0;
            values.params[4].cycle = {{240, "first"}, {241, "second"}};
            nbx::host::add_description_resource(values);
            nbx::host::NodeType v;
            v.id = kValuesObject;
            v.name = "Values";
            // The cast gives the lambda the return type NodeData*, as the Alloc functions of the
            // other two types have.
            v.alloc = [] { return static_cast<NodeData*>(new ObjectData); };
            v.description = "Ovalues";
            return nbx::host::NodeRegistry::add(t) && nbx::host::NodeRegistry::add(p) && nbx::host::NodeRegistry::add(v);
        }();
        ASSERT_TRUE(once);
        TestHost::SetUp();
        g_sent.clear();
    }
};

TEST_F(AttributeManagerTest, ShowsTheDescriptionAsTheNodeChangesIt) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1,
        "objects": [{"name": "P", "type": 1999001, "params": {"1": true, "2": 0.5}}]})");
    AttributeManager am;
    ASSERT_TRUE(am.select(object(doc, "/P")));
    const std::vector<AttributeManager::Row> rows = am.rows();
    // The group and the hidden parameter count as rows too: 100, 1, 2, 3 and 4.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].dtype, DTYPE_GROUP);
    EXPECT_EQ(rows[1].name, "ON");
    EXPECT_EQ(rows[1].group, 100);
    EXPECT_TRUE(rows[1].has_value && rows[1].value.GetBool());
    // Disabled by GetDEnabling, yet the row still carries the 0.5 from the scene.
    EXPECT_FALSE(rows[2].enabled);
    EXPECT_EQ(rows[2].value.GetFloat(), 0.5);
    EXPECT_TRUE(rows[3].hidden);
    EXPECT_FALSE(rows[3].has_value);
    EXPECT_EQ(rows[4].dtype, DTYPE_BUTTON);

    std::string why;
    ASSERT_TRUE(am.set(1, GeData(false), &why)) << why;
    AttributeManager::Row r;
    ASSERT_TRUE(am.row(3, &r));
    EXPECT_FALSE(r.hidden);   // the description is asked again
    ASSERT_TRUE(am.set(3, GeData(Vector(1, 2, 3)), &why)) << why;
    ASSERT_TRUE(am.press(4, &why)) << why;
    // Three refusals: 2 is disabled, 1 is a bool and gets an Int32, and 1 is no button to press.
    // None of them may reach the node as a message, so the count below stays at the three accepted
    // actions: set 1, set 3, press 4.
    EXPECT_FALSE(am.set(2, GeData(Float(1.0)), &why));
    EXPECT_FALSE(am.set(1, GeData(Int32(1)), &why));
    EXPECT_FALSE(am.press(1, &why));
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0].type, MSG_DESCRIPTION_CHECKUPDATE);
    EXPECT_EQ(g_sent[0].id, 1);
    EXPECT_EQ(g_sent[1].id, 3);
    EXPECT_EQ(g_sent[2].type, MSG_DESCRIPTION_COMMAND);
    EXPECT_EQ(g_sent[2].id, 4);
    EXPECT_EQ(object(doc, "/P")->GetDataInstance()->GetVector(3), Vector(1, 2, 3));
}

// What no field of the manager lets a user give is refused, naming the
// parameter: numbers that are not finite, limited or not, times the host
// does not take, an int32 outside its choices.
TEST_F(AttributeManagerTest, RefusesValuesNoFieldTakes) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1, "document": {"fps": 25},
        "objects": [{"name": "V", "type": 1999003}]})");
    AttributeManager am;
    ASSERT_TRUE(am.select(object(doc, "/V")));
    const Float nan = std::numeric_limits<Float>::quiet_NaN(), inf = std::numeric_limits<Float>::infinity();
    // The two large times sit on either side of the Int32 frame limit, 2147483647, at the scene's
    // 25 frames per second: 85899345 s is frame 2147483625 and fits, 85899346 s is frame
    // 2147483650 and does not.
    const struct {
        Int32 id;
        GeData value;
        const char* why;   // empty: taken
    } cases[] = {
        {20, GeData(nan), "parameter 20 (LIMITED) takes a finite number, not nan"},
        {20, GeData(-inf), "not -inf"},
        {20, GeData(Float(9.0)), ""},   // a finite number takes the limit
        {21, GeData(nan), "parameter 21 (FREE) takes a finite number, not nan"},
        {21, GeData(Float(-1e300)), ""},
        {22, GeData(Vector(1, inf, 0)), "parameter 22 (VECTOR) takes a vector of finite numbers, not [1, inf, 0]"},
        {22, GeData(Vector(1, 2, 3)), ""},
        {23, GeData(BaseTime(1, 0)), "parameter 23 (TIME) takes no time 1/0: a denominator is a whole number"},
        {23, GeData(BaseTime(nan, 1)), "takes no time nan/1: not a finite number (nan)"},
        {23, GeData(BaseTime(85899346, 1)), "frame 2147483650 at 25 frames per second is out of range"},
        {23, GeData(BaseTime(85899345, 1)), ""},
        {24, GeData(Int32(1101)), "parameter 24 (CHOICE) takes one of 240 (first), 241 (second); not 1101"},
        {24, GeData(Int32(241)), ""},
        {25, GeData(Int32(1101)), ""},
    };
    for (const auto& c : cases) {
        std::string why;
        const bool taken = am.set(c.id, c.value, &why);
        EXPECT_EQ(taken, *c.why == 0) << c.id << ": " << why;
        if (*c.why) {
            // A substring match, so a case may give only the part of the message that matters,
            // such as "not -inf".
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    // Read past the manager, from the node itself. The 9.0 given to 20 was cut to its maximum of
    // 4.0, and the others hold their last accepted value, untouched by the refusals.
    const BaseContainer* bc = object(doc, "/V")->GetDataInstance();
    EXPECT_EQ(bc->GetFloat(20), 4.0);
    EXPECT_EQ(bc->GetFloat(21), -1e300);
    EXPECT_EQ(bc->GetTime(23).GetNumerator(), 85899345.0);
    EXPECT_EQ(bc->GetInt32(24), 241);
    AttributeManager::Row r;
    ASSERT_TRUE(am.row(24, &r));
    EXPECT_EQ(r.choices, (std::vector<std::pair<Int32, std::string>>{{240, "first"}, {241, "second"}}));
}

// The host's own texture tag has a description: its offsets, lengths and
// tiling with the values a new tag holds, and the values a scene gives.
TEST_F(AttributeManagerTest, TheTextureTagShowsItsParametersWithTheirDefaults) {
    BaseDocument* doc = load(R"({"format": "nbxscene", "version": 1,
        "objects": [{"name": "M", "type": 5100, "tags": [{"type": 5616}, {"type": 5616, "params": {"1002": 0.5}}]}]})");
    AttributeManager am;
    // The number after # counts the object's tags of that type from zero: #0 is the tag without
    // params, #1 the one with 1002 set.
    ASSERT_TRUE(am.select(nbx::host::find_node(doc, "/M@5616#0")));
    const std::vector<AttributeManager::Row> rows = am.rows();
    // One group and the six parameters listed below.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].dtype, DTYPE_GROUP);
    const struct {
        Int32 id;
        const char* name;
        GeData value;
    } expected[] = {{TEXTURETAG_OFFSETX, "TEXTURETAG_OFFSETX", GeData(Float(0.0))},
                    {TEXTURETAG_OFFSETY, "TEXTURETAG_OFFSETY", GeData(Float(0.0))},
                    {TEXTURETAG_LENGTHX, "TEXTURETAG_LENGTHX", GeData(Float(1.0))},
                    {TEXTURETAG_LENGTHY, "TEXTURETAG_LENGTHY", GeData(Float(1.0))},
                    {TEXTURETAG_TILE, "TEXTURETAG_TILE", GeData(Bool(true))},
                    {TEXTURETAG_SEAMLESS, "TEXTURETAG_SEAMLESS", GeData(Bool(false))}};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].name);
        // Offset by one because rows[0] is the group, whose id each parameter must name as its own
        // group.
        EXPECT_EQ(rows[i + 1].id, expected[i].id);
        EXPECT_EQ(rows[i + 1].name, expected[i].name);
        EXPECT_EQ(rows[i + 1].group, rows[0].id);
        ASSERT_TRUE(rows[i + 1].has_value);
        EXPECT_EQ(rows[i + 1].value, expected[i].value);
    }
    // The same manager moves to the second tag, so the 0.5 below also shows that nothing of the
    // first selection remains.
    ASSERT_TRUE(am.select(nbx::host::find_node(doc, "/M@5616#1")));
    AttributeManager::Row length;
    ASSERT_TRUE(am.row(TEXTURETAG_LENGTHX, &length));
    EXPECT_EQ(length.value, GeData(Float(0.5)));
}

TEST_F(AttributeManagerTest, PreferencePagesOpenOnceAndKeepTheirValuesInTheWorldContainer) {
    const int inits = g_page_inits;
    BaseList2D* page = nbx::host::open_prefs_page(kProbePage);
    ASSERT_NE(page, nullptr);
    // A second open has to answer the same node without running Init again, hence a difference of
    // one below.
    EXPECT_EQ(nbx::host::open_prefs_page(kProbePage), page);
    EXPECT_EQ(g_page_inits - inits, 1);
    EXPECT_EQ(nbx::host::open_prefs_page(kProbeObject), nullptr);   // an object, not a page
    AttributeManager am;
    ASSERT_TRUE(am.select(page));
    AttributeManager::Row r;
    ASSERT_TRUE(am.row(10, &r));
    // Must be checked before the set below, which replaces the default with 12 in the world
    // container.
    EXPECT_EQ(r.value.GetInt32(), 7);
    std::string why;
    ASSERT_TRUE(am.set(10, GeData(Int32(12)), &why)) << why;
    EXPECT_EQ(GetWorldContainerInstance()->GetInt32(kProbePage), 12);
    // No entry at all under 10, not merely a different value: the page's own container was never
    // written.
    EXPECT_EQ(page->GetDataInstance()->GetDataPointer(10), nullptr);
    // Comes after the last use of page, which the test got from the host and does not free itself.
    nbx::host::close_prefs_pages();
}

}  // namespace
