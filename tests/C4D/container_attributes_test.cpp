// The container in the attribute manager: hidden parameters, enabling, the
// cache information and edits, as the host's manager shows and sends them.
#include <locale>
#include <set>

#include <gtest/gtest.h>

#include "Core/io/simulation_cache.h"
#include "nbxsdk/ui/attribute_manager.h"
#include "tests/C4D/plugin_host.h"
#include "tests/Core/framework/api_test_util.h"

namespace nbx::test {
namespace {

using nbx::host::AttributeManager;

// Decimal comma and digit grouping, as a host may set them for its user.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class ContainerAttributesTest : public PluginHost {
protected:
    // The container "C" of a scene with these parameters (JSON members).
    BaseObject* container(const std::string& params) {
        doc_ = load(scene(R"({"name": "C", "type": 1023131, "params": {)" + params + "}}"));
        return object(doc_, "/C");
    }
    AttributeManager::Row row(BaseObject* op, Int32 id) {
        AttributeManager am;
        EXPECT_TRUE(am.select(op));
        AttributeManager::Row r;
        EXPECT_TRUE(am.row(id, &r)) << id;
        return r;
    }
    BaseDocument* doc_ = nullptr;
};

TEST_F(ContainerAttributesTest, CacheInformationTextsIgnoreTheProcessLocale) {
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    struct Case {
        IntBox box;
        double seconds;
        int64_t frame;
        const char *cells, *time, *number;
    } const cases[] = {
        {{{-10, 0, 5}, {189, 99, 54}}, 75.25, 1234, "200x100x50 (1.00MV) at (-10,0,5)", "1m15.250s", "1234"},
        {{{0, 0, 0}, {9, 9, 8}}, 5.5, 3, "10x10x9 (900V) at (0,0,0)", "5.500s", "3"},
        {IntBox::empty_box(), 0.0, 0, "0x0x0 (0V) at (2147483647,2147483647,2147483647)", "0.000s", "0"},
    };
    for (const Case& c : cases) {
        const CacheInfoTexts t = cache_info_texts(c.box, c.seconds, c.frame);
        EXPECT_EQ(t.cells, c.cells);
        EXPECT_EQ(t.time, c.time);
        EXPECT_EQ(t.frame, c.number);
    }
    // The status line too.
    BaseObject* op = container(R"("1033": [100.0, 100.0, 100.0])");
    EXPECT_EQ(op->GetDataInstance()->GetString(OVOLUME_STATUS).Utf8().rfind("53x53x53, 0.1MV - CPU ", 0), 0u);
    std::locale::global(saved);
}

// The manager reads 1225 and so gets the group computed from the frame at
// the document time; without a cache or a frame the texts are empty and the
// flags keep their values.
TEST_F(ContainerAttributesTest, CacheInformationComesFromTheFrameShown) {
    const std::string root = make_temp_dir("info");
    auto cache = [&](const char* folder) {
        return R"("1161": {"data": 1024587, "level": 1, "hf": [["str", ")" + root + R"("], ["str", ")" + folder +
               R"("], ["str", ""]]})";
    };
    boost::filesystem::create_directories(root + "/A");
    const MField ones = field_of({10, 10, 9}, [](int, int, int) { return 1.0f; });
    write_frame(root + "/A", 0, {{"density", ones}, {"fuel", ones}}, {0, 0, 0}, 0.02);

    BaseObject* op = container(cache("Empty") + R"(, "1229": false, "1225": "stale", "1250": 1252)");
    EXPECT_EQ(row(op, OVOLUME_CACHE_INFO).value.GetString().Utf8(), "");
    EXPECT_FALSE(op->GetDataInstance()->GetBool(OVOLUME_CACHE_INFO_DENSITY, true));

    op = container(cache("A") + R"(, "1250": 1252)");
    EXPECT_EQ(row(op, OVOLUME_CACHE_INFO).value.GetString().Utf8(), "10x10x9 (900V) at (0,0,0)");
    const BaseContainer* bc = op->GetDataInstance();
    EXPECT_EQ(bc->GetString(OVOLUME_CACHE_INFO_FRAME).Utf8(), "0");
    EXPECT_EQ(bc->GetString(OVOLUME_CACHE_INFO_TIME).Utf8(), "0.000s");
    EXPECT_TRUE(bc->GetBool(OVOLUME_CACHE_INFO_DENSITY));
    EXPECT_TRUE(bc->GetBool(OVOLUME_CACHE_INFO_FUEL));
    EXPECT_FALSE(bc->GetBool(OVOLUME_CACHE_INFO_TEMPERATURE, true));
    EXPECT_FALSE(bc->GetBool(OVOLUME_CACHE_INFO_VELOCITY, true));
}

TEST_F(ContainerAttributesTest, HideRulesFollowTheModes) {
    const std::set<Int32> blackbody = {1265, 1127, 1234, 1300, 1301, 1302, 1299, 1403, 1293};
    struct Case {
        const char* params;
        std::set<Int32> hidden, shown;
    } const cases[] = {
        {R"("1178": 1179)", blackbody, {1037, 1042}},
        {R"("1178": 1180)", {1037, 1042}, blackbody},
        {R"("1335": 1336)", {1353, 1087, 1088, 1346, 1347}, {1089, 1237, 1139, 1140, 1141, 1090, 1335}},
        {R"("1335": 1338)", {1346, 1347}, {1087, 1088, 1353}},
        {R"("1335": 1345)", {1087, 1088}, {1346, 1347, 1353}},
        {R"("1372": 1373)", {1040, 1306}, {1375}},
        {R"("1372": 1374)", {1375}, {1040, 1306}},
    };
    for (const Case& c : cases) {
        BaseObject* op = container(c.params);
        AttributeManager am;
        ASSERT_TRUE(am.select(op));
        std::set<Int32> hidden;
        for (const AttributeManager::Row& r : am.rows())
            if (r.hidden) hidden.insert(r.id);
        for (Int32 id : c.hidden) EXPECT_TRUE(hidden.count(id)) << c.params << ": " << id << " shown";
        for (Int32 id : c.shown) EXPECT_FALSE(hidden.count(id)) << c.params << ": " << id << " hidden";
    }
    // The viewport's own switches go while the viewport draws.
    for (const bool drawing : {false, true}) {
        GetWorldContainerInstance()->SetBool(1008, drawing);
        BaseObject* op = container("");
        EXPECT_EQ(row(op, 1351).hidden, drawing);
        EXPECT_EQ(row(op, 1352).hidden, drawing);
    }
    GetWorldContainerInstance()->RemoveData(1008);
    Description d;
    Int32 flags = 0;
    BaseObject* op = container("");
    ASSERT_TRUE(data_of(op)->GetDDescription(op, &d, flags));
    EXPECT_TRUE(flags & DESCFLAGS_DESC_LOADED);
    for (Int32 id : {1037, 1202, 1324, 1203}) EXPECT_EQ(d.GetParameterI(DescLevel(id))->GetInt32(DESC_GRADIENT_SETTING), 1);
}

TEST_F(ContainerAttributesTest, EnablingFollowsChannelsAndModes) {
    const std::set<Int32> blackbody = {1265, 1127, 1234, 1300, 1301, 1302, 1299, 1403, 1293};
    struct Case {
        const char* params;
        std::set<Int32> enabled, disabled;
    } const cases[] = {
        // No fire channel: the whole fire group, gradient and blackbody included.
        {R"("1162": 1185, "1178": 1179)",
         {},
         {1200, 1042, 1182, 1272, 1178, 1170, 1181, 1390, 1392, 1395, 1037, 1127, 1293, 1041}},
        // A fire channel: exactly one of the gradient and the blackbody group.
        {R"("1162": 1098, "1178": 1179)", {1037, 1200, 1178}, blackbody},
        {R"("1162": 1098, "1178": 1180)", blackbody, {1037}},
        {R"("1108": false, "1123": true)", {}, {1294, 1013, 1305, 1012, 1005, 1122, 1268}},
        {R"("1108": true, "1123": false)", {1294, 1013, 1305}, {1268}},
        {R"("1108": true, "1123": true)", {1268}, {}},
        {R"("1146": 0.0)", {}, {1147, 1356, 1321, 1322}},
        {R"("1146": 2.0, "1321": 1185)", {1147, 1356, 1321}, {1322}},
        {R"("1335": 1336)", {}, {1089, 1237, 1140, 1139}},
        {R"("1335": 1345, "1416": 1417, "1237": false)", {1089, 1237, 1140, 1141, 1139, 1090}, {1420}},
        {R"("1186": 1185)", {}, {1201, 1202, 1018, 1280, 1020, 1383}},
        {R"("1186": 1097, "1280": 1284, "1383": true)", {1201, 1020}, {1367, 1383, 1384}},
        {R"("1365": 0.0, "1408": true)", {1409}, {1366}},
        {"", {}, {1228, 1298, 1229, 1230, 1231, 1232, 1257}},
    };
    for (const Case& c : cases) {
        BaseObject* op = container(c.params);
        AttributeManager am;
        ASSERT_TRUE(am.select(op));
        std::set<Int32> enabled;
        for (const AttributeManager::Row& r : am.rows())
            if (r.enabled) enabled.insert(r.id);
        for (Int32 id : c.enabled) EXPECT_TRUE(enabled.count(id)) << c.params << ": " << id << " disabled";
        for (Int32 id : c.disabled) EXPECT_FALSE(enabled.count(id)) << c.params << ": " << id << " enabled";
    }
}

// The manager's edit: the value, then the change notice the container
// answers (here the status line); hidden, disabled and mistyped values and
// pressing what is no button are refused.
TEST_F(ContainerAttributesTest, EditsGoThroughTheManagerAsAUserMakesThem) {
    BaseObject* op = container(R"("1033": [100.0, 100.0, 100.0], "1108": false)");
    AttributeManager am;
    ASSERT_TRUE(am.select(op));
    std::string why;
    ASSERT_TRUE(am.set(OVOLUME_VOXEL_SIZE, GeData(Float(5.0)), &why)) << why;
    const BaseContainer* bc = op->GetDataInstance();
    EXPECT_EQ(bc->GetFloat(OVOLUME_VOXEL_SIZE), 5.0);
    EXPECT_EQ(bc->GetString(OVOLUME_STATUS).Utf8().rfind("23x23x23, ", 0), 0u);
    EXPECT_FALSE(am.set(OVOLUME_TEMPERATURE_DISSIPATION, GeData(Float(0.5)), &why));
    EXPECT_EQ(why, "parameter 1013 is disabled");
    EXPECT_FALSE(am.set(OVOLUME_VOXEL_SIZE, GeData(Int32(5)), &why));
    EXPECT_FALSE(am.set(1040, GeData(Float(1.0)), &why));   // hidden under the default burn mode
    EXPECT_EQ(why, "parameter 1040 is hidden");
    EXPECT_FALSE(am.press(OVOLUME_VOXEL_SIZE, &why));
    EXPECT_FALSE(am.set(99999, GeData(Float(1.0)), &why));
}

// The test host's plug-in folder has no icon file: the icon stays empty and
// the request unfilled (nbxhost, with the shipped resources, shows it).
TEST_F(ContainerAttributesTest, IconRequestStaysUnfilledWithoutTheIconFile) {
    BaseObject* op = container("");
    IconData icon;
    GetCustomIconData request;
    request.dat = &icon;
    op->Message(MSG_GETCUSTOMICON, &request);
    EXPECT_FALSE(request.filled);
    EXPECT_EQ(icon.bmp, nullptr);
    GetCustomIconData no_record;
    op->Message(MSG_GETCUSTOMICON, &no_record);
    EXPECT_FALSE(no_record.filled);
    // The emitter tag loads its icon into the bitmap offered; a file that
    // does not load leaves the record unfilled.
    BaseTag* tag = op->MakeTag(ID_VOLUME_TAG);
    BaseBitmap offered;
    IconData tag_icon;
    tag_icon.bmp = &offered;
    GetCustomIconData tag_request;
    tag_request.dat = &tag_icon;
    tag->Message(MSG_GETCUSTOMICON, &tag_request);
    EXPECT_FALSE(tag_request.filled);
}

TEST_F(ContainerAttributesTest, RgbaImagesCopyIntoBitmapsWithTheirAlpha) {
    RenderImage image;
    image.resize(3, 2);
    image.stride = 16;   // rows padded beyond their pixels
    image.pixels.assign(size_t(image.stride) * 2, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = uint8_t(10 * x);
            p[1] = uint8_t(100 + y);
            p[2] = 7;
            p[3] = uint8_t(50 * x + y);
        }
    BaseBitmap bmp;
    copy_rgba_to_bitmap(image, &bmp);
    ASSERT_EQ(bmp.GetBw(), 3);
    ASSERT_EQ(bmp.GetBh(), 2);
    ASSERT_NE(bmp.GetInternalChannel(), nullptr);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            UInt16 r, g, b;
            bmp.GetPixel(x, y, &r, &g, &b);
            EXPECT_EQ(r, 10 * x);
            EXPECT_EQ(g, 100 + y);
            EXPECT_EQ(b, 7);
            EXPECT_EQ(bmp.GetAlphaPixel(x, y), 50 * x + y);
        }
    // An empty image: no size to take, no alpha channel added.
    BaseBitmap empty;
    copy_rgba_to_bitmap(RenderImage(), &empty);
    EXPECT_EQ(empty.GetBw(), 0);
    EXPECT_EQ(empty.GetInternalChannel(), nullptr);
}

}  // namespace
}  // namespace nbx::test
