// The 2023 build in the headless host with a container bound to a volume of
// the sibling product: outside renderers calling the host function library
// get the sibling adapter's answers when its provider sits beside the
// plug-in, and a plain container's answers otherwise.
#include <fstream>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

std::string bound_scene(const std::string& dir) {
    const std::string scene = dir + "/bound.json";
    std::ofstream(scene) << R"({"format": "nbxscene", "version": 1,
      "document": {"fps": 25, "time": {"frame": 0}, "min": {"frame": 0}, "max": {"frame": 10}},
      "objects": [
        {"name": "Bound", "type": 1023131, "params": {"1054713": "vol-1", "1054712": "src-A"}},
        {"name": "Plain", "type": 1023131}]})";
    return scene;
}

// The libcall lines of one object, with its name taken out.
std::vector<std::string> answers(const HostRun& r, const std::string& path) {
    std::vector<std::string> out;
    for (size_t i = 0; i < r.lines.size(); ++i) {
        if (r.lines[i].find("[step] libcall 1023830") != 0 || r.lines[i].find(" " + path) == std::string::npos)
            continue;
        // Standard error (the provider that is not there) may come between.
        for (size_t j = i + 1; j < r.lines.size() && r.lines[j].rfind("[step] ", 0) != 0; ++j)
            if (r.lines[j].rfind("[libcall] ", 0) == 0) {
                out.push_back(r.lines[j]);
                break;
            }
    }
    return out;
}

TEST(SiblingProxy, BoundContainersAnswerThroughTheSiblingAdapter) {
    const std::string with = copy_plugin(NBX_PLUGIN_2023, "with_sibling");
    fs::copy_file(NBX_SIBLING_PROVIDER, fs::path(with).parent_path() / "quellar.so");
    const std::string without = copy_plugin(NBX_PLUGIN_2023, "without_sibling");
    const std::string dir = make_temp_dir("bound");
    const std::string scene = bound_scene(dir);
    const std::string calls = " libcall 1023830 bounds /Bound libcall 1023830 cache /Bound"
                              " libcall 1023830 bounds /Plain libcall 1023830 cache /Plain";

    HostRun r = nbxhost("--ui none --plugin " + with + " open " + scene + calls +
                        " libcall 1023830 channel /Bound density 0 0 0 libcall 1023830 shader /Bound smoke 0 0 0");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("[libcall] transform off (1, 2, 3) v1 (1, 0, 0) v2 (0, 1, 0) v3 (0, 0, 1) min (-5, -5, -5) "
                      "max (5, 5, 5)"))
        << r.text();
    EXPECT_TRUE(r.has("[libcall] cache \"quellar:src-A/vol-1\"")) << r.text();
    EXPECT_TRUE(r.has("[libcall] density (0, 0, 0) = 7")) << r.text();
    EXPECT_TRUE(r.has("[libcall] smoke (0, 0, 0) = 1 2 3 alpha ")) << r.text();
    // The plain container keeps its own answers.
    EXPECT_NE(answers(r, "/Plain"), answers(r, "/Bound"));

    // Without the provider a bound container answers as a plain one.
    r = nbxhost("--ui none --plugin " + without + " open " + scene + calls);
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(answers(r, "/Plain"), answers(r, "/Bound")) << r.text();
    EXPECT_EQ(answers(r, "/Plain").size(), 2u) << r.text();
    // Channels and shaders too (neither has a cached frame).
    for (const char* call : {" libcall 1023830 channel PATH density 0 0 0", " libcall 1023830 shader PATH smoke 0 0 0"}) {
        std::vector<std::string> results;
        for (const char* path : {"/Bound", "/Plain"}) {
            std::string step = call;
            step.replace(step.find("PATH"), 4, path);
            r = nbxhost("--ui none --plugin " + without + " open " + scene + step);
            results.push_back(std::to_string(r.exit_code));
            for (const char* kind : {"libcall", "result"})
                for (const std::string& l : r.of(kind)) results.back() += " " + l;
        }
        EXPECT_EQ(results[0], results[1]) << call;
    }
}

}  // namespace
}  // namespace nbx::test
