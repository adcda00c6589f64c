#pragma once
// One fluid container made renderable for one frame: the frame, the smoke and
// fire shading models with their noise, the velocity used for motion blur, a
// distance field that lets rays skip empty space, the transforms between
// world space and the frame's cells, and the queue through which a
// simulation that runs during the render hands over its frames.
//
// Positions inside the volume are cell coordinates: cell (i, j, k) of the
// frame's cell box is centred at (i, j, k), the box minimum taken as 0. Ray
// parameters stay world lengths: a ray moved into cell space keeps its
// parameter, so its direction there has length 1 / cell size.
//
// Owners configure the public settings, set the frame and call prepare()
// before any sampling. After prepare the volume is read-only (apart from a
// lazily filled illumination grid), and any number of render threads may
// intersect and sample it; prepare and release_frame must not run while a
// thread samples.
#include <atomic>
#include <cfloat>
#include <cstdint>
#include <memory>

#include "Core/math/field.h"
#include "Core/math/field_set.h"
#include "Core/math/types/geometry.h"
#include "Core/math/rational_spline.h"
#include "Core/math/noise/wavelet_noise.h"
#include "Core/rendering/frame_source.h"
#include "Core/rendering/produce_consumer_queue.h"
#include "Core/rendering/volume_ray_sample.h"
#include "Core/rendering/volume_shader.h"

namespace nbx {

// Advected texture coordinates of the frame, which carry the shading noise
// along with the smoke.
struct TextureCoordinateFields {
    std::shared_ptr<FieldT<float>> u, v, w, max_eigen_value;
    bool valid = false;  // u, v and w are present

    void bind(FieldSet& frame);
    void release();
    // (u, v, w) at p, the position clamped to u's cells.
    Vec3f sample(const Vec3d& p) const;
};

class ShadedVolume {
public:
    ShadedVolume();
    ~ShadedVolume();
    ShadedVolume(const ShadedVolume&) = delete;
    ShadedVolume& operator=(const ShadedVolume&) = delete;

    // ---- set by prepare --------------------------------------------------------
    double inverse_unit_cell = 0.0;  // 1 / (unit scale x cell size): seconds x speed -> cells
    double smoke_time_shift = 0.0;   // smoke time offset converted for the warp
    double fire_time_shift = 0.0;
    double applied_shift = 0.0;      // time shift already taken off the distance field
    // Face-centred velocity of the frame ("velocity.u", ".v", ".w").
    std::shared_ptr<FieldT<float>> velocity_x, velocity_y, velocity_z;
    // Distance in cells to the nearest visible cell, minus 3.5.
    std::shared_ptr<FieldT<float>> distance_field;
    // |curl velocity|, capped; scales the noise displacement.
    std::shared_ptr<FieldT<float>> vorticity;

    // ---- set by the owner --------------------------------------------------------
    bool active = false;  // only active volumes are traced
    WaveletNoise smoke_noise;
    WaveletNoise fire_noise;
    std::shared_ptr<ProduceConsumerQueue<LiveFrame>> live_frames;  // capacity 1
    // CUDA device on which the renderer wants live frames; each preparation
    // sets it while a render-time simulation may be reading it.
    std::atomic<int32_t> render_device{-1};
    SmokeShader smoke;
    FireShader fire;
    std::shared_ptr<RationalSpline> fade_curve;  // factor over the distance along the ray
    double smoke_time_offset = 0.0;  // in frames
    double fire_time_offset = 0.0;
    uint32_t visibility_mask = 0;            // ray-type bits for which the volume is invisible
    uint32_t alternate_visibility_mask = 0;  // the same for rays carrying flag 0x80
    bool smoke_enabled = false;  // narrowed by prepare to a bound primary channel
    bool fire_enabled = false;
    bool matte = false;          // the volume only absorbs
    bool use_distance_field = true;
    Vec3f matte_colour{0.0f, 0.0f, 0.0f};
    bool excluded_from_secondary_transmittance = false;
    FrameHandle frame_handle;            // keeps a cached frame loaded and read-locked
    std::shared_ptr<FieldSet> frame;     // owns the frame when no handle holds it
    FieldSet* current_frame = nullptr;   // what prepare and the samplers read
    Vec3d bounds_min{DBL_MAX, DBL_MAX, DBL_MAX};  // cell-space box (prepare)
    Vec3d bounds_max{-DBL_MAX, -DBL_MAX, -DBL_MAX};
    TextureCoordinateFields texture_coordinates;
    Transform3d world_to_cell = transform_identity();
    Transform3d cell_to_world = transform_identity();  // prepare
    Int3 cell_box_min{0, 0, 0};  // absolute index of cell (0, 0, 0) (prepare)
    double fade_scale = 1.0;     // distance along the ray is multiplied by it
    double cell_size = 1.0 / 64.0;  // world length of one cell (prepare)
    double extinction_scale = 1.0;  // multiplies every extinction in the march (prepare)
    double frame_duration = 0.0;    // seconds per frame (prepare)
    double camera_step = 0.5;       // step of camera rays, in cells
    double shadow_step = 0.5;       // step of shadow rays, in cells

    // Owns the frame and makes it the current one.
    void set_frame(std::shared_ptr<FieldSet> f) {
        frame_handle.reset();
        frame = std::move(f);
        current_frame = frame.get();
    }
    // Takes over a read handle of the frame cache (SequenceCache::get): its
    // frame becomes the current one when the frame could be loaded. False
    // otherwise; the handle is then released and the volume keeps no frame.
    bool set_cached_frame(FrameHandle handle);

    // Derives everything sampling needs from the current frame (nothing
    // without one): extinction_factor x unit_scale becomes the extinction
    // scale; unit_scale turns world lengths into the velocity's units;
    // shutter_frames widens the empty-space margin for motion blur;
    // keep_fields keeps the distance and vorticity fields of an earlier
    // prepare of the same frame.
    void prepare(double extinction_factor, double unit_scale, double frames_per_second,
                 double shutter_frames, bool keep_fields);
    // Empty-space skipping: the distance field from the visible cells.
    void build_distance_field();
    // Moves the distance field's margin out by the distance the content can
    // travel within the time shift and the shutter.
    void shrink_distance_field(double shutter_frames);

    // Moves a world ray into cell space and clips [t_min, t_max] to the part
    // that needs marching; false when nothing is left.
    bool intersect(VolumeRay& ray) const;
    // Clips a cell-space ray at both ends to the content; the length left.
    double clip_ray(VolumeRay& ray) const;
    // Moves t_min forward to the content.
    void advance_to_content(VolumeRay& ray) const;

    // Colour and extinction (grey) at a cell-space point for the ray sample
    // S, which supplies the motion time, the distance along the ray, the
    // lighting and the volume's current sample pairs.
    void sample(VolumeRaySample& S, const Vec3d& point, Vec3f& colour, Vec3f& extinction) const;
    Vec3f sample_extinction(VolumeRaySample& S, const Vec3d& point) const;
    // Where the channels are read for a point: moved back along the velocity
    // by the time shift, then displaced by the noise record.
    Vec3d warp_position(const Vec3d& point, double time_shift, const WaveletNoise& noise) const;

    // Called by a render-time simulation after each frame, on its own thread:
    // hands the frame to the renderer through the live-frame queue. Waits
    // while the renderer still holds the previous frame; when the simulation
    // and the renderer use the same device the frame shares the simulation's
    // fields, and the call also waits until the renderer dropped it.
    void push_live_frame(LiveFrameProducer& producer);
    // The same for a render-time simulation's pipeline manager.
    void push_live_frame(SimulationPipelineManager& manager);

    // The preview's settings: steps of half a cell, no time offsets, no
    // noise, every channel sampled trilinearly.
    void reset_for_preview();

    // Drops everything that belongs to the current frame.
    void release_frame();

private:
    Vec3d displace_by_noise(const Vec3d& p, const WaveletNoise& noise) const;
    // Distance field value at a cell-space point, clamped to the field.
    double distance_at(const Vec3d& p) const;
};

}  // namespace nbx
