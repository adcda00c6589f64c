/*
 * Turns the implementation's voxel size and box into one scale-and-shift transform.
 */
#include "Core/math/field_set.h"

namespace nbx {

Transform3d FieldSet::cell_to_local_transform() {
    const double h = voxel_size();
    const Int3 lo = bbox().min;
    Transform3d t;
    t.m = Matrix3d{Vec3d{h, 0.0, 0.0}, Vec3d{0.0, h, 0.0}, Vec3d{0.0, 0.0, h}};
    // Offset in scene units, not cells: h 0.5 with lo.x -4 gives -2.
    t.t = Vec3d{h * lo.x, h * lo.y, h * lo.z};
    return t;
}

}  // namespace nbx
