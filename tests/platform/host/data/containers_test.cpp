// Values, containers, custom data types and the token stream.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "c4d.h"
#include "nbxsdk/host.h"

namespace {

// Every getter with a fallback that differs from the stored value: the
// fallback comes back only for an id that is not there, never for a
// stored value that happens to be zero, false or empty.
TEST(BaseContainer, GettersFallBackOnlyForAbsentIds) {
    BaseContainer bc;
    bc.SetBool(1, false);
    bc.SetInt32(2, 0);
    bc.SetFloat(3, 0.0);
    bc.SetVector(4, Vector());
    bc.SetTime(5, BaseTime(0, 25));
    bc.SetString(6, String());
    bc.SetFilename(7, Filename());

    EXPECT_FALSE(bc.GetBool(1, true));
    EXPECT_EQ(bc.GetInt32(2, 7), 0);
    EXPECT_EQ(bc.GetFloat(3, 7.5), 0.0);
    EXPECT_EQ(bc.GetVector(4, Vector(1, 2, 3)), Vector());
    EXPECT_EQ(bc.GetTime(5, BaseTime(3, 1)).Get(), 0.0);
    EXPECT_EQ(bc.GetString(6, "x"), String());
    EXPECT_EQ(bc.GetFilename(7, "x"), Filename());

    EXPECT_TRUE(bc.GetBool(100, true));
    EXPECT_EQ(bc.GetInt32(100, 7), 7);
    EXPECT_EQ(bc.GetFloat(100, 7.5), 7.5);
    EXPECT_EQ(bc.GetVector(100, Vector(1, 2, 3)), Vector(1, 2, 3));
    EXPECT_EQ(bc.GetTime(100, BaseTime(3, 1)).GetNumerator(), 3.0);
    EXPECT_EQ(bc.GetString(100, "x"), String("x"));
    EXPECT_EQ(bc.GetFilename(100, "x"), Filename("x"));

    // A stored value of another type converts (numbers, strings) or reads
    // empty; it never answers the fallback.
    bc.SetFloat(10, -2.75);
    bc.SetString(11, "/a/b");
    bc.SetVector(12, Vector(1, 2, 3));
    EXPECT_EQ(bc.GetInt32(10, 99), -2);
    EXPECT_TRUE(bc.GetBool(10, false));
    EXPECT_EQ(bc.GetFloat(2, 9.0), 0.0);
    EXPECT_EQ(bc.GetFilename(11, "x").GetString(), String("/a/b"));
    EXPECT_EQ(bc.GetInt32(12, 99), 0);
    EXPECT_EQ(bc.GetString(12, "x"), String());
    // Out-of-range floats clamp instead of overflowing.
    bc.SetFloat(13, 1e300);
    EXPECT_EQ(bc.GetInt32(13), 2147483647);
}

TEST(BaseContainer, EntryTypesBrowseOrderAndEquality) {
    BaseContainer bc;
    bc.SetString(20, "s");
    bc.SetLink(21, nullptr);
    bc.SetInt32(22, 1);
    bc.SetData(23, GeData(CUSTOMDATATYPE_GRADIENT, Gradient()));
    EXPECT_EQ(bc.GetType(20), 130);
    EXPECT_EQ(bc.GetType(21), 133);
    EXPECT_EQ(bc.GetType(23), CUSTOMDATATYPE_GRADIENT);
    EXPECT_EQ(bc.GetType(99), DA_NIL);
    EXPECT_NE(bc.GetCustomDataType(23, CUSTOMDATATYPE_GRADIENT), nullptr);
    EXPECT_EQ(bc.GetCustomDataType(23, CUSTOMDATATYPE_INEXCLUDE_LIST), nullptr);

    // Browsing keeps first-set order; setting again keeps the place.
    bc.SetInt32(20, 5);
    EXPECT_EQ(bc.GetIndexId(0), 20);
    EXPECT_EQ(bc.GetIndexId(2), 22);
    EXPECT_EQ(bc.GetIndexId(4), NOTOK);
    EXPECT_EQ(bc.GetIndexData(0)->GetType(), DA_LONG);

    // Equality ignores order, not values or ids.
    BaseContainer a, b;
    a.SetInt32(1, 1);
    a.SetFloat(2, 2.0);
    b.SetFloat(2, 2.0);
    b.SetInt32(1, 1);
    EXPECT_EQ(a, b);
    b.SetFloat(2, 2.5);
    EXPECT_NE(a, b);
    b.SetFloat(2, 2.0);
    b.SetInt32(3, 0);
    EXPECT_NE(a, b);
    EXPECT_TRUE(b.RemoveData(3));
    EXPECT_FALSE(b.RemoveData(3));
    EXPECT_EQ(a, b);

    // Sub-containers are values: changing the copy leaves the original.
    BaseContainer sub;
    sub.SetInt32(1, 1);
    a.SetContainer(9, sub);
    BaseContainer copy = a;
    copy.GetContainerInstance(9)->SetInt32(1, 2);
    EXPECT_EQ(a.GetContainerInstance(9)->GetInt32(1), 1);
}

// Ids set in any order, set again and removed: each lookup finds the last
// value of its id, browsing shows each id once in first-set order, and a
// clone answers the same, whether the ids ascend (most containers) or not.
TEST(BaseContainer, EveryIdIsFoundOnceWhateverOrderItWasSetIn) {
    struct Op {
        Int32 id;
        bool remove;
    };
    const std::vector<std::vector<Op>> cases = {
        {{1, false}, {2, false}, {3, false}, {2, false}, {1, false}},   // ascending, then set again
        {{5, false}, {3, false}, {5, false}, {4, false}, {3, false}},   // a greatest id set again after a smaller one
        {{10, false}, {20, false}, {15, false}, {20, false}, {30, false}, {15, true}, {15, false}},
        {{1, false}, {2, false}, {1, true}, {2, true}, {3, false}, {1, false}, {1, false}},
    };
    // Plus a long shuffle with repeats and removals.
    std::vector<Op> mixed;
    for (Int32 i = 0; i < 400; ++i) mixed.push_back({(i * 37) % 101, i % 7 == 3});
    std::vector<std::vector<Op>> all = cases;
    all.push_back(mixed);
    for (size_t c = 0; c < all.size(); ++c) {
        SCOPED_TRACE(c);
        BaseContainer bc;
        std::vector<std::pair<Int32, Int32>> expected;   // first-set order, last value
        for (size_t k = 0; k < all[c].size(); ++k) {
            const Op& op = all[c][k];
            auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == op.id; });
            if (op.remove) {
                EXPECT_EQ(bc.RemoveData(op.id), it != expected.end());
                if (it != expected.end()) expected.erase(it);
                continue;
            }
            bc.SetInt32(op.id, static_cast<Int32>(k));
            if (it != expected.end()) it->second = static_cast<Int32>(k);
            else expected.emplace_back(op.id, static_cast<Int32>(k));
        }
        BaseContainer clone;
        bc.CopyTo(&clone, 0, nullptr);
        for (const BaseContainer* b : {&bc, &clone}) {
            ASSERT_EQ(b->GetEntryCount(), static_cast<Int32>(expected.size()));
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(b->GetIndexId(static_cast<Int32>(i)), expected[i].first);
                EXPECT_EQ(b->GetInt32(expected[i].first, -1), expected[i].second);
            }
            for (Int32 id = -1; id < 102; ++id) {
                const bool there =
                    std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == id; });
                EXPECT_EQ(b->GetDataPointer(id) != nullptr, there) << id;
            }
        }
    }
}

// A custom data type that counts its values.
struct Counted : CustomDataType {
    Int32 v = 0;
};

class CountedType : public CustomDataTypeClass {
public:
    static constexpr Int32 kId = 1900010;
    int live = 0;
    int copies = 0;
    Int32 GetId() override { return kId; }
    CustomDataType* AllocData() override {
        ++live;
        return new Counted();
    }
    void FreeData(CustomDataType* d) override {
        --live;
        delete static_cast<Counted*>(d);
    }
    Bool CopyData(const CustomDataType* s, CustomDataType* d, AliasTrans*) override {
        ++copies;
        static_cast<Counted*>(d)->v = static_cast<const Counted*>(s)->v;
        return true;
    }
    Int32 Compare(const CustomDataType* a, const CustomDataType* b) override {
        const Int32 x = static_cast<const Counted*>(a)->v, y = static_cast<const Counted*>(b)->v;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    Bool WriteData(const CustomDataType* d, HyperFile* hf) override {
        return hf->WriteInt32(static_cast<const Counted*>(d)->v);
    }
    Bool ReadData(CustomDataType* d, HyperFile* hf, Int32) override {
        return hf->ReadInt32(&static_cast<Counted*>(d)->v);
    }
    const Char* GetResourceSym() override { return "COUNTED"; }
};

TEST(CustomDataType, CopiedComparedAndFreedThroughItsClass) {
    static CountedType type;
    ASSERT_TRUE(nbx::host::DataTypeRegistry::add(&type, 0));
    EXPECT_FALSE(nbx::host::DataTypeRegistry::add(&type, 0));   // id taken
    {
        Counted c;
        c.v = 4;
        BaseContainer a;
        a.SetData(1, GeData(CountedType::kId, c));
        BaseContainer b = a;
        EXPECT_EQ(type.live, 2);
        EXPECT_EQ(a, b);
        static_cast<Counted*>(b.GetCustomDataType(1, CountedType::kId))->v = 5;
        EXPECT_EQ(static_cast<Counted*>(a.GetCustomDataType(1, CountedType::kId))->v, 4);
        EXPECT_NE(a, b);
        GeData moved(std::move(*b.GetDataPointer(1)));
        EXPECT_EQ(type.live, 2);
        b.SetData(1, GeData(7));   // replaces the (moved-from) value
        a.RemoveData(1);
        EXPECT_EQ(type.live, 1);
    }
    EXPECT_EQ(type.live, 0);
    // An unregistered type gives an empty value.
    EXPECT_EQ(GeData(1900011, Counted()).GetType(), DA_NIL);
}

TEST(HyperFile, TokensReadBackInOrderAndAWrongReadSticks) {
    HyperFile out;
    out.WriteInt32(-5);
    out.WriteFloat32(0.1f);
    out.WriteFloat64(0.1);
    out.WriteBool(true);
    out.WriteString("käse");
    out.WriteFilename("/tmp/x");
    HyperFile in(out.GetTokens());
    Int32 i = 0;
    Float32 f = 0;
    Float64 d = 0;
    Bool b = false;
    String s;
    Filename fn;
    EXPECT_TRUE(in.ReadInt32(&i) && in.ReadFloat32(&f) && in.ReadFloat64(&d) && in.ReadBool(&b) &&
                in.ReadString(&s) && in.ReadFilename(&fn));
    EXPECT_EQ(i, -5);
    EXPECT_EQ(f, 0.1f);
    EXPECT_EQ(d, 0.1);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, String("käse"));
    EXPECT_EQ(fn, Filename("/tmp/x"));
    EXPECT_FALSE(in.ReadInt32(&i));   // past the end

    HyperFile wrong(out.GetTokens());
    EXPECT_FALSE(wrong.ReadFloat32(&f));   // an Int32 comes first
    EXPECT_FALSE(wrong.ReadInt32(&i));     // and the stream stays broken
}

TEST(Gradient, SamplesKnotsWithBiasInterpolationAndClamping) {
    Gradient g;
    g.InsertKnot({Vector(0, 0, 0), 1.0, 0.0, 0.5, 0});
    g.InsertKnot({Vector(1, 1, 1), 2.0, 1.0, 0.5, 0});   // brightness 2: white * 2
    g.SetData(nbx::host::gradient_interpolation_entry(), GeData(GRADIENT_INTERPOLATION_LINEAR_R15));
    g.InitRender(InitRenderStruct());
    EXPECT_EQ(g.CalcGradientPixel(-1.0), Vector(0, 0, 0));
    EXPECT_EQ(g.CalcGradientPixel(0.25), Vector(0.5, 0.5, 0.5));
    EXPECT_EQ(g.CalcGradientPixel(0.75), Vector(1, 1, 1));   // clamped
    g.SetData(GRADIENT_UNCLAMPED, GeData(true));
    g.InitRender(InitRenderStruct());
    EXPECT_EQ(g.CalcGradientPixel(0.75), Vector(1.5, 1.5, 1.5));
    // Bias 0.25: half way at a quarter of the span.
    GradientKnot k = g.GetKnot(0);
    k.bias = 0.25;
    g.SetKnot(0, k);
    g.InitRender(InitRenderStruct());
    EXPECT_NEAR(g.CalcGradientPixel(0.25).x, 1.0, 1e-12);
    // Smooth: the derivative vanishes at the knots.
    k.bias = 0.5;
    g.SetKnot(0, k);
    g.SetData(nbx::host::gradient_interpolation_entry(), GeData(GRADIENT_INTERPOLATION_SMOOTH_R15));
    g.InitRender(InitRenderStruct());
    EXPECT_NEAR(g.CalcGradientPixel(0.01).x, 2.0 * (3 * 1e-4 - 2 * 1e-6), 1e-12);
    // The alpha part exists only in colour-and-alpha mode.
    EXPECT_EQ(g.GetAlphaGradient(), nullptr);
    g.SetData(GRADIENT_MODE, GeData(GRADIENTMODE_COLORALPHA));
    ASSERT_NE(g.GetAlphaGradient(), nullptr);
    EXPECT_EQ(g.GetAlphaGradient()->GetKnotCount(), 0);
}

}  // namespace
