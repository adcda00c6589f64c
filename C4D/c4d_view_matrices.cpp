/*
 * Builds the matrices that make container drawing line up with a host view. host_view_matrices
 * derives both from the BaseDraw's inverse matrix, view parameters and projection kind. The OpenGL
 * and Direct3D variants call it first and then adjust its result in place, so a change to its
 * layout or signs reaches both.
 */
#include "C4D/c4d_view_matrices.h"

namespace nbx {

namespace {

constexpr double kNear = 1.0;
constexpr double kFar = 100000.0;
// Parallel views keep everything in front of and far behind the camera.
constexpr double kObliqueNear = -1000000.0;

bool is_oblique(Int32 projection) { return projection >= 8 && projection <= 11; }

}  // namespace

void host_view_matrices(Matrix4d& view, Matrix4d& projection, BaseDraw* bd, bool zero_to_one) {
    // World to camera: the inverse of the camera's matrix, whose axes and
    // offset become the columns.
    const Matrix m = bd->GetMi();
    view = {m.v1.x, m.v1.y, m.v1.z, 0.0, m.v2.x, m.v2.y, m.v2.z, 0.0,
            m.v3.x, m.v3.y, m.v3.z, 0.0, m.off.x, m.off.y, m.off.z, 1.0};

    Vector offset, scale, scale_z;
    bd->GetViewParameter(&offset, &scale, &scale_z);
    const double sx = scale.x / offset.x;
    const double sy = scale.y / offset.y;
    projection = {};
    projection[0] = sx;
    projection[5] = sy;
    const Int32 kind = bd->GetProjection();
    if (kind == Pperspective) {
        // w = z: the camera looks along +z.
        projection[11] = 1.0;
        if (zero_to_one) {
            projection[10] = kFar / (kFar - kNear);
            // The near factor is left out because kNear is 1; another near plane needs it here and
            // in the other branch. Depth is 0 at z = 1, and at z = 100000 it equals w and divides
            // to 1.
            projection[14] = -kFar / (kFar - kNear);
        } else {
            projection[10] = (kFar + kNear) / (kFar - kNear);
            projection[14] = -2.0 * kFar / (kFar - kNear);
        }
        return;
    }
    const double n = kind == Pparallel ? kNear : kObliqueNear;
    projection[10] = 2.0 / (kFar - n);
    projection[14] = (n + kFar) / (n - kFar);
    projection[15] = 1.0;
    if (is_oblique(kind)) {
        projection[8] = scale_z.x * sx;
        projection[9] = -(scale_z.y * sy);
    }
}

void opengl_view_matrices(Matrix4d& view, Matrix4d& projection, BaseDraw* bd) {
    host_view_matrices(view, projection, bd, NBX_SDK_API >= 2023000);
    if (GetC4DVersion() < 22000) {
        // Entries 5 and 9 are the only ones filled in the y row, so negating both flips oblique
        // views too.
        projection[5] = -projection[5];
        projection[9] = -projection[9];
    }
}

void container_display_transform(Matrix4d& view, Matrix4d& projection, BaseDraw* bd) {
    host_view_matrices(view, projection, bd, true);
    const Matrix4d to_host{100, 0, 0, 0, 0, 100, 0, 0, 0, 0, -100, 0, 0, 0, 0, 1};
    // to_host acts on the point before the camera matrix does: (1, 2, 3) first becomes (100, 200,
    // -300).
    view = matrix4_mul(view, to_host);
    const Matrix4d flip_y{1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    projection = matrix4_mul(flip_y, projection);
}

}  // namespace nbx
