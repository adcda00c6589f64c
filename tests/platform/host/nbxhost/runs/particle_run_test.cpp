// Particles pushed by a simulated plume: the scene is simulated, then played
// frame by frame with the container as the emitter's particle modifier, and
// the particles' positions are written out by the host.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// The scene kept with the tests in a folder of its own (its cache folder is
// relative to it), with `from` replaced by `to` when given.
std::string scene_copy(const std::string& stem, const std::string& from = "", const std::string& to = "") {
    const fs::path dir = make_temp_dir(stem);
    std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/tests/data/host/particle_plume.json");
    if (!from.empty()) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    std::ofstream(dir / "particle_plume.json") << text;
    return (dir / "particle_plume.json").string();
}

// The mean height of the live particles at each frame, from the lines of
// the particles step ("frame F count N mean X Y Z").
std::vector<double> mean_heights(const HostRun& r, int* count) {
    std::vector<double> out;
    for (const std::string& line : r.of("particles")) {
        std::istringstream in(line);
        std::string word;
        int frame = 0;
        double x = 0, y = 0;
        in >> word >> frame >> word >> *count >> word >> x >> y;
        out.push_back(y);
    }
    return out;
}

TEST(ParticleRun, ParticlesRiseWithThePlumeAndKeepStillWithoutIt) {
    const std::string scene = scene_copy("particles");
    const std::string dump = (fs::path(scene).parent_path() / "particles.txt").string();
    const HostRun pushed = nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene +
                                   "' command simulate wait particles /Particles 0 20 '" + dump + "'");
    ASSERT_EQ(pushed.exit_code, 0) << pushed.text();
    int count = 0;
    const std::vector<double> up = mean_heights(pushed, &count);
    ASSERT_EQ(up.size(), 21u) << pushed.text();
    EXPECT_EQ(count, 100);
    for (size_t f = 1; f < up.size(); ++f) EXPECT_GT(up[f], up[f - 1]) << "frame " << f << "\n" << pushed.text();

    // The written positions say the same: every particle of the last frame
    // is above the emitter's rectangle (y 20 to 40), their mean the one shown.
    std::ifstream in(dump);
    double sum = 0;
    int lines = 0, last = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream row(line);
        int frame = 0, index = 0;
        double x, y, z;
        row >> frame >> index >> x >> y >> z;
        ++lines;
        if (frame != 20) continue;
        ++last;
        sum += y;
        EXPECT_GT(y, 20.0) << line;
    }
    EXPECT_EQ(lines, 21 * 100);
    ASSERT_EQ(last, 100);
    EXPECT_NEAR(sum / last, up.back(), 1e-6);
    EXPECT_GT(up.back(), up.front() + 10.0);

    // The same cache with the container switched off: the particles keep
    // their emitter's velocity (none) and stay where they were born.
    const std::string off = scene_copy("particles_off", R"("name": "Fire", "type": 1023131,)",
                                       R"("name": "Fire", "type": 1023131, "enabled": false,)");
    std::filesystem::copy((fs::path(scene).parent_path() / "caches").string(),
                          (fs::path(off).parent_path() / "caches").string(), std::filesystem::copy_options::recursive);
    const HostRun still = nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + off +
                                  "' particles /Particles 0 20");
    ASSERT_EQ(still.exit_code, 0) << still.text();
    const std::vector<double> flat = mean_heights(still, &count);
    ASSERT_EQ(flat.size(), 21u) << still.text();
    for (double y : flat) EXPECT_DOUBLE_EQ(y, up.front());
}

// "F I X Y Z VX VY VZ" lines of a particles step's file: position by frame
// and particle.
std::map<std::pair<int, int>, Vector> positions(const std::string& file) {
    std::map<std::pair<int, int>, Vector> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream row(line);
        int frame = 0, index = 0;
        Vector p;
        row >> frame >> index >> p.x >> p.y >> p.z;
        out[{frame, index}] = p;
    }
    return out;
}

// XP particles started where the emitter's own were born ride the same
// plume the same way: the XP emitter adds each step only the change of the
// fluid's push to its particles' kept velocity, which comes to the push the
// host's particles get for each step.
TEST(ParticleRun, XPParticlesRiseWithThePlumeAsTheHostsOwnDo) {
    const std::string scene = scene_copy("xp_particles");
    const fs::path dir = fs::path(scene).parent_path();
    const std::string born = (dir / "born.txt").string();
    const HostRun run = nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene +
                                "' command simulate wait particles /Particles 0 0 '" + born + "'");
    ASSERT_EQ(run.exit_code, 0) << run.text();
    const auto start = positions(born);
    ASSERT_EQ(start.size(), 100u);

    // The same scene and cache with an XP emitter holding those particles.
    std::ostringstream points;
    points.precision(17);
    for (const auto& [key, p] : start)
        points << (key.second ? ", " : "") << "[" << p.x << ", " << p.y << ", " << p.z << "]";
    std::string text = read_file(scene);
    const std::string objects = R"("objects": [)";
    ASSERT_NE(text.find(objects), std::string::npos);
    text.replace(text.find(objects), objects.size(),
                 objects + R"({"name": "XP", "type": 1027133, "particles": {"pos": [)" + points.str() + "]}},");
    const std::string with_xp = (dir / "with_xp.json").string();
    std::ofstream(with_xp) << text;
    const std::string own = (dir / "own.txt").string(), xp = (dir / "xp.txt").string();
    const HostRun both = nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + with_xp +
                                 "' particles /Particles 0 20 '" + own + "' particles /XP 0 20 '" + xp + "'");
    ASSERT_EQ(both.exit_code, 0) << both.text();
    const auto a = positions(own), b = positions(xp);
    ASSERT_EQ(a.size(), 21u * 100u);
    ASSERT_EQ(b.size(), a.size());
    for (const auto& [key, p] : a) {
        const Vector q = b.at(key);
        EXPECT_NEAR((q - p).GetLength(), 0.0, 1e-9) << "frame " << key.first << " particle " << key.second;
    }
    // And they rise: the mean height grows every frame (the XP emitter's
    // lines follow the standard emitter's).
    int count = 0;
    const std::vector<double> heights = mean_heights(both, &count);
    ASSERT_EQ(heights.size(), 42u) << both.text();
    const std::vector<double> up(heights.begin() + 21, heights.end());
    EXPECT_EQ(count, 100);
    for (size_t f = 1; f < up.size(); ++f) EXPECT_GT(up[f], up[f - 1]) << "frame " << f;
    EXPECT_GT(up.back(), up.front() + 10.0);
}

}  // namespace
}  // namespace nbx::test
