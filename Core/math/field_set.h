#pragma once
// The channels of one frame together with the frame's geometry and time,
// whether the frame is being simulated or comes from the cache.
//
// Rules every implementation keeps: a missing or empty name gives an empty
// MField (valid() false), never an exception; the returned handle shares the
// set's own data and side (no voxel data is copied to answer); the time
// queries agree with frame_time(): time_seconds() = (frame + fraction) / rate
// and frame_duration() = 1 / rate.
#include <string>

#include "Core/math/types/geometry.h"
#include "Core/math/mfield.h"
#include "Core/math/types/rational.h"

namespace nbx {

class FieldSet {
public:
    virtual ~FieldSet() = default;

    virtual MField get_field(const std::string& name) = 0;
    // Edge length of one cell in scene units.
    virtual double voxel_size() = 0;
    // Cells of the simulation grid covered by the set's fields (inclusive).
    virtual IntBox bbox() = 0;
    virtual double time_seconds() = 0;
    virtual double frame_duration() = 0;
    virtual FrameTime frame_time() = 0;

    // Cell coordinates c to local coordinates h * (c + bbox min), h the voxel
    // size.
    Transform3d cell_to_local_transform();
};

}  // namespace nbx
