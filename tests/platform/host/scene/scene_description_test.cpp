// Scene files against the descriptions of their nodes: an id the node's
// description does not have is kept with a warning, a value of another type
// is refused naming the parameter and the type it takes, an int32 that is
// none of its parameter's choices is kept with a warning, a number outside
// its parameter's range is held to it with a warning.

#include <cmath>
#include <string>
#include <vector>

#include "nbxsdk/hostapp.h"
#include "test_host.h"

namespace {

using nbx::host::DescriptionResource;
using nbx::host::NodeKind;
using nbx::host::NodeRegistry;
using nbx::host::NodeType;
using nbx::host::SceneError;
using nbx::host::TestHost;
using nbx::host::testing::kCacheListTypeId;

constexpr Int32 kObjectType = 1099001;
constexpr Int32 kTagType = 1099002;

// Converts the choice 9 of its older versions (in 1013) to 2, and the
// percentages of its older versions (in 1014, above 10) to fractions, when
// its document has been loaded, as nodes convert older scenes. Keeps 1015
// at twice 1014 when 1014 is edited, as nodes keep values in step.
class ConvertingObject : public ObjectData {
public:
    Bool Message(GeListNode* node, Int32 type, void* data) override {
        BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
        if (type == MSG_DOCUMENTINFO && static_cast<DocumentInfoData*>(data)->type == MSG_DOCUMENTINFO_TYPE_LOAD) {
            if (bc->GetInt32(1013) == 9) bc->SetInt32(1013, 2);
            if (bc->GetFloat(1014) > 10.0) bc->SetFloat(1014, bc->GetFloat(1014) / 100.0);
        }
        if (type == MSG_DESCRIPTION_CHECKUPDATE && (*static_cast<DescriptionCheckUpdate*>(data)->descid)[0].id == 1014)
            bc->SetFloat(1015, 2.0 * bc->GetFloat(1014));
        return true;
    }
};

NodeData* alloc_object() { return new ConvertingObject(); }
NodeData* alloc_tag() { return new TagData(); }

class SceneDescriptionTest : public TestHost {
protected:
    void SetUp() override {
        TestHost::SetUp();
        // One parameter of every type a description names.
        DescriptionResource d;
        d.params = {
            {1000, "bool", "B", 0, ""},           {1001, "int32", "I", 0, ""},   {1002, "float", "F", 0, ""},
            {1003, "vector", "V", 0, ""},         {1004, "time", "T", 0, ""},    {1005, "string", "S", 0, ""},
            {1006, "filename", "N", 0, ""},       {1007, "link", "L", 0, ""},    {1008, "gradient", "G", 0, ""},
            {1009, "inexclude", "X", 0, ""},      {1012, "button", "P", 0, ""},
            {1010, "custom:" + std::to_string(kCacheListTypeId), "C", 0, ""},
        };
        // A colour that older versions of the node stored as a vector.
        DescriptionResource::Param colour{1011, "gradient", "K", 0, ""};
        colour.old_types = {"vector"};
        d.params.push_back(colour);
        DescriptionResource::Param mode{1013, "int32", "MODE", 0, ""};
        mode.cycle = {{1, "one"}, {2, "two"}, {3, ""}};
        d.params.push_back(mode);
        DescriptionResource::Param share{1014, "float", "SHARE", 0, ""};
        share.min = 0.0;
        share.max = 1.0;
        d.params.push_back(share);
        d.params.push_back({1015, "float", "TWICE", 0, ""});
        DescriptionResource::Param low{1016, "float", "LOW", 0, ""};
        low.min = 0.0;
        d.params.push_back(low);
        const struct {
            Int32 type;
            NodeKind kind;
            const char* name;
            DataAllocator* alloc;
        } types[] = {{kObjectType, NodeKind::Object, "Otestdescribed", alloc_object},
                     {kTagType, NodeKind::Tag, "Ttestdescribed", alloc_tag}};
        for (const auto& [type, kind, name, alloc] : types) {
            d.name = name;
            nbx::host::add_description_resource(d);
            NodeType t;
            t.id = type;
            t.kind = kind;
            t.name = name;
            t.alloc = alloc;
            t.description = name;
            t.param_types = {{1002, DA_REAL}, {1014, DA_REAL}};
            NodeRegistry::add(t);   // false when an earlier test of this process added it
        }
    }

    // A scene of one described object "Obj" with `object` as its body after
    // its name and type, and a polygon object "Mesh" with a described tag.
    static std::string scene(const std::string& object, const std::string& tag = "") {
        return R"({"format": "nbxscene", "version": 1, "objects": [{"name": "Obj", "type": 1099001)" +
               (object.empty() ? "" : ", " + object) +
               R"(}, {"name": "Mesh", "type": 5100, "tags": [{"type": 1099002)" + (tag.empty() ? "" : ", " + tag) +
               "}, {\"type\": 5616}]}]}";
    }

    // The warnings of a scene that loads; a test failure when it is refused.
    std::vector<std::string> warnings(const std::string& json) {
        SceneError error;
        BaseDocument* doc = nbx::host::load_scene(json, Filename(), &error);
        EXPECT_NE(doc, nullptr) << error.text;
        if (doc) {
            InsertBaseDocument(doc);
            SetActiveDocument(doc);
        }
        return error.warnings;
    }
};

TEST_F(SceneDescriptionTest, AnUnknownIdIsKeptWithAWarningNamingTheIdAndTheNode) {
    struct Case {
        std::string object, tag, warning;
    } const cases[] = {
        {R"("params": {"1002": 2.5, "1291": 2.5})", "",
         R"(/objects/0/params/1291: parameter 1291 is not in the description of "/Obj" (type 1099001))"},
        {"", R"("params": {"77": true})",
         R"(/objects/1/tags/0/params/77: parameter 77 is not in the description of "/Mesh@1099002#0" (type 1099002))"},
        {R"("tracks": [{"param": 1291, "keys": [{"frame": 0, "value": 1.0}]}])", "",
         R"(/objects/0/tracks/0/param: parameter 1291 is not in the description of "/Obj" (type 1099001))"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> w = warnings(scene(c.object, c.tag));
        ASSERT_EQ(w.size(), 1u) << c.warning;
        EXPECT_EQ(w[0], c.warning);
    }
    // The value stays, as a host keeps what it does not know.
    warnings(scene(R"("params": {"1291": 2.5})"));
    EXPECT_EQ(object(GetActiveDocument(), "/Obj")->GetDataInstance()->GetFloat(1291), 2.5);

    // The host's own texture tag has a description; a plain object has none.
    const std::string texture =
        R"({"format": "nbxscene", "version": 1, "objects": [{"name": "M", "type": 5100, "params": {"1291": 1},
            "tags": [{"type": 5616, "params": {"1000": 0.5, "1291": 1}}]}]})";
    EXPECT_EQ(warnings(texture),
              std::vector<std::string>{"/objects/0/tags/0/params/1291: parameter 1291 is not in the description of "
                                       "\"/M@5616#0\" (type 5616)"});
}

// An int32 that is none of its parameter's choices would be taken for none
// of them: the scene opens (it may be an older version's choice that the
// node converts), with a warning naming the parameter, the value and the
// choices when the node kept it.
TEST_F(SceneDescriptionTest, AChoiceOutsideItsListOpensWithAWarningNamingTheChoices) {
    const std::string choices = "none of its choices: 1 (one), 2 (two), 3";
    struct Case {
        std::string object, tag;
        std::vector<std::string> warnings;
    } const cases[] = {
        {R"("params": {"1013": 4})", "",
         {R"(/objects/0/params/1013: parameter 1013 (MODE) of "/Obj" (type 1099001) is 4, )" + choices}},
        {"", R"("params": {"1013": 1101})",
         {R"(/objects/1/tags/0/params/1013: parameter 1013 (MODE) of "/Mesh@1099002#0" (type 1099002) is 1101, )" +
          choices}},
        {R"("tracks": [{"param": 1013, "keys": [{"frame": 0, "value": 2}, {"frame": 5, "value": -1}]}])", "",
         {R"(/objects/0/tracks/0/keys/1/value: parameter 1013 (MODE) of "/Obj" (type 1099001) is -1, )" + choices}},
        // Choices, forced or not, and the older version's choice the object converts.
        {R"("params": {"1013": 3})", R"("params": {"1013": {"i": 1}})", {}},
        {R"("params": {"1013": 9})", "", {}},
        // The tag does not convert it.
        {"", R"("params": {"1013": 9})",
         {R"(/objects/1/tags/0/params/1013: parameter 1013 (MODE) of "/Mesh@1099002#0" (type 1099002) is 9, )" +
          choices}},
    };
    for (const Case& c : cases) EXPECT_EQ(warnings(scene(c.object, c.tag)), c.warnings) << c.object << c.tag;
    // The value stays as it was written.
    warnings(scene(R"("params": {"1013": 4})"));
    EXPECT_EQ(object(GetActiveDocument(), "/Obj")->GetDataInstance()->GetInt32(1013), 4);
}

// A number outside its parameter's range opens with a warning naming the
// parameter, the value and the range, and is held to the range as an edit
// is, the values that follow it kept in step; a value the node converts is
// held once it is converted.
TEST_F(SceneDescriptionTest, ANumberOutsideItsRangeIsHeldToItWithAWarning) {
    const std::string obj = R"(parameter 1014 (SHARE) of "/Obj" (type 1099001) is )";
    struct Case {
        std::string object, tag;
        std::vector<std::string> warnings;
        double held;   // 1014 of the object afterwards
    } const cases[] = {
        {R"("params": {"1014": 1.5})", "", {"/objects/0/params/1014: " + obj + "1.5, outside its range 0 to 1: taken as 1"},
         1.0},
        {R"("params": {"1014": {"f": "nan"}})", "",
         {"/objects/0/params/1014: " + obj + "nan, outside its range 0 to 1: taken as 0"}, 0.0},
        {R"("params": {"1016": -3})", "",
         {R"(/objects/0/params/1016: parameter 1016 (LOW) of "/Obj" (type 1099001) is -3, outside its range from )"
          "0: taken as 0"},
         0.0},
        {"", R"("params": {"1014": -0.5})",
         {R"(/objects/1/tags/0/params/1014: parameter 1014 (SHARE) of "/Mesh@1099002#0" (type 1099002) is -0.5, )"
          "outside its range 0 to 1: taken as 0"},
         0.0},
        {R"("params": {"1014": 0.25}, "tracks": [{"param": 1014, "keys": [{"frame": 0, "value": 0.5},
                                                                        {"frame": 5, "value": 7.0}]}])",
         "", {"/objects/0/tracks/0/keys/1/value: " + obj + "7, outside its range 0 to 1: taken as 1"}, 0.25},
        // Percentages of an older version: held once converted.
        {R"("params": {"1014": 50.0, "1016": 0})", "", {}, 0.5},
        {R"("params": {"1014": 250.0})", "", {"/objects/0/params/1014: " + obj + "2.5, outside its range 0 to 1: taken as 1"},
         1.0},
        {R"("params": {"1014": 1, "1002": -7.5})", R"("params": {"1014": 0})", {}, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(warnings(scene(c.object, c.tag)), c.warnings) << c.object << c.tag;
        const BaseContainer* bc = object(GetActiveDocument(), "/Obj")->GetDataInstance();
        EXPECT_EQ(bc->GetFloat(1014), c.held) << c.object;
    }
    // The value follows it: the node was told of the change.
    warnings(scene(R"("params": {"1014": 1.5, "1015": 3.0})"));
    EXPECT_EQ(object(GetActiveDocument(), "/Obj")->GetDataInstance()->GetFloat(1015), 2.0);
    // The keys are held too.
    warnings(scene(R"("tracks": [{"param": 1014, "keys": [{"frame": 0, "value": -1.0}, {"frame": 5, "value": 0.5}]}])"));
    const CCurve* keys = object(GetActiveDocument(), "/Obj")->FindCTrack(DescID(1014))->GetCurve();
    EXPECT_EQ(keys->GetKey(0)->GetValue(), 0.0);
    EXPECT_EQ(keys->GetKey(1)->GetValue(), 0.5);
    // The tag's value is held on the tag.
    warnings(scene("", R"("params": {"1014": 4.0})"));
    EXPECT_EQ(tag(GetActiveDocument(), "/Mesh@1099002#0")->GetDataInstance()->GetFloat(1014), 1.0);
}

// What a load refuses of a described parameter refuses the save, naming the
// parameter: a scene that is saved opens again.
TEST_F(SceneDescriptionTest, SavingAValueALoadRefusesIsRefusedNamingTheParameter) {
    const struct {
        const char* what;
        void (*spoil)(BaseList2D*);
        std::string error;   // how the error text starts
    } cases[] = {
        {"time", [](BaseList2D* n) { n->GetDataInstance()->SetTime(1004, BaseTime(std::nan(""), 1e6)); },
         R"(/objects/0/params/1004: parameter 1004 (T) of "/Obj" (type 1099001) is no time a scene holds: not a )"
         "finite number (nan)"},
        {"form", [](BaseList2D* n) { n->GetDataInstance()->SetString(1002, String("2.5")); },
         R"(/objects/0/params/1002: parameter 1002 (F) of "/Obj" (type 1099001) holds a string, where it takes a )"
         "float (a number such as 2.5): a scene would not open with it"},
        {"key", [](BaseList2D* n) { n->FindCTrack(DescID(1014))->GetCurve()->GetKey(1)->SetGeData(nullptr, GeData(true)); },
         R"(/objects/0/tracks/0/keys/1/value: parameter 1014 (SHARE) of "/Obj" (type 1099001) holds a bool)"},
    };
    for (const auto& c : cases) {
        warnings(scene(R"("params": {"1004": {"frame": 2}, "1002": 1.5},
                          "tracks": [{"param": 1014, "keys": [{"frame": 0, "value": 0.5}, {"frame": 5, "value": 1.0}]}])"));
        BaseDocument* doc = GetActiveDocument();
        ASSERT_FALSE(save(doc).empty());
        c.spoil(object(doc, "/Obj"));
        std::string json;
        SceneError error;
        EXPECT_FALSE(nbx::host::save_scene(doc, Filename(), &json, &error)) << c.what;
        EXPECT_EQ(error.text.rfind(c.error, 0), 0u) << c.what << ": " << error.text;
    }
}

TEST_F(SceneDescriptionTest, AValueOfAnotherTypeIsRefusedNamingTheParameterAndTheTypeItTakes) {
    struct Case {
        std::string object, tag, error;
    } const cases[] = {
        {R"("params": {"1002": "2.5"})", "",
         "/objects/0/params/1002: parameter 1002 (F) of \"/Obj\" (type 1099001) takes a float (a number such as "
         "2.5), not a string"},
        {R"("params": {"1005": 2.5})", "",
         R"(parameter 1005 (S) of "/Obj" (type 1099001) takes a string ("text"), not a float)"},
        {R"("params": {"1007": 2.5})", "", R"(takes a link ({"link": "/Path"}), not a float)"},
        {R"("params": {"1002": [1.0, 2.0, 3.0]})", "", "takes a float (a number such as 2.5), not an array"},
        {R"("params": {"1001": true})", "",
         "parameter 1001 (I) of \"/Obj\" (type 1099001) takes an int32 (a whole number such as 12), not a bool"},
        {R"("params": {"1001": 2.5})", "", "takes an int32 (a whole number such as 12), not a float"},
        {R"("params": {"1000": 1})", "", "takes a bool (true or false), not an int32"},
        {R"("params": {"1003": 2.0})", "", "takes a vector ([x, y, z]), not a float"},
        {R"("params": {"1004": 12})", "", R"(takes a time ({"frame": f} or {"t": [n, d]}), not an int32)"},
        {R"("params": {"1006": "caches"})", "", R"(takes a file name ({"file": "path"}), not a string)"},
        {R"("params": {"1008": [1.0, 0.0, 0.0]})", "", "takes a gradient ({\"gradient\": {...}}), not an array"},
        {R"("params": {"1009": {"link": "/Obj"}})", "", "takes an in/exclude list ({\"inex\": [...]}), not a link"},
        {R"("params": {"1010": {"gradient": {"knots": []}}})", "",
         "takes custom data of type 1024587 ({\"data\": 1024587, \"hf\": [...]}), not a gradient"},
        {"", R"("params": {"1002": "2.5"})",
         R"(/objects/1/tags/0/params/1002: parameter 1002 (F) of "/Mesh@1099002#0" (type 1099002) takes a float)"},
        {R"("tracks": [{"param": 1002, "keys": [{"frame": 0, "value": 1.0}, {"frame": 5, "value": "2.0"}]}])", "",
         R"(/objects/0/tracks/0/keys/1/value: parameter 1002 (F) of "/Obj" (type 1099001) takes a float)"},
    };
    for (const Case& c : cases) {
        const std::string error = load_error(scene(c.object, c.tag));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST_F(SceneDescriptionTest, EveryFormOfAParametersTypeIsRead) {
    const std::string params =
        R"("params": {"1000": true, "1001": 7, "1002": 2, "1003": [1.0, 2.0, 3.0], "1004": {"frame": 3},
                      "1005": "text", "1006": {"file": "caches"}, "1007": {"link": "/Mesh"},
                      "1008": {"gradient": {"knots": []}}, "1009": {"inex": []},
                      "1010": {"data": 1024587, "level": 1, "hf": [["str", "a"], ["str", "b"], ["str", "c"]]},
                      "1011": [0.5, 0.25, 0.125], "1012": true})";
    EXPECT_TRUE(warnings(scene(params)).empty());
    const BaseContainer* bc = object(GetActiveDocument(), "/Obj")->GetDataInstance();
    EXPECT_EQ(bc->GetType(1002), DA_REAL);   // a whole number on a float parameter
    EXPECT_EQ(bc->GetType(1011), DA_VECTOR);   // the node converts its older form

    // Forced numbers, a float's non-finite values, a number for a float
    // however it is written, and null for any parameter.
    for (const char* value : {R"({"i": 3})", R"({"f": "inf"})", "2.5", "null"})
        EXPECT_TRUE(warnings(scene(std::string(R"("params": {"1002": )") + value + "}")).empty()) << value;
    EXPECT_TRUE(warnings(scene(R"("params": {"1001": {"i": 3}, "1007": {"link": null}, "1005": null})")).empty());
}

}  // namespace
