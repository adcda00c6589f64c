// A saved scene gives back every number its nodes held, bit for bit: each
// parameter of each of the plug-in's descriptions, set across its range,
// saved and opened again, holds the same double (or float, for the knots of
// a curve), so a reopened scene simulates and renders as the one saved.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "C4D/particles/fluid_nodes.h"
#include "tests/C4D/particles/fluid_node_registration.h"
#include "C4D/ui/biased_spline_data.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

// A parameter as its description gives it.
struct Described {
    Int32 id = 0;
    std::string type;
    std::optional<double> min, max;
    std::vector<Int32> choices;
};

std::vector<Described> described(const std::string& name) {
    std::ifstream in(std::string(NBX_SOURCE_DIR) + "/res/description/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document d;
    d.Parse(text.str().c_str());
    std::vector<Described> out;
    EXPECT_TRUE(d.IsObject() && d.HasMember("params")) << name;
    if (!d.IsObject() || !d.HasMember("params")) return out;
    for (const auto& p : d["params"].GetArray()) {
        Described x;
        x.id = p["id"].GetInt();
        x.type = p["type"].GetString();
        if (p.HasMember("min")) x.min = p["min"].GetDouble();
        if (p.HasMember("max")) x.max = p["max"].GetDouble();
        if (p.HasMember("cycle"))
            for (const auto& c : p["cycle"].GetArray()) x.choices.push_back(c[0].GetInt());
        out.push_back(x);
    }
    return out;
}

// Numbers a parameter without a range can hold, each of a kind: 0.1 as a
// user types it, doubles a float holds exactly (as the plug-in's own
// conversions and defaults make them) and one it does not, the extremes of
// single and double precision, the smallest subnormals, a negative zero.
const double kNumbers[] = {0.1,
                           0.30000001192092896,
                           5999.99951171875,
                           -0.699999988079071,
                           1.0 / 3.0,
                           FLT_MAX,
                           -FLT_MAX,
                           FLT_MIN,
                           FLT_TRUE_MIN,
                           -FLT_TRUE_MIN,
                           DBL_MAX,
                           -DBL_MAX,
                           DBL_TRUE_MIN,
                           -0.0,
                           1e21,
                           123456789012345.0,
                           0.000001};
// The floats a curve's knot can hold, of the same kinds, and the one float
// (with its negative) whose shortest text, 7.038531e-26, reads back as
// another float when it is rounded through a double.
const float kSingles[] = {0.1f, 1.0f / 3.0f, FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, -0.0f,
                          0.3f, std::bit_cast<float>(0x15ae43fdu), std::bit_cast<float>(0x95ae43fdu)};

// The numbers a parameter's range holds: its bounds first, then those of
// kNumbers inside it.
std::vector<double> numbers_in(const Described& p) {
    std::vector<double> out;
    if (p.min) out.push_back(*p.min);
    if (p.max) out.push_back(*p.max);
    for (double v : kNumbers)
        if ((!p.min || v >= *p.min) && (!p.max || v <= *p.max)) out.push_back(v);
    return out;
}

template <typename T>
T pick(const std::vector<T>& v, size_t i) { return v[i % v.size()]; }
double number(size_t i) { return kNumbers[i % std::size(kNumbers)]; }
float single(size_t i) { return kSingles[i % std::size(kSingles)]; }

// Time values from a time's smallest frame to its largest, at the scene's
// rate and at others.
BaseTime time_value(size_t i, Int32 fps) {
    const BaseTime times[] = {BaseTime(0.0, fps), BaseTime(-2147483648.0, fps), BaseTime(2147483647.0, fps),
                              BaseTime(1.0, 3.0), BaseTime(7.0, 1000000.0), BaseTime(-5.0, 7.0)};
    return times[i % std::size(times)];
}

Gradient gradient_value(size_t i) {
    Gradient g;
    g.SetData(GRADIENT_MODE, GeData(GRADIENTMODE_COLORALPHA));
    for (size_t k = 0; k < 3; ++k) {
        GradientKnot knot;
        knot.pos = number(i + k);
        knot.brightness = number(i + k + 1);
        knot.bias = number(i + k + 2);
        knot.col = Vector(number(i + k + 3), number(i + k + 4), number(i + k + 5));
        g.InsertKnot(knot);
    }
    return g;
}

BiasedSplineData curve_value(size_t i) {
    RationalSpline curve;
    for (size_t k = 0; k < 3; ++k) {
        const int32_t at = curve.add_knot(single(i + 2 * k), single(i + 2 * k + 1), RationalSpline::MODE_DIFFERENCE,
                                          RationalSpline::MODE_SMOOTH);
        curve.set_knot_bias_in(at, single(i + k + 3));
        curve.set_knot_bias_out(at, single(i + k + 5));
    }
    return BiasedSplineData(String("curve"), curve, std::string(), nullptr, number(i), number(i + 1), number(i + 2),
                            number(i + 3), true, false);
}

// The value of parameter `p` in row `i` of the table; nothing for a
// parameter that holds no number (texts, links, groups, buttons).
std::optional<GeData> value_of(const Described& p, size_t i, Int32 fps) {
    if (p.type == "float") return GeData(pick(numbers_in(p), i));
    if (p.type == "vector") return GeData(Vector(number(i), number(i + 1), number(i + 2)));
    if (p.type == "time") return GeData(time_value(i, fps));
    if (p.type == "bool") return GeData(Bool(i % 2 == 0));
    if (p.type == "int32") {
        if (!p.choices.empty()) return GeData(pick(p.choices, i));
        const Int32 whole[] = {0, -2147483647 - 1, 2147483647, -1, 1};
        return GeData(whole[i % std::size(whole)]);
    }
    if (p.type == "gradient") {
        const Gradient g = gradient_value(i);
        return GeData(CUSTOMDATATYPE_GRADIENT, g);
    }
    if (p.type == "custom:1025069") {
        const BiasedSplineData c = curve_value(i);
        return GeData(CUSTOMDATATYPE_BIASED_SPLINE, c);
    }
    return std::nullopt;
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }
bool same_bits(const Vector& a, const Vector& b) { return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z); }

// The numbers of two values of one parameter, bit for bit; the difference
// said where there is one.
void expect_same(const GeData& a, const GeData& b, const std::string& where) {
    ASSERT_EQ(a.GetType(), b.GetType()) << where;
    switch (a.GetType()) {
        case DA_REAL:
            EXPECT_TRUE(same_bits(a.GetFloat(), b.GetFloat()))
                << where << ": " << std::hexfloat << a.GetFloat() << " became " << b.GetFloat();
            return;
        case DA_VECTOR: EXPECT_TRUE(same_bits(a.GetVector(), b.GetVector())) << where; return;
        case DA_TIME:
            EXPECT_TRUE(same_bits(a.GetTime().GetNumerator(), b.GetTime().GetNumerator()) &&
                        same_bits(a.GetTime().GetDenominator(), b.GetTime().GetDenominator()))
                << where;
            return;
        case DA_LONG: EXPECT_EQ(a.GetInt32(), b.GetInt32()) << where; return;
        case DA_BOOL: EXPECT_EQ(a.GetBool(), b.GetBool()) << where; return;
        case CUSTOMDATATYPE_GRADIENT: {
            const auto* x = static_cast<const Gradient*>(a.GetCustomDataType(CUSTOMDATATYPE_GRADIENT));
            const auto* y = static_cast<const Gradient*>(b.GetCustomDataType(CUSTOMDATATYPE_GRADIENT));
            ASSERT_EQ(x->GetKnotCount(), y->GetKnotCount()) << where;
            for (Int32 k = 0; k < x->GetKnotCount(); ++k) {
                const GradientKnot p = x->GetKnot(k), q = y->GetKnot(k);
                EXPECT_TRUE(same_bits(p.pos, q.pos) && same_bits(p.brightness, q.brightness) &&
                            same_bits(p.bias, q.bias) && same_bits(p.col, q.col))
                    << where << " knot " << k;
            }
            return;
        }
        case CUSTOMDATATYPE_BIASED_SPLINE: {
            const auto* x = static_cast<const BiasedSplineData*>(a.GetCustomDataType(CUSTOMDATATYPE_BIASED_SPLINE));
            const auto* y = static_cast<const BiasedSplineData*>(b.GetCustomDataType(CUSTOMDATATYPE_BIASED_SPLINE));
            ASSERT_EQ(x->curve.knot_count(), y->curve.knot_count()) << where;
            for (int32_t k = 0; k < x->curve.knot_count(); ++k) {
                const RationalSpline::Knot& p = x->curve.knots()[static_cast<size_t>(k)];
                const RationalSpline::Knot& q = y->curve.knots()[static_cast<size_t>(k)];
                EXPECT_TRUE(same_bits(p.x, q.x) && same_bits(p.y, q.y) && same_bits(p.bias_in, q.bias_in) &&
                            same_bits(p.bias_out, q.bias_out) && p.mode_in == q.mode_in && p.mode_out == q.mode_out)
                    << where << " knot " << k << ": (" << p.x << ", " << p.y << ") became (" << q.x << ", " << q.y << ")";
            }
            EXPECT_TRUE(same_bits(x->view_origin_x, y->view_origin_x) && same_bits(x->view_origin_y, y->view_origin_y) &&
                        same_bits(x->view_scale_x, y->view_scale_x) && same_bits(x->view_scale_y, y->view_scale_y) &&
                        x->view_valid == y->view_valid)
                << where << " view";
            return;
        }
        default: FAIL() << where << ": no number type " << a.GetType();
    }
}

class SavedValuesTest : public PluginHost {
protected:
    void SetUp() override {
        PluginHost::SetUp();
        ASSERT_TRUE(register_fluid_nodes_once());
    }

    // Every node that shows one of the plug-in's descriptions: the
    // container, its emitter tag, the fluid data and fluid particle nodes,
    // the render effect, and the preferences page's values the scene keeps.
    static std::string all_nodes(Int32 fps) {
        return R"({"format": "nbxscene", "version": 1, "document": {"fps": )" + std::to_string(fps) + R"(},
            "world_prefs": {"1024510": {"container": {"1001": true}}},
            "render_data": [{"name": "R", "active": true, "video_posts": [{"type": 1023164}]}],
            "objects": [{"name": "C", "type": 1023131},
                        {"name": "Mesh", "type": 5100, "tags": [{"type": 1023165, "name": "E"}]},
                        {"name": "Graph", "type": "null", "tags": [{"type": 1001149, "xpresso": {"nodes": [
                            {"name": "Data", "type": 1024545}, {"name": "Particles", "type": 1024547}],
                            "wires": []}}]}]})";
    }

    struct Node {
        std::string description;
        BaseContainer* bc;
    };
    std::vector<Node> nodes_of(BaseDocument* doc) {
        GvNodeMaster* graph = static_cast<XPressoTag*>(object(doc, "/Graph")->GetTag(Texpresso))->GetNodeMaster();
        BaseContainer* prefs = doc->GetScenePreferences()->GetContainerInstance(1024510);
        return {{"Ovolume", object(doc, "/C")->GetDataInstance()},
                {"Tvolume", tag(doc, "/Mesh@E")->GetDataInstance()},
                {"GVgetfluiddata", graph->FindNode(String("Data"))->GetDataInstance()},
                {"PFluid", graph->FindNode(String("Particles"))->GetDataInstance()},
                {"VPvolume", doc->GetFirstRenderData()->GetFirstVideoPost()->GetDataInstance()},
                {"PNimbrel", prefs}};
    }
};

// Parameters the plug-in itself gives their values: the version stamps
// are what this version writes (another stamp converts the values as the
// scene opens); a half-life is the container's view of its dissipation,
// kept in step with it (the table sets it from the dissipation, as the
// container does); the lock switch shows, as the scene opens, whether the
// cache folder is locked, and is left out of the comparison too.
bool set_by_the_plugin(const std::string& description, Int32 id) {
    if (description == "Ovolume")
        return id == OVOLUME_VERSION || id == 1304 || id == 1305 || id == 1306 || id == OVOLUME_CACHE_LOCKED;
    if (description == "Tvolume") return id == 1044;
    return false;
}
bool shown_from_the_cache(const std::string& description, Int32 id) {
    return description == "Ovolume" && id == OVOLUME_CACHE_LOCKED;
}

TEST_F(SavedValuesTest, EveryNumberOfEveryDescriptionOpensAgainBitForBit) {
    size_t rows = 0;
    for (const char* name : {"Ovolume", "Tvolume", "GVgetfluiddata", "PFluid", "VPvolume", "PNimbrel"})
        for (const Described& p : described(name)) rows = std::max(rows, numbers_in(p).size());
    ASSERT_GE(rows, std::size(kNumbers));
    for (const Int32 fps : {24, 30, 7}) {
        for (size_t row = 0; row < rows; ++row) {
            SCOPED_TRACE("row " + std::to_string(row) + " at " + std::to_string(fps) + " fps");
            BaseDocument* doc = load(all_nodes(fps));
            ASSERT_NE(doc, nullptr);
            size_t set = 0;
            for (const Node& n : nodes_of(doc)) {
                ASSERT_NE(n.bc, nullptr) << n.description;
                for (const Described& p : described(n.description)) {
                    if (set_by_the_plugin(n.description, p.id)) continue;
                    if (const std::optional<GeData> v = value_of(p, row, fps)) {
                        n.bc->SetData(p.id, *v);
                        ++set;
                    }
                }
                if (n.description == "Ovolume")
                    for (const DissipationPair& d : DISSIPATION_PAIRS)
                        setHalfLifeFromDissipation(*n.bc, d.dissipation, d.half_life, 1.0 / fps);
            }
            ASSERT_GT(set, 200u);
            const std::string text = save(doc);
            ASSERT_FALSE(text.empty());
            BaseDocument* back = load(text);
            ASSERT_NE(back, nullptr) << text;
            const std::vector<Node> before = nodes_of(doc), after = nodes_of(back);
            for (size_t k = 0; k < before.size(); ++k) {
                for (const Described& p : described(before[k].description)) {
                    const GeData* a = before[k].bc->GetDataPointer(p.id);
                    if (!a || !value_of(p, row, fps) || shown_from_the_cache(before[k].description, p.id)) continue;
                    const GeData* b = after[k].bc->GetDataPointer(p.id);
                    const std::string where = before[k].description + " " + std::to_string(p.id);
                    ASSERT_NE(b, nullptr) << where;
                    expect_same(*a, *b, where);
                }
            }
            // Opened again, the scene saves as it was saved (the status line,
            // a text, follows the values as the scene opens).
            const std::string again = save(back);
            BaseDocument* third = load(again);
            ASSERT_NE(third, nullptr);
            EXPECT_EQ(save(third), again);
            nbx::host::kill_all_documents();
        }
    }
}

}  // namespace
}  // namespace nbx::test
