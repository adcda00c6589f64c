/*
 * Holds the parameter descriptions of the container and the tag to fixed tables, and the values in
 * new nodes to those descriptions. The tables are parsed into maps from id to type name, the form
 * that read_description returns, so the two compare directly. A second mapping turns the same type
 * names into the value types a node stores. A parameter added, removed or retyped in a description
 * therefore needs the same change in its table.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

// Every parameter of the container with its kind: b Bool, i Int32 (choices
// included), f Float, v Vector, t Time, s String, n Filename, g gradient,
// c biased spline, l cache list, u button.
constexpr const char* kContainerParameters = R"(
1001f 1002f 1003f 1004f 1005f 1010f 1011f 1012f 1013f 1014f 1015f 1016f
1018f 1020f 1028s 1032b 1033v 1035b 1036b 1037g 1039f 1040f 1041c 1042f
1052i 1063f 1070b 1074b 1085b 1087i 1088f 1089i 1090g 1106b 1107b 1108b
1109b 1110b 1111b 1112b 1117t 1118b 1119n 1120b 1121v 1122v 1123b 1124b
1127f 1132f 1136b 1137b 1140f 1141f 1146f 1147f 1148f 1149f 1150v 1151i
1161l 1162i 1170i 1178i 1181f 1182f 1186i 1200c 1201c 1202g 1203g 1204f
1205f 1206f 1207i 1217t 1218s 1219f 1234f 1237b 1241f 1244f 1245b 1247v
1248f 1250i 1258f 1260f 1261t 1262f 1263b 1266b 1267f 1268f 1269f 1270f
1271f 1272f 1273f 1279f 1280i 1288i 1289i 1294b 1295b 1296b 1297b 1299f
1300f 1301f 1302f 1303f 1304t 1305t 1306t 1308b 1309b 1310b 1311b 1312b
1313b 1315f 1316b 1321i 1322c 1324g 1325b 1335i 1339g 1346f 1347f 1349b
1350b 1352b 1353b 1356f 1357f 1358f 1359f 1363f 1364b 1365f 1366f 1367f
1369i 1370c 1371f 1372i 1375f 1376b 1379f 1380f 1381f 1382f 1383b 1384i
1385i 1386f 1387f 1388f 1390f 1392f 1393f 1394f 1395f 1397f 1399i 1400f
1401c 1402f 1403f 1407b 1408b 1409c 1410t 1411t 1412b 1416i 1420b 1421i
1422c 1423i 1424i 1428f 1429v 1054712s 1054713s
1017f 1065f 1066f 1138b 1139u 1154f 1155f 1156f 1157f 1158f 1225s 1226s 1227s 1228b 1229b
1230b 1231b 1232b 1257s 1293u 1298b 1333f 1334f 1340f 1341f 1351b 1378f 1391f 1431b)";

// Written like the container's table, with two more kinds: x in/exclude list and k link. Ids are
// separate for each node type: 1040 is an Int32 here but a Float in the container.
constexpr const char* kTagParameters = R"(
1057b 1044i 1045f 1006x 1047k 1001f 1002f 1004f 1067f 1039i 1040i 1041i 1066i 1046f 1005f 1035v
1032f 1003b 1059i 1058b 1013f 1020b 1050i 1051c)";

std::map<Int32, std::string> expected(const char* table) {
    static const std::map<char, std::string> kinds = {
        {'b', "bool"},     {'i', "int32"},    {'f', "float"},    {'v', "vector"},         {'t', "time"},
        {'s', "string"},   {'n', "filename"}, {'g', "gradient"}, {'c', "custom:1025069"}, {'l', "custom:1024587"},
        {'x', "inexclude"}, {'k', "link"}, {'u', "button"}};
    std::map<Int32, std::string> out;
    std::istringstream in(table);
    // std::stoi stops at the letter, so "1041c" gives id 1041 and kind c, "custom:1025069". An
    // unknown letter makes at() throw, and an id listed twice keeps its last kind.
    for (std::string item; in >> item;) out[std::stoi(item)] = kinds.at(item.back());
    return out;
}

// The value type a description type is stored as.
Int32 stored_type(const std::string& type) {
    static const std::map<std::string, Int32> types = {
        {"bool", DA_BOOL},         {"int32", DA_LONG},     {"float", DA_REAL},
        {"vector", DA_VECTOR},     {"time", DA_TIME},      {"string", DA_STRING},
        {"filename", DA_FILENAME}, {"link", DA_ALIASLINK}, {"gradient", CUSTOMDATATYPE_GRADIENT},
        {"inexclude", CUSTOMDATATYPE_INEXCLUDE_LIST}};
    // The number after the prefix is itself the stored type: "custom:1025069" gives 1025069.
    if (type.rfind("custom:", 0) == 0) return std::stoi(type.substr(7));
    // Buttons have no entry, so a node that stored a value for one would make this throw.
    return types.at(type);
}

class DescriptionTest : public PluginHost {};

TEST_F(DescriptionTest, DescriptionsHoldEveryParameterWithItsType) {
    EXPECT_EQ(read_description("Ovolume"), expected(kContainerParameters));
    EXPECT_EQ(read_description("Tvolume"), expected(kTagParameters));
}

// What a new node stores matches its description, so scenes read back what
// the container and tag wrote.
TEST_F(DescriptionTest, NewNodesStoreTheDescribedTypes) {
    BaseDocument* doc = load(scene(R"({"name": "Mesh", "type": 5100})"));
    BaseObject* op = add_container(doc);
    BaseTag* tag = object(doc, "/Mesh")->MakeTag(ID_VOLUME_TAG);
    const std::pair<const BaseContainer*, std::map<Int32, std::string>> nodes[] = {
        {op->GetDataInstance(), read_description("Ovolume")}, {tag->GetDataInstance(), read_description("Tvolume")}};
    for (const auto& [bc, description] : nodes) {
        // The check runs one way: each stored value must be described, but a described parameter
        // without a stored value passes.
        for (Int32 i = 0; i < bc->GetEntryCount(); ++i) {
            const Int32 id = bc->GetIndexId(i);
            // Must end the test on failure, since description.at(id) below would throw for an
            // unknown id.
            ASSERT_TRUE(description.count(id)) << "undescribed parameter " << id;
            EXPECT_EQ(bc->GetType(id), stored_type(description.at(id))) << "parameter " << id;
        }
    }
}

}  // namespace
}  // namespace nbx::test
