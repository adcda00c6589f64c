#pragma once
// Coarse runs for upres tests: frame files with a velocity in a cache
// directory of their own, as an earlier run would have left them.
#include <memory>
#include <string>

#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/math/mfield.h"
#include "Core/util/common/constants.h"

namespace nbx::test {

// Writes frame `number` with velocity components over the cell box `box`
// (u = fill_u, v = fill_v, w = 0, or the `shape` of each face when given),
// stored under the frame time (number, 0, rate 24).
template <class Shape>
void write_velocity_frame(SimulationCache& cache, int32_t number, const IntBox& box, double voxel,
                          Shape shape) {
    SimulationCacheFrame frame(cache.frame_path(number), 4);
    const Int3 n = box.extent();
    Transform3d t;
    t.m.a0 = Vec3d{voxel, 0.0, 0.0};
    t.m.a1 = Vec3d{0.0, voxel, 0.0};
    t.m.a2 = Vec3d{0.0, 0.0, voxel};
    t.t = Vec3d{0.0, 0.0, 0.0};
    const std::string* names[3] = {&ChannelNames::velocity_u, &ChannelNames::velocity_v,
                                   &ChannelNames::velocity_w};
    for (int c = 0; c < 3; ++c) {
        MField f;
        f.allocate(FieldMemoryType::CPU, Int3{n.x + (c == 0), n.y + (c == 1), n.z + (c == 2)});
        FieldT<float>& g = f.cpu();
        for (int k = 0; k < g.nz(); ++k)
            for (int j = 0; j < g.ny(); ++j)
                for (int i = 0; i < g.nx(); ++i) g(i, j, k) = shape(c, i, j, k);
        frame.set_field(f, *names[c], box.min, t);
    }
    FrameTime time;
    time.frame = number;
    time.fraction = Rational(0, 1);
    time.rate = Rational(24, 1);
    frame.set_time(time);
    frame.set_frame_time(time);
    frame.write();
}

inline std::shared_ptr<SimulationCache> coarse_cache(const std::string& dir) {
    auto cache = std::make_shared<SimulationCache>();
    cache->set_cache_dir(dir);
    return cache;
}

}  // namespace nbx::test
