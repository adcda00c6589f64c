// Emission through host shaders, end to end: the scene
// tests/data/host/texture_emitter.json (two flat quads in a still container,
// their corner UVWs running from u = 0.05 to 0.95 along x, each with a
// texture tag and an emitter tag whose texture filter picks channel 0)
// simulated for one frame with the headless host; the density of the
// cached frame is what the emission wrote, since nothing moves the smoke.
// Tests swap the texture tags' material or the emitter tags' settings.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// The scene in a folder of its own with the texture tags' material
// replaced, simulated on `threads` OpenMP threads; the density of frame 1.
struct Cells {
    int nx = 0, ny = 0, nz = 0;
    std::vector<float> v;
    float operator()(int x, int y, int z) const { return v[(size_t(z) * ny + y) * nx + x]; }
};

// `source` replaces the emitter tags' parameters when given.
Cells emitted_density(const std::string& material, int threads, const std::string& source = "") {
    const fs::path dir = make_temp_dir("texture");
    std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/tests/data/host/texture_emitter.json");
    const std::string from = "\"material\": \"Ramp\"", to = "\"material\": \"" + material + "\"";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    const std::string tag = R"("1001": 1.0, "1039": 1043, "1013": 4.0, "1059": 1064)";
    for (size_t at = text.find(tag); !source.empty() && at != std::string::npos; at = text.find(tag, at + source.size()))
        text.replace(at, tag.size(), source);
    std::ofstream(dir / "texture_emitter.json") << text;
    const HostRun r = run_host(NBX_HOST_EXE,
                               std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" +
                                   (dir / "texture_emitter.json").string() + "' command simulate wait",
                               "env OMP_NUM_THREADS=" + std::to_string(threads) + " HOME='" + make_temp_dir("home") + "'");
    EXPECT_EQ(r.exit_code, 0) << r.text();
    const std::map<int, std::string> frames = cache_frame_files(dir / "caches" / "Cache 001");
    if (!frames.count(1)) {
        ADD_FAILURE() << "no frame 1: " << r.text();
        return Cells();
    }
    SimulationCacheFrame frame(frames.at(1), 4);
    EXPECT_TRUE(frame.read());
    if (!frame.has_field("density")) {
        ADD_FAILURE() << "no density in frame 1: " << r.text();
        return Cells();
    }
    MField field = frame.get_field("density");
    const FieldT<float>& d = field.cpu();
    Cells out{d.nx(), d.ny(), d.nz(), {}};
    for (int z = 0; z < d.nz(); ++z)
        for (int y = 0; y < d.ny(); ++y)
            for (int x = 0; x < d.nx(); ++x) out.v.push_back(d(x, y, z));
    return out;
}

// The mean density of the emitting cells (above 0) in each x column.
std::vector<double> column_means(const Cells& d) {
    std::vector<double> means;
    for (int x = 0; x < d.nx; ++x) {
        double sum = 0.0;
        int n = 0;
        for (int z = 0; z < d.nz; ++z)
            for (int y = 0; y < d.ny; ++y)
                if (d(x, y, z) > 0.0f) {
                    sum += d(x, y, z);
                    ++n;
                }
        if (n > 0) means.push_back(sum / n);
    }
    return means;
}

TEST(TextureEmission, ALinearRampOnTheDensityEmitsAlongTheRampAndAConstantZeroEmitsNothing) {
    const Cells ramp = emitted_density("Ramp", 2);
    const std::vector<double> means = column_means(ramp);
    // The quads are 30 cells long: the emitting columns span them.
    ASSERT_GE(means.size(), 28u);
    const size_t third = means.size() / 3;
    double low = 0.0, high = 0.0;
    for (size_t i = 0; i < third; ++i) {
        low += means[i] / third;
        high += means[means.size() - 1 - i] / third;
    }
    EXPECT_LT(low, 0.5 * high) << "the ramp's 0 end emits " << low << ", its 1 end " << high;
    // Along the ramp the emission grows column by column (within the
    // cells' sampling of the slope).
    for (size_t i = 1; i + 1 < means.size(); ++i) EXPECT_GT(means[i + 1], means[i - 1]) << "column " << i;

    const Cells zero = emitted_density("Zero", 2);
    ASSERT_GT(zero.nx, 0);
    double total = 0.0;
    for (int z = 0; z < zero.nz; ++z)
        for (int y = 0; y < zero.ny; ++y)
            for (int x = 0; x < zero.nx; ++x) total += std::fabs(zero(x, y, z));
    EXPECT_EQ(total, 0.0);
}

// A ramp along x linked in the emitter tags is a volume texture in each
// quad's own space, its box mapped to -0.5 .. 0.5: the left half of each
// quad emits nothing, the right half more and more towards its end.
TEST(TextureEmission, ALinkedRampShaderEmitsAlongTheTaggedObjectsOwnX) {
    const Cells d = emitted_density("None", 2, R"("1001": 1.0, "1039": 1043, "1013": 4.0, "1047": {"link": "material:Ramp#0"})");
    const std::vector<double> means = column_means(d);
    ASSERT_GE(means.size(), 12u);
    EXPECT_LE(means.size(), 18u) << "only the right half emits";
    for (size_t i = 1; i + 1 < means.size(); ++i) EXPECT_GT(means[i + 1], means[i - 1]) << "column " << i;
    EXPECT_LT(means.back(), 0.6);   // the quad's end is at texture x 0.5
}

// Both quads sample one hash-noise shader, from as many threads as the
// run has: the emitted cells are the same, bit for bit.
TEST(TextureEmission, HashNoiseEmitsTheSameOnOneAndEightThreads) {
    const Cells one = emitted_density("Noise", 1);
    const Cells eight = emitted_density("Noise", 8);
    ASSERT_EQ(one.nx, eight.nx);
    ASSERT_EQ(one.ny, eight.ny);
    ASSERT_EQ(one.nz, eight.nz);
    int differ = 0, emitting = 0;
    std::vector<float> values;
    for (int z = 0; z < one.nz; ++z)
        for (int y = 0; y < one.ny; ++y)
            for (int x = 0; x < one.nx; ++x) {
                const float a = one(x, y, z), b = eight(x, y, z);
                differ += std::memcmp(&a, &b, sizeof(float)) != 0;
                if (one(x, y, z) > 0.0f) {
                    ++emitting;
                    values.push_back(one(x, y, z));
                }
            }
    EXPECT_EQ(differ, 0);
    // The noise is there: many cells, many values.
    EXPECT_GT(emitting, 500);
    std::sort(values.begin(), values.end());
    EXPECT_GT(std::unique(values.begin(), values.end()) - values.begin(), 100);
}

}  // namespace
}  // namespace nbx::test
