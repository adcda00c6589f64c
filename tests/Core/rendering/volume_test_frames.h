#pragma once
// Test support for shading: frames held in memory and volumes set up on
// them with simple curves.
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Core/math/field_set.h"
#include "Core/math/mfield.h"
#include "Core/rendering/shaded_volume.h"
#include "Core/util/common/constants.h"

namespace nbx::test {

// A FieldSet of named CPU channels.
class MemoryFrame : public FieldSet {
public:
    std::map<std::string, MField> channels;
    double voxel = 0.01;
    IntBox box;
    double duration = 1.0 / 24.0;

    MField get_field(const std::string& name) override {
        auto it = channels.find(name);
        return it == channels.end() ? MField() : it->second;
    }
    double voxel_size() override { return voxel; }
    IntBox bbox() override { return box; }
    double time_seconds() override { return 0.0; }
    double frame_duration() override { return duration; }
    FrameTime frame_time() override { return FrameTime(); }

    // A channel of the given dims filled by value(i, j, k).
    void set(const std::string& name, Int3 dims,
             const std::function<float(int, int, int)>& value) {
        auto f = std::make_shared<FieldT<float>>(dims);
        for (int k = 0; k < dims.z; ++k)
            for (int j = 0; j < dims.y; ++j)
                for (int i = 0; i < dims.x; ++i) (*f)(i, j, k) = value(i, j, k);
        channels[name] = MField(f);
    }
};

// n^3 cells of "density": 1 inside a ball of radius r cells about the
// centre, falling to 0 over two cells.
inline std::shared_ptr<MemoryFrame> sphere_frame(int n, double r) {
    auto f = std::make_shared<MemoryFrame>();
    f->box = IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}};
    const double c = 0.5 * (n - 1);
    f->set(ChannelNames::density, {n, n, n}, [&](int i, int j, int k) {
        const double d = std::sqrt((i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c));
        return float(std::clamp((r - d) / 2.0, 0.0, 1.0));
    });
    return f;
}

// Knots (0, 0) and (1, 1): y = x inside [0, 1].
inline RationalSpline identity_curve() {
    RationalSpline s;
    s.add_knot(0.0f, 0.0f, RationalSpline::MODE_DIFFERENCE, RationalSpline::MODE_DIFFERENCE);
    s.add_knot(1.0f, 1.0f, RationalSpline::MODE_DIFFERENCE, RationalSpline::MODE_DIFFERENCE);
    return s;
}

inline DiscreteFunction1D<Vec3f> constant_map(Vec3f c) {
    DiscreteFunction1D<Vec3f> m;
    m.x_min = 0.0;
    m.x_max = 1.0;
    m.width = 1.0;
    m.values = {c, c};
    return m;
}

// World box [-0.5, 0.5]^3 mapped onto the frame's n^3 cells.
inline Transform3d unit_box_to_cells(int n) {
    const double s = n - 1;
    return {Matrix3d{{s, 0, 0}, {0, s, 0}, {0, 0, s}}, {0.5 * s, 0.5 * s, 0.5 * s}};
}

// Smoke from the frame's "density" with y = x and a map from black at 0 to
// white at 1 (a map that is not black at 0 would make every cell visible),
// on the unit box; the owner has set the volume's frame.
inline void configure_smoke(ShadedVolume& v, FieldSet& frame, int n) {
    v.world_to_cell = unit_box_to_cells(n);
    v.smoke_enabled = true;
    v.smoke.primary.bind(frame.get_field(ChannelNames::density), 0);
    v.smoke.primary_curve = identity_curve();
    v.smoke.colour_map = constant_map({1.0f, 1.0f, 1.0f});
    v.smoke.colour_map.values[0] = {0.0f, 0.0f, 0.0f};
    v.active = true;
}

inline std::shared_ptr<ShadedVolume> smoke_volume(std::shared_ptr<MemoryFrame> frame, int n) {
    auto v = std::make_shared<ShadedVolume>();
    v->set_frame(frame);
    configure_smoke(*v, *frame, n);
    return v;
}

}  // namespace nbx::test
