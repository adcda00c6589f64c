// The plug-in's custom data types: the cache list's value and stored form,
// the biased spline's stored form, comparison and arithmetic.

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/ui/cache_list.h"
#include "C4D/ui/prefs_dialog.h"
#include "nbxsdk/host.h"
#include "tests/C4D/plugin_host.h"

namespace nbx {
namespace {

// Checks two custom data types by sending values through their stored form and back, then
// exercises comparison, folder creation and spline arithmetic. Most stored-form tests start from
// written(), which returns a new HyperFile built from the tokens WriteData produced, so reading
// does not depend on the state of the file that was written. From that token list the tests build
// older, cut or altered files and check which ones ReadData accepts. The CacheFolders test works
// on real folders under the test home, and the last test calls the spline type's operations by
// number.
HyperFile written(CustomDataTypeClass& type, const CustomDataType& value) {
    HyperFile out;
    EXPECT_TRUE(type.WriteData(&value, &out));
    return HyperFile(out.GetTokens());
}

TEST(CacheListType, StoredFormKeepsNonAsciiNamesAndTheAlternateBaseOnlyFromLevelOne) {
    CacheListDataType type;
    CacheList v;
    v.basePath = "/données/caches";
    v.cacheFolder = "Cache 001 ☁";
    v.alternateBasePath = "/mnt/réseau";
    HyperFile hf = written(type, v);
    ASSERT_EQ(hf.GetTokens().size(), 3u);
    EXPECT_EQ(hf.GetTokens()[1].s, "Cache 001 ☁");   // base, folder, alternate

    CacheList back;
    // The last argument is the stored level; at level 1 the third string is read as the alternate
    // base.
    ASSERT_TRUE(type.ReadData(&back, &hf, 1));
    EXPECT_EQ(type.Compare(&v, &back), 0);

    // Written by a level-0 version: two strings, no alternate base.
    std::vector<HyperFileToken> old(hf.GetTokens().begin(), hf.GetTokens().begin() + 2);
    HyperFile level0(old);
    CacheList older;
    ASSERT_TRUE(type.ReadData(&older, &level0, 0));
    EXPECT_EQ(older.cacheFolder, v.cacheFolder);
    EXPECT_TRUE(older.alternateBasePath.empty());
    // One string where level 1 stores three: the read has to report failure rather than accept a
    // base without its folder.
    HyperFile cut(std::vector<HyperFileToken>(hf.GetTokens().begin(), hf.GetTokens().begin() + 1));
    EXPECT_FALSE(type.ReadData(&older, &cut, 1));
}

// A path of the stored form that holds a NUL would be read by the system
// only up to it, naming another folder: the value is refused, whichever of
// the three paths holds it.
TEST(CacheListType, APathHoldingANulIsRefused) {
    CacheListDataType type;
    for (size_t at = 0; at < 3; ++at) {
        SCOPED_TRACE(at);
        std::vector<HyperFileToken> tokens(3);
        const char* texts[] = {"/base", "Cache 001", "/alternate"};
        for (size_t i = 0; i < 3; ++i) {
            tokens[i].kind = HyperFileToken::Kind::String;
            tokens[i].s = texts[i];
        }
        // The explicit length 2 matters: built from the bare literal, the string would end at the
        // NUL and nothing would be appended.
        tokens[at].s += std::string("\0b", 2);
        HyperFile hf(tokens);
        CacheList v;
        EXPECT_FALSE(type.ReadData(&v, &hf, 1));
    }
}

TEST(CacheListType, ANewBaseEmptiesTheFolderUnlessItIsTheSameAfterNormalising) {
    CacheList v;
    v.basePath = "/b";
    v.cacheFolder = "Cache 002";
    // "/a/../b" normalises to "/b", the base already set, so the folder stays; the path itself is
    // still stored as it was given.
    v.setBasePath("/a/../b");
    EXPECT_EQ(v.cacheFolder, "Cache 002");
    EXPECT_EQ(v.basePath, "/a/../b");
    v.setBasePath("/c");
    EXPECT_TRUE(v.cacheFolder.empty());

    CacheList a, b;
    a.basePath = "/a";
    a.cacheFolder = "z";
    b.basePath = "/b";
    b.alternateBasePath = "/a";
    // The folders alone would order these the other way, since "z" sorts after the empty string,
    // so -1 can only come from comparing the bases first.
    EXPECT_EQ(CacheList::compare(a, b), -1);   // the base decides first
    EXPECT_EQ(CacheList::compare(b, a), 1);
}

class CacheFolders : public test::PluginHost {};

TEST_F(CacheFolders, CreatingOnAnEmptyListMakesTheBaseAndTheFirstFreeNumberedFolders) {
    namespace fs = boost::filesystem;
    get_prefs_container();  // the default preference: the home folder
    BaseDocument* unsaved = load(scene(""));
    CacheList list;
    // Without create, an empty list has no folder to name: the result is empty and the list is
    // left unchanged.
    EXPECT_TRUE(list.getCacheDir(unsaved, false, false).empty());
    EXPECT_TRUE(list.basePath.empty());

    const fs::path dir = list.getCacheDir(unsaved, true, false);
    const fs::path base = fs::path(test::temp_home()) / "Nimbrel Caches 001";
    EXPECT_EQ(list.basePath, base);
    EXPECT_EQ(list.cacheFolder, "Cache 001");
    EXPECT_EQ(dir, base / "Cache 001");
    EXPECT_TRUE(fs::is_regular_file(dir / "LastSimState.bcf"));
    EXPECT_EQ(fs::file_size(dir / "LastSimState.bcf"), 0u);

    // A gap is filled first, then the next number.
    fs::remove_all(dir);
    // "Cache 001" was just removed and "Cache 002" exists, so the first free number is 1. That
    // call creates 001 again, which leaves 003 for the one after it.
    fs::create_directories(base / "Cache 002");
    // A folder name already in the list is used as it stands; clearing it is what makes the next
    // call choose a number.
    list.cacheFolder.clear();
    EXPECT_EQ(list.getCacheDir(unsaved, true, false), base / "Cache 001");
    list.cacheFolder.clear();
    EXPECT_EQ(list.getCacheDir(unsaved, true, false), base / "Cache 003");
    // Without create, a folder not made yet is still named.
    list.cacheFolder = "Cache 009";
    EXPECT_EQ(list.getCacheDir(unsaved, false, false), base / "Cache 009");
    EXPECT_FALSE(fs::exists(base / "Cache 009"));
    // A folder that leads out of its base is refused; nothing is made.
    for (const char* bad : {"../x", "/tmp/x", "a/b", ".."}) {
        list.cacheFolder = bad;
        EXPECT_TRUE(list.getCacheDir(unsaved, true, false).empty()) << bad;
    }
    // Joined to the base, "../x" would land in the home folder and "a/b" would create "a" inside
    // the base; neither may exist after the refusals.
    EXPECT_FALSE(fs::exists(fs::path(test::temp_home()) / "x"));
    EXPECT_FALSE(fs::exists(base / "a"));
    // The world container outlives this test, and the preferences tests begin by asserting that
    // this entry is absent.
    GetWorldContainerInstance()->RemoveData(kPrefsId);
}

// Each knot gets two different modes, so a stored form that swapped the incoming and outgoing mode
// would be noticed.
RationalSpline curve(std::initializer_list<std::array<float, 2>> points) {
    RationalSpline s;
    for (const auto& p : points) s.add_knot(p[0], p[1], RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SLOPE);
    return s;
}

TEST(BiasedSplineType, StoredFormRestoresKnotsBiasesAndTheView) {
    BiasedSplineDataTypeClass type;
    BiasedSplineData v;
    v.curve = curve({{0.0f, 0.0f}, {0.25f, 0.75f}, {1.0f, 1.0f}});
    v.curve.set_knot_bias_in(1, 0.3f);
    v.curve.set_knot_bias_out(1, 0.8f);
    v.view_origin_x = -0.125;
    v.view_origin_y = 0.1;
    // One third has no exact binary form, so the exact comparison after reading shows that the
    // full double is stored, not a float.
    v.view_scale_x = 1.0 / 3.0;
    v.view_scale_y = 0.00390625;
    v.view_valid = true;
    HyperFile hf = written(type, v);
    // The first token is a tag that identifies the form; ReadData accepts or refuses the file by
    // it.
    EXPECT_EQ(hf.GetTokens()[0].i, 0x52533032);

    BiasedSplineData back;
    ASSERT_TRUE(type.ReadData(&back, &hf, 0));
    ASSERT_EQ(back.curve.knot_count(), 3);
    for (int i = 0; i < 3; ++i) {
        const auto& a = v.curve.knots()[i];
        const auto& b = back.curve.knots()[i];
        EXPECT_EQ(std::vector<float>({a.x, a.y, a.bias_in, a.bias_out}), std::vector<float>({b.x, b.y, b.bias_in, b.bias_out}));
        EXPECT_EQ(a.mode_in, b.mode_in);
        EXPECT_EQ(a.mode_out, b.mode_out);
    }
    EXPECT_EQ(back.view_scale_x, 1.0 / 3.0);
    EXPECT_EQ(back.view_origin_y, 0.1);
    EXPECT_TRUE(back.view_valid);
    EXPECT_EQ(type.Compare(&v, &back), 0);

    // The older form has no view block; one cut short inside it leaves the view unread.
    const auto& tokens = hf.GetTokens();
    // The view block is the last five tokens: two origins, two scales and the valid flag. The cut
    // file keeps three of them.
    const size_t view_at = tokens.size() - 5;
    std::vector<HyperFileToken> old(tokens.begin(), tokens.begin() + static_cast<long>(view_at));
    old[0].i = 0x52533031;
    std::vector<HyperFileToken> cut(tokens.begin(), tokens.begin() + static_cast<long>(view_at + 3));
    for (auto* t : {&old, &cut}) {
        HyperFile in(*t);
        BiasedSplineData r;
        // Set beforehand, so that false afterwards shows the read itself cleared the flag.
        r.view_valid = true;
        ASSERT_TRUE(type.ReadData(&r, &in, 0));
        EXPECT_EQ(r.curve.knot_count(), 3);
        EXPECT_FALSE(r.view_valid);
        EXPECT_EQ(r.view_scale_x, 1.0);
    }
    // Another tag, or knots cut short, do not read.
    std::vector<HyperFileToken> other = tokens;
    other[0].i = 0x52533033;
    std::vector<HyperFileToken> short_knots(tokens.begin(), tokens.begin() + 12);
    for (auto* t : {&other, &short_knots}) {
        HyperFile in(*t);
        BiasedSplineData r;
        EXPECT_FALSE(type.ReadData(&r, &in, 0));
    }
}

TEST(BiasedSplineType, CompareThenArithmeticAndKeyInterpolation) {
    BiasedSplineDataTypeClass& type = biased_spline_data_type();
    test::register_plugin_types();   // values in GeData need their registered class
    EXPECT_EQ(type.GetCalculationFlags(), 1606671);

    BiasedSplineData a, b;
    a.curve = curve({{0.0f, 0.0f}, {1.0f, 1.0f}});
    b.curve = a.curve;
    a.channel = "density";
    b.channel = "fuel";
    // The curves are equal here, so the channel names decide: "density" sorts before "fuel".
    EXPECT_EQ(type.Compare(&a, &b), -1);
    EXPECT_EQ(type.Compare(&b, &a), 1);
    b.curve = curve({{0.0f, 0.0f}, {1.0f, 0.5f}});
    // The expected sign comes from the curve's own ordering, so the test requires only that the
    // curve outranks the channel, not which curve is smaller.
    const Int32 by_curve = a.curve < b.curve ? -1 : 1;
    EXPECT_EQ(type.Compare(&a, &b), by_curve);
    Int32 compared = 0;
    // This operation writes a plain Int32 through the destination pointer, hence the cast; the
    // other calls here write a whole BiasedSplineData.
    type.Calculate(1024, &a, &b, reinterpret_cast<CustomDataType*>(&compared), 0.0);
    EXPECT_EQ(compared, by_curve);

    BiasedSplineData out;
    type.Calculate(1048576, &b, nullptr, &out, 0.0);   // divided by the smallest step instead of 0
    EXPECT_FLOAT_EQ(out.curve.knots()[1].y, static_cast<float>(0.5 / 2.220446049250313e-16));
    // The result takes its channel from the first operand, as out had none of its own.
    EXPECT_EQ(out.channel, "fuel");
    // At knot 1 this is 1.0 * 0.25 + 0.5 * 0.75 = 0.625. The number weights the first operand, the
    // reverse of InterpolateKeys below, where a mix of 0 gives the first key.
    type.Calculate(32768, &a, &b, &out, 0.25);          // a * 0.25 + b * 0.75
    EXPECT_FLOAT_EQ(out.curve.knots()[1].y, 0.25f + 0.375f);
    type.Calculate(1, nullptr, nullptr, &out, 0.0);
    EXPECT_EQ(out.curve.knot_count(), 0);

    for (const double mix : {0.0, 1.0}) {
        GeData res;
        ASSERT_TRUE(type.InterpolateKeys(res, GeData(CUSTOMDATATYPE_BIASED_SPLINE, a),
                                         GeData(CUSTOMDATATYPE_BIASED_SPLINE, b), mix, 0));
        const auto* r = static_cast<const BiasedSplineData*>(res.GetCustomDataType(CUSTOMDATATYPE_BIASED_SPLINE));
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->curve == (mix == 0.0 ? a.curve : b.curve));
        // The channel comes from the first key even at mix 1, where the curve is entirely the
        // second's.
        EXPECT_EQ(r->channel, "density");
    }
}

}  // namespace
}  // namespace nbx
