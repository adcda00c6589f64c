#pragma once
// What the particle modifier and the two node operators share: a read handle
// on a container's cached frame at the document's time with the transform
// from world positions to the frame's cells, and the tracer that follows a
// point through the frame's velocity for a span of time.
#include <algorithm>
#include <cmath>
#include <memory>

#include "Core/io/cache_frame_guard.h"
#include "Core/io/sequence_cache.h"
#include "Core/math/field.h"
#include "Core/math/types/geometry.h"
#include "Core/math/grid/grid_sampling.h"
#include "c4d.h"

namespace nbx {

class C4DFluidContainer;

// The mean velocity along a path through a staggered velocity field: the
// point steps at most one cell per step, and the last two steps share what
// is left of the span, so the path never ends with a tiny step. Built per
// call and read by many threads at once.
class VelocityTracer {
public:
    // `a` is a cell's length in metres and `b` the span in seconds; the
    // tracer follows the flow for b / a (in cell units) and scales cells by
    // a / b, so a uniform field gives its own velocity back.
    VelocityTracer(std::shared_ptr<const FieldT<float>> u, std::shared_ptr<const FieldT<float>> v,
                   std::shared_ptr<const FieldT<float>> w, float a, float b)
        : u_(std::move(u)), v_(std::move(v)), w_(std::move(w)), scale_(a / b), duration_(b / a),
          uv_(view_of(*u_)), vv_(view_of(*v_)), wv_(view_of(*w_)) {}

    // From a start point in cell coordinates: the mean velocity along the
    // grid's axes, in metres per second.
    Vec3f trace(float x, float y, float z) const {
        float remaining = duration_;
        float px = x, py = y, pz = z;
        for (;;) {
            // Each component lives on the faces of its own axis.
            const float u = sampling::linear(uv_, px + 0.5f, py, pz);
            const float v = sampling::linear(vv_, px, py + 0.5f, pz);
            const float w = sampling::linear(wv_, px, py, pz + 0.5f);
            float m = std::max(std::fabs(u), std::max(std::fabs(v), std::fabs(w)));
            if (m == 0.0f) m = 1.1920929e-7f;
            float step = 1.0f / m;
            bool last = false;
            if (remaining <= step) {
                step = remaining;
                last = true;
            } else if (remaining < 2.0f * step) {
                step = remaining * 0.5f;
            }
            px += u * step;
            py += v * step;
            pz += w * step;
            remaining -= step;
            if (last) break;
        }
        return Vec3f{(px - x) * scale_, (py - y) * scale_, (pz - z) * scale_};
    }

private:
    std::shared_ptr<const FieldT<float>> u_, v_, w_;
    float scale_, duration_;
    FieldView uv_, vv_, wv_;
};

// A container's cached frame at the document's time, held for reading.
struct FluidFrame {
    seqcache::Handle handle;
    CacheFrameGuard* frame = nullptr;
    // World positions (host units) to the frame's cell coordinates; cell 0
    // is the frame box's minimum.
    Transform3d world_to_cell;
    // Cells per axis (0 for an empty box).
    Int3 size{0, 0, 0};
    // Where cell 0 lies in the container's grid: the frame box's minimum
    // ((0, 0, 0) for an empty box).
    Int3 origin{0, 0, 0};
    // A cell's length in metres.
    double voxel_metres = 0.0;

    // Whether cell coordinate c lies inside the box shrunk by one cell on
    // each side (the outer layer has no whole stencil).
    bool inner(const Vec3d& c) const {
        const int n[3] = {size.x, size.y, size.z};
        for (int k = 0; k < 3; ++k) {
            const float x = static_cast<float>(c[k]);
            if (!(x >= 1.0f && x < static_cast<float>(n[k] - 1))) return false;
        }
        return true;
    }
};

enum class FrameResult { Ok, NoCache, NotLoaded };

// The frame `frame_number` of the container's cache, with its transform.
// NoCache: the container has no cache; NotLoaded: the frame is not there
// (the handle is released).
FrameResult open_fluid_frame(C4DFluidContainer* container, int32_t frame_number, FluidFrame& out);

// The three velocity channels of a frame on the CPU. False when "velocity.u"
// is missing; throws nbx::Exception when it is there but "velocity.v" or
// "velocity.w" is not.
bool velocity_channels(FieldSet& frame, std::shared_ptr<const FieldT<float>> out[3]);

}  // namespace nbx
