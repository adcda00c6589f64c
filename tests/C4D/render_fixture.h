#pragma once
// Scenes for the render effect: a document with the effect in its render
// settings, a camera looking along +z at the origin, containers whose cache
// folders lie in a temporary folder, and cache frames of a ball of smoke
// written there as a simulation would.
#include <cmath>
#include <string>

#include "C4D/render/volume_renderer.h"
#include "plugin_host.h"
#include "tests/Core/framework/api_test_util.h"
#include "tests/support/test_env.h"

namespace nbx::test {

class RenderFixture : public PluginHost {
protected:
    // A container at the origin whose cache folder is <temp>/<name>, shading
    // its density as smoke.
    std::string container_json(const std::string& name, const std::string& extra_params = "") {
        if (cache_root_.empty()) cache_root_ = make_temp_dir("render");
        return R"({"name": ")" + name + R"(", "type": 1023131, "params": {"1161": {"data": 1024587, "level": 1,
                  "hf": [["str", ")" + cache_root_ + R"("], ["str", ")" + name + R"("], ["str", ""]]}, "1186": 1097)" +
               extra_params + "}}";
    }
    std::string cache_dir(const std::string& name) { return cache_root_ + "/" + name; }

    // A document with the effect, a camera at (0, 0, -300) and the objects;
    // render settings for frames 0 to 10 unless `render_params` says else.
    BaseDocument* render_scene(const std::string& objects, const std::string& render_params = "",
                               const std::string& effect_params = "") {
        return load(R"({"format": "nbxscene", "version": 1,
          "document": {"fps": 25, "time": {"frame": 0}, "min": {"frame": 0}, "max": {"frame": 90},
                       "preview": [{"frame": 0}, {"frame": 90}], "active_camera": "/Cam"},
          "render_data": [{"name": "R", "active": true,
                           "params": {"5008": 48.0, "5009": 32.0, "5017": {"frame": 0}, "5018": {"frame": 10})" +
                    render_params + R"(},
                           "nbx": {"background": [0.0, 0.0, 0.0]},
                           "video_posts": [{"type": 1023164, "params": {)" + effect_params + R"(}}]}],
          "objects": [{"name": "Cam", "type": "camera", "psr": {"pos": [0, 0, -300]},
                       "camera": {"focal": 36.0, "aperture": 36.0}})" +
                    (objects.empty() ? "" : ", " + objects) + "]}");
    }

    // Frame n of a container's cache: a ball of smoke (density 1 inside
    // radius r cells, falling off over two cells) in a cube of `cells`,
    // centred on the container, `thin` cells deep along z when given.
    void write_ball(const std::string& name, int32_t n, int cells = 24, double voxel = 0.04, int thin = 0) {
        const std::string dir = cache_dir(name);
        boost::filesystem::create_directories(dir);
        const Int3 size{cells, cells, thin > 0 ? thin : cells};
        const double c = (cells - 1) * 0.5, r = cells * 0.3;
        MField density = field_of(size, [&](int i, int j, int k) {
            const double d = std::sqrt((i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c));
            return float(std::clamp((r + 2.0 - d) / 2.0, 0.0, 1.0));
        });
        write_frame(dir, n, {{"density", density}}, Int3{-cells / 2, -cells / 2, -size.z / 2}, voxel);
    }

    BaseVideoPost* effect_node(BaseDocument* doc) { return find_volume_renderer(doc); }
    VolumeRenderer* effect(BaseDocument* doc) {
        BaseVideoPost* vp = effect_node(doc);
        return vp ? vp->GetNodeData<VolumeRenderer>() : nullptr;
    }

    std::string cache_root_;
};

}  // namespace nbx::test
