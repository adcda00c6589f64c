// The example scenes beside the plume (examples/), each simulated on a
// coarse grid over its first frames through the headless host, as a user
// runs them: each must emit what it sets out to and move it the way it
// says (up with its heat, or along with its moving source).

#include <fstream>
#include <map>
#include <string>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// A channel's content in a cache frame: the sum of its cells and their
// centre, in cells of the frame's grid (y up, as in the scene).
struct Content {
    double total = 0.0;
    double centre[3] = {0.0, 0.0, 0.0};
};

Content content_of(const std::string& file, const std::string& channel) {
    Content c;
    SimulationCacheFrame frame(file, 4);
    if (!frame.read()) return c;
    const auto it = frame.channels().find(channel);
    if (it == frame.channels().end()) return c;
    MField f = frame.get_field(channel);
    if (!f.valid()) return c;
    const FieldT<float>& v = f.cpu();
    const Int3 o = it->second.origin;
    for (int k = 0; k < v.nz(); ++k)
        for (int j = 0; j < v.ny(); ++j)
            for (int i = 0; i < v.nx(); ++i) {
                const double w = std::max(0.0f, v(i, j, k));
                c.total += w;
                c.centre[0] += w * (o.x + i);
                c.centre[1] += w * (o.y + j);
                c.centre[2] += w * (o.z + k);
            }
    if (c.total > 0.0)
        for (double& x : c.centre) x /= c.total;
    return c;
}

// The example `name` in a folder of its own, on cells of `voxel`
// centimetres, frames 0 to `last`.
std::string coarse_example(const std::string& name, const std::string& voxel, int last) {
    const fs::path dir = make_temp_dir(name);
    std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/examples/" + name + "/" + name + ".json");
    text = boost::regex_replace(text, boost::regex(R"("1219": [0-9.]+)"), "\"1219\": " + voxel);
    text = boost::regex_replace(text, boost::regex(R"("max": \{"frame": [0-9]+\})"),
                                "\"max\": {\"frame\": " + std::to_string(last) + "}");
    std::ofstream(dir / (name + ".json")) << text;
    return (dir / (name + ".json")).string();
}

TEST(Examples, EachEmitsAndMovesWhatItSetsOutTo) {
    const struct {
        const char* name;
        const char* voxel;
        int last;
        const char* channel;   // what the example emits, or makes
        int axis;              // the way it moves: 0 along x, 1 up
        double distance;       // at least, in cells, from frame 2 to the last
    } cases[] = {
        {"big_plume", "10.0", 16, "density", 1, 2.0},
        {"fire", "5.0", 16, "burn", 1, 1.0},         // flames over the burner
        {"fire", "5.0", 16, "density", 1, 2.0},      // the smoke of the burnt fuel rises
        {"moving_emitter", "5.0", 24, "density", 0, 5.0},
        {"particle_source", "6.0", 16, "density", 1, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.channel);
        const std::string scene = coarse_example(c.name, c.voxel, c.last);
        const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                                  "' command simulate wait");
        ASSERT_EQ(r.exit_code, 0) << r.text();
        const std::map<int, std::string> frames =
            cache_frame_files(fs::path(scene).parent_path() / "caches" / "Cache 001");
        ASSERT_EQ(frames.size(), size_t(c.last) + 1) << r.text();
        const Content early = content_of(frames.at(2), c.channel);
        const Content late = content_of(frames.at(c.last), c.channel);
        EXPECT_GT(early.total, 0.0);
        EXPECT_GT(late.total, 0.0);
        EXPECT_GE(late.centre[c.axis] - early.centre[c.axis], c.distance)
            << "from " << early.centre[c.axis] << " to " << late.centre[c.axis];
    }
}

}  // namespace
}  // namespace nbx::test
