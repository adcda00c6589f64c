// nbx_render_frame: renders one frame with the preview renderer and the
// built-in white light into a PNG file, so that a person can look at what
// the shading makes of a frame.
//
//   nbx_render_frame [options] out.png
//     --sphere N           a synthetic ball of smoke on N^3 cells (default, N = 64)
//     --cache FILE         the channels of a cache file instead
//     --channel NAME       the smoke's channel (default "density")
//     --fire NAME          also shade this channel as fire with the blackbody
//                          ramp (the synthetic frame has "temperature")
//     --size WxH           image size in pixels (default 512x512)
//     --light KIND         none, single or multiple (default multiple)
//     --extinction E       optical depth of one cell at channel value 1
//                          (default 0.04)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>

#include "Core/io/simulation_cache_frame.h"
#include "Core/math/field_set.h"
#include "Core/rendering/blackbody.h"
#include "Core/rendering/lighting/lighting.h"
#include "Core/rendering/lighting/multiple_scattering.h"
#include "Core/rendering/lighting/single_scattering.h"
#include "Core/rendering/volume_ray_marcher.h"
#include "Core/util/common/constants.h"
#include "Core/util/common/exception.h"
#include "nbxfiles/whole_file.h"

using namespace nbx;

namespace {

// The channels of one frame, all in memory.
class LoadedFrame : public FieldSet {
public:
    std::map<std::string, MField> channels;
    double voxel = 0.01;
    IntBox box;

    MField get_field(const std::string& name) override {
        auto it = channels.find(name);
        return it == channels.end() ? MField() : it->second;
    }
    double voxel_size() override { return voxel; }
    IntBox bbox() override { return box; }
    double time_seconds() override { return 0.0; }
    double frame_duration() override { return 1.0 / 24.0; }
    FrameTime frame_time() override { return FrameTime(); }
};

std::shared_ptr<LoadedFrame> synthetic_frame(int n) {
    auto f = std::make_shared<LoadedFrame>();
    f->box = IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}};
    f->voxel = 1.0 / n;
    auto density = std::make_shared<FieldT<float>>(n, n, n);
    auto temperature = std::make_shared<FieldT<float>>(n, n, n);
    const double c = 0.5 * (n - 1), r = 0.35 * n;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const double x = i - c, y = j - c, z = k - c;
                const double d = std::sqrt(x * x + y * y + z * z);
                // a lumpy ball: radius modulated by a few waves
                const double wobble = 0.12 * r * std::sin(0.31 * i) * std::cos(0.27 * j + 0.5) *
                                      std::sin(0.23 * k + 1.0);
                (*density)(i, j, k) = float(std::clamp((r + wobble - d) / 3.0, 0.0, 1.0));
                (*temperature)(i, j, k) = float(std::clamp(1.0 - d / (0.6 * r), 0.0, 1.0));
            }
    f->channels[ChannelNames::density] = MField(density);
    f->channels[ChannelNames::temperature] = MField(temperature);
    return f;
}

// A cache frame file: its index now, each channel's values when shading
// first asks for them.
std::shared_ptr<FieldSet> cache_frame(const std::string& path) {
    // The codec only matters for writing, which a frame that was read and
    // not changed never does.
    auto f = std::make_shared<SimulationCacheFrame>(path, 4);
    if (f->read()) return f;
    // Why, as the frame's reader says it (a link it did not follow named
    // with its owner); a file it read whole holds no channel.
    const std::string why = f->read_failure();
    throw std::runtime_error(why.empty() ? path + " holds no channel" : why);
}

// Black at 0, the colour from a twentieth of the range on: the shader shows
// what the curve lets through, and empty cells stay invisible.
DiscreteFunction1D<Vec3f> smoke_map(Vec3f colour) {
    DiscreteFunction1D<Vec3f> m;
    m.x_min = 0.0;
    m.x_max = 1.0;
    m.width = 1.0;
    m.values.assign(21, colour);
    m.values[0] = {0.0f, 0.0f, 0.0f};
    return m;
}

RationalSpline ramp_curve(float x1) {
    RationalSpline s;
    s.add_knot(0.0f, 0.0f, RationalSpline::MODE_DIFFERENCE, RationalSpline::MODE_DIFFERENCE);
    s.add_knot(x1, 1.0f, RationalSpline::MODE_DIFFERENCE, RationalSpline::MODE_DIFFERENCE);
    return s;
}

// The picture at the path the user named: made in memory and written
// whole through the files library, as every file a user names is (a link
// there is the user's and stays one; another user's link in a folder
// others may write is refused, and what it names keeps its bytes). False
// with the reason in `why`.
bool write_png(const RenderImage& image, const std::string& path, std::string* why) {
    wxImage out(image.width, image.height, false);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* p = image.pixel(x, y);
            out.SetRGB(x, y, p[0], p[1], p[2]);
        }
    wxMemoryOutputStream png;
    if (!out.SaveFile(png, wxBITMAP_TYPE_PNG)) {
        *why = "cannot make the picture for " + path;
        return false;
    }
    std::string bytes(png.GetLength(), '\0');
    png.CopyTo(bytes.data(), bytes.size());
    return files::write_whole(path, files::Whose::user, bytes, why);
}

int usage() {
    std::fprintf(stderr,
                 "usage: nbx_render_frame [--sphere N | --cache FILE] [--channel NAME] "
                 "[--fire NAME] [--size WxH] [--light none|single|multiple] "
                 "[--extinction E] out.png\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    files::fail_writes_past_size_limit();
    int cells = 64, width = 512, height = 512;
    std::string cache, output, channel = ChannelNames::density, fire, light = "multiple";
    double extinction = 0.04;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool has_value = a + 1 < argc;
        if (arg == "--sphere" && has_value) {
            cells = std::max(4, std::atoi(argv[++a]));
        } else if (arg == "--cache" && has_value) {
            cache = argv[++a];
        } else if (arg == "--channel" && has_value) {
            channel = argv[++a];
        } else if (arg == "--fire" && has_value) {
            fire = argv[++a];
        } else if (arg == "--size" && has_value) {
            if (std::sscanf(argv[++a], "%dx%d", &width, &height) != 2 || width < 1 || height < 1)
                return usage();
        } else if (arg == "--light" && has_value) {
            light = argv[++a];
        } else if (arg == "--extinction" && has_value) {
            extinction = std::atof(argv[++a]);
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            return usage();
        } else {
            output = arg;
        }
    }
    if (output.empty() || (light != "none" && light != "single" && light != "multiple"))
        return usage();

    wxInitializer wx;
    wxImage::AddHandler(new wxPNGHandler);
    try {
        std::shared_ptr<FieldSet> frame = cache.empty() ? std::shared_ptr<FieldSet>(synthetic_frame(cells))
                                                        : cache_frame(cache);
        const Int3 n = frame->bbox().extent();
        if (n.x < 2 || n.y < 2 || n.z < 2) throw std::runtime_error("the frame has no cells to render");

        // The frame's box, centred on the origin, its longest side 1 long.
        auto v = std::make_shared<ShadedVolume>();
        v->set_frame(frame);
        const double s = std::max({n.x, n.y, n.z}) - 1;
        v->world_to_cell = {Matrix3d{{s, 0, 0}, {0, s, 0}, {0, 0, s}},
                            {0.5 * (n.x - 1), 0.5 * (n.y - 1), 0.5 * (n.z - 1)}};
        const double cell = 1.0 / s;

        v->smoke_enabled = v->smoke.primary.bind(frame->get_field(channel), 0);
        const float top = v->smoke_enabled ? std::max(1e-6f, v->smoke.primary.cpu_field()->max()) : 1.0f;
        v->smoke.primary_curve = ramp_curve(top);
        v->smoke.colour_map = smoke_map({0.35f, 0.35f, 0.37f});
        if (!fire.empty()) {
            v->fire_enabled = v->fire.primary.bind(frame->get_field(fire), 0);
            const float hot = v->fire_enabled ? std::max(1e-6f, v->fire.primary.cpu_field()->max()) : 1.0f;
            v->fire.primary_curve = ramp_curve(hot);
            fill_blackbody_ramp(v->fire.colour_map, 1000.0, 6500.0, 2.0, 0.0, Vec3f{1, 1, 1}, 256);
            v->fire.density_scale = 0.3f;
        }
        if (!v->smoke_enabled && !v->fire_enabled)
            throw std::runtime_error("the frame has no channel \"" + channel + "\"");
        v->active = true;
        v->prepare(extinction / cell, 1.0, 24.0, 0.0, false);

        SimpleLighting lighting;
        if (light == "single") {
            v->smoke.illumination = std::make_shared<SingleScattering>(SingleScattering::TRILINEAR, 1.0, 0.3);
        } else if (light == "multiple") {
            // lengths in cells, light and emission as they come
            v->smoke.illumination = std::make_shared<MultipleScattering>(1, 1.0, 1.0, 1.0, 1.0, 8, 1, 3, s);
        }
        if (v->smoke.illumination &&
            !v->smoke.illumination->compute(lighting, *v, [](int, int, int, int) { return false; }))
            std::fprintf(stderr, "the illumination was not computed\n");

        VolumeRayMarcher marcher;
        marcher.volumes = {v};
        marcher.update_motion_blur();
        marcher.prepare_volumes();
        const double centre[2] = {0.5 * width, 0.5 * height};
        marcher.set_projection(1.0, 2.0 * std::tan(17.5 * M_PI / 180.0), 1.0, width, centre);
        RenderImage image;
        image.resize(width, height);
        std::atomic<bool> cancel{false};
        marcher.render(image, cancel);
        std::string why;
        if (!write_png(image, output, &why)) throw std::runtime_error(why);
        std::printf("%s: %dx%d, frame %dx%dx%d\n", output.c_str(), width, height, n.x, n.y, n.z);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nbx_render_frame: %s\n", e.what());
        return 1;
    }
    return 0;
}
