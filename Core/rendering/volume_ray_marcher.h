#pragma once
// Integrates a list of shaded volumes along rays: for a camera ray the
// colour the volumes add and the transmittance through them, for a shadow
// ray the transmittance alone. Overlapping volumes are marched together over
// every interval in which the same set of them overlaps. Steps are jittered,
// optionally adaptive, end early by Russian roulette once little light gets
// through, and are repeated at several jittered times for motion blur.
//
// The marcher and its volumes are read-only while rays are traced; each
// thread owns its VolumeRaySample. Random numbers come from the calling
// thread's own generator (random_uint32).
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Core/rendering/shaded_volume.h"
#include "Core/rendering/volume_ray_sample.h"
#include "Core/util/common/random.h"

namespace nbx {

// 8-bit RGBA pixels (bytes R, G, B, A), rows `stride` bytes apart.
struct RenderImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    std::vector<uint8_t> pixels;

    void resize(int32_t w, int32_t h) {
        width = w > 0 ? w : 0;
        height = h > 0 ? h : 0;
        stride = width * 4;
        pixels.assign(size_t(stride) * size_t(height), 0);
    }
    const uint8_t* pixel(int x, int y) const { return pixels.data() + size_t(y) * stride + 4 * size_t(x); }
    uint8_t* pixel(int x, int y) { return pixels.data() + size_t(y) * stride + 4 * size_t(x); }
};

// Linear colour component to an 8-bit sRGB value. Inputs of 1 and above give
// 255: the curve's float result at 1 falls just short of 1.
uint8_t encode_srgb8(float x);

class VolumeRayMarcher {
public:
    VolumeRayMarcher();

    double cut_off = 1e-4;              // transmittance below which Russian roulette starts
    double log_cut_off = std::log(1e-4);
    bool any_volume_renders = false;    // some listed volume has smoke or fire
    bool adaptive = true;               // adaptive step length for camera rays
    bool mirror = true;                 // preview camera mirrored left to right
    float refinement_threshold = 1e-4f; // largest colour a step may add before it is halved
    int32_t motion_samples = 4;         // time samples per ray while the shutter is open
    double shutter = 0.0;               // in frames; 0 = no motion blur
    std::vector<std::shared_ptr<ShadedVolume>> volumes;

    // Preview camera.
    Vec3d eye{0.0, 1.0, 2.0};
    Vec3d view_direction;
    Vec3d up{0.0, 1.0, 0.0};
    double image_plane_distance = 0.05;
    double pixel_width;
    double pixel_height;
    double image_centre[2] = {100.0, 100.0};

    // After the list is filled and each volume prepared.
    void update_motion_blur();
    // Preview settings on every volume, and a higher roulette cut-off.
    void prepare_volumes();

    // S carries the thread index, lighting, world ray, interval and ray
    // flags (and optionally volume_enable); the colour and transmittances
    // come back in it. True when any volume was hit.
    bool volume_sample(VolumeRaySample& S) const;
    bool shadow_sample(VolumeRaySample& S) const;
    bool trace_volume(VolumeRaySample& S) const;
    bool trace_shadow(VolumeRaySample& S) const;

    // Repeats trace at motion_samples jittered times spread over the shutter
    // and averages the transmittances (the colour keeps accumulating, so it
    // is averaged too); one trace at time 0 without a shutter.
    template <class Trace>
    bool motion_sample(VolumeRaySample& S, Trace&& trace) const;

    // ---- preview render -------------------------------------------------------
    // image-plane distance = a / b x width; pixel width = pixel size; pixel
    // height 1; image centre = centre.
    void set_projection(double a, double b, double pixel_size, double width, const double centre[2]);
    // Renders the list into image (its size as set), one white light. Rows
    // not yet started when cancel is set are left untouched.
    void render(RenderImage& image, const std::atomic<bool>& cancel);
    // When set, called by the worker that rendered a row of `render`, with
    // the row's index and its pixels, as soon as the row is written.
    std::function<void(int32_t y, const uint8_t* row)> row_done;
    // Builds the per-pixel rays unless camera and size are unchanged.
    void setup_camera_rays(int32_t width, int32_t height);

    struct CameraCache {
        Vec3d eye{0.0, 0.0, 0.0};
        Vec3d first{0.0, 0.0, 0.0};  // direction to the first pixel's centre
        Vec3d dx{0.0, 0.0, 0.0};     // per column
        Vec3d dy{0.0, 0.0, 0.0};     // per row
        int32_t width = 0;
        int32_t height = 0;
        int32_t row_stride = 0;      // rays per row, a multiple of 4
        std::vector<VolumeRay> rays;
        uint64_t builds = 0;         // how often the table was rebuilt
    };
    const CameraCache& camera_cache() const { return camera_cache_; }

private:
    struct Hit;
    // Marches [t0, t1] through the active hits.
    void march_volume(VolumeRaySample& S, std::vector<Hit>& hits, double t0, double t1,
                      double a, double b) const;
    void march_shadow(VolumeRaySample& S, std::vector<Hit>& hits, double t0, double t1,
                      double a) const;
    template <bool Shadow>
    bool trace(VolumeRaySample& S) const;

    CameraCache camera_cache_;
};

// A number strictly inside (0, 1) from one draw of the thread's generator.
inline double random_unit_open() {
    return (double(random_uint32()) + 1.0) * 4294967295.0 / 18446744073709551616.0;
}

template <class Trace>
bool VolumeRayMarcher::motion_sample(VolumeRaySample& S, Trace&& trace) const {
    if (!(shutter > 0.0)) {
        S.time = 0.0;
        return trace();
    }
    const int n = motion_samples > 1 ? motion_samples : 1;
    const double D = shutter / n;
    const double r = random_unit_open();
    const Vec3f t0 = S.transmittance;
    const Vec3f s0 = S.secondary_transmittance;
    Vec3f sum{0.0f, 0.0f, 0.0f};
    Vec3f sum2{0.0f, 0.0f, 0.0f};
    bool hit = false;
    for (int i = 0; i < n; ++i) {
        S.time = (i + r) * D;
        if (i > 0) {
            S.reset_pairs();
            S.transmittance = t0;
            S.secondary_transmittance = s0;
        }
        hit = trace() || hit;
        sum += S.transmittance;
        sum2 += S.secondary_transmittance;
    }
    const float inv = 1.0f / float(n);
    S.colour *= inv;
    S.transmittance = sum * inv;
    S.secondary_transmittance = sum2 * inv;
    return hit;
}

}  // namespace nbx
