#pragma once
// A ray through the volumes and the per-ray, per-thread record the ray
// marcher fills while it traces one.
#include <cstdint>
#include <vector>

#include "Core/math/types/vector.h"
#include "Core/rendering/volume_shader.h"

namespace nbx {

class Lighting;

// Origin and unit direction in world space (cell space once a volume has
// intersected it); [t_min, t_max] is the part of the ray still to trace,
// measured in world length along it.
struct VolumeRay {
    Vec3d origin{0.0, 0.0, 0.0};
    Vec3d direction{0.0, 0.0, 0.0};
    double t_min = 0.0;
    double t_max = 0.0;
};

struct VolumeRaySample {
    // Sized for a volume list of n volumes.
    explicit VolumeRaySample(size_t n = 0) { resize(n); }
    void resize(size_t n) {
        fire_pairs.assign(n, SampleStatePair{});
        smoke_pairs.assign(n, SampleStatePair{});
        volume_enable.assign(n, -1);
        current_fire_pair = n ? &fire_pairs[0] : nullptr;
        current_smoke_pair = n ? &smoke_pairs[0] : nullptr;
    }
    // Back to the state of a new record for the same list (the renderer
    // reuses one record per thread).
    void reset_for_ray() {
        t = time = 0.0;
        colour = {0.0f, 0.0f, 0.0f};
        transmittance = secondary_transmittance = {1.0f, 1.0f, 1.0f};
        reset_pairs();
    }
    void reset_pairs() {
        for (SampleStatePair& p : fire_pairs) p.reset();
        for (SampleStatePair& p : smoke_pairs) p.reset();
    }
    VolumeRay ray() const { return {ray_origin, ray_direction, t_min, t_max}; }

    uint32_t thread_index = 0;      // the lighting keeps per-thread state under it
    Lighting* lighting = nullptr;   // lights for the smoke illumination
    Vec3d ray_origin{0.0, 0.0, 0.0};     // world space
    Vec3d ray_direction{0.0, 0.0, 0.0};  // unit length
    double t_min = 0.0;
    double t_max = 0.0;
    double t = 0.0;     // ray parameter of the current sample
    double time = 0.0;  // of the current motion sample, in frames after the frame
    int32_t ray_flags = 0;  // ray-type bits, tested against the visibility masks
    Vec3f colour{0.0f, 0.0f, 0.0f};
    Vec3f transmittance{1.0f, 1.0f, 1.0f};
    // The same without the volumes excluded from it.
    Vec3f secondary_transmittance{1.0f, 1.0f, 1.0f};
    std::vector<SampleStatePair> fire_pairs;   // one per listed volume
    std::vector<SampleStatePair> smoke_pairs;
    SampleStatePair* current_fire_pair = nullptr;
    SampleStatePair* current_smoke_pair = nullptr;
    // 0 skips that volume for this ray (a volume a light must not shadow).
    std::vector<int32_t> volume_enable;
};

}  // namespace nbx
