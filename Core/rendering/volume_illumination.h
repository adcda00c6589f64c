#pragma once
// How the smoke of a shaded volume is lit: a solver computed once per
// rendered frame, before sampling, and looked up at every smoke sample.
#include <cstdint>
#include <functional>

#include "Core/math/types/vector.h"
#include "Core/rendering/volume_ray_sample.h"

namespace nbx {

class Lighting;
class ShadedVolume;

// Progress of a long illumination solve: (done, total, stage, stages); a
// true answer asks the solve to stop.
using IlluminationProgress =
    std::function<bool(int32_t done, int32_t total, int32_t stage, int32_t stages)>;

class VolumeIllumination {
public:
    virtual ~VolumeIllumination();
    // Prepares the solver for the prepared volume with the render's lights.
    virtual bool compute(Lighting& lighting, ShadedVolume& volume,
                         const IlluminationProgress& progress) = 0;
    // Light arriving at a cell-space point of the volume, for the ray being
    // traced (origin, unit direction, interval, world space). lighting is the
    // calling thread's own; without one nothing new is lit.
    virtual Vec3f lookup(Lighting* lighting, const VolumeRay& ray, const Vec3d& point) = 0;
};

// The progress interface of long renders: true from report asks the work to
// stop.
class ProgressReceiver {
public:
    virtual ~ProgressReceiver();
    virtual bool report(uint32_t done, uint32_t total) = 0;
};

}  // namespace nbx
