/*
 * Turns a host view's camera and view parameters into column-major view and projection matrices,
 * and adapts them for drawing containers. The container variant builds on the general one, adding
 * a unit and axis change before the view and a flip after the projection.
 */
#include "C4D/view_matrices.h"

namespace nbx {

void host_view_matrices(Matrix4d& view, Matrix4d& projection, BaseDraw* host_view, bool zero_to_one) {
    view = Matrix4d{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    projection = view;
    if (!host_view) return;
    // The camera matrix maps the camera's frame into the world; the view
    // needs the world in the camera's frame.
    const Matrix m = ~host_view->GetMg();
    view = Matrix4d{m.v1.x, m.v1.y, m.v1.z, 0, m.v2.x, m.v2.y, m.v2.z, 0,
                    m.v3.x, m.v3.y, m.v3.z, 0, m.off.x, m.off.y, m.off.z, 1};
    Vector offset, scale, scale_z;
    host_view->GetViewParameter(&offset, &scale, &scale_z);
    const double sx = offset.x != 0.0 ? scale.x / offset.x : 1.0;
    const double sy = offset.y != 0.0 ? scale.y / offset.y : 1.0;
    const Int32 kind = host_view->GetProjection();
    if (kind == CAMERA_PERSPECTIVE) {
        // Clip w is the camera's z, so depth 0..1 gives a + b = 0 at z = 1 and a + b / 100000 = 1
        // at z = 100000.
        const double a = zero_to_one ? 100000.0 / 99999.0 : 100001.0 / 99999.0;
        const double b = zero_to_one ? -100000.0 / 99999.0 : -200002.0 / 99999.0;
        projection = Matrix4d{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, a, 1, 0, 0, b, 0};
    } else {
        const double n = kind == CAMERA_PARALLEL ? 1.0 : -1000000.0;
        const double f = 100000.0;
        projection = Matrix4d{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 2 / (f - n), 0, 0, 0, (n + f) / (n - f), 1};
        // These kinds slant the depth axis: x and y also shift in proportion to camera z.
        if (kind >= 8 && kind <= 11) {
            projection[8] = scale_z.x * sx;
            projection[9] = -(scale_z.y * sy);
        }
    }
}

void container_display_transform(Matrix4d& view, Matrix4d& projection, BaseDraw* host_view) {
    host_view_matrices(view, projection, host_view, true);
    const Matrix4d to_host{100, 0, 0, 0, 0, 100, 0, 0, 0, 0, -100, 0, 0, 0, 0, 1};
    // On the right, so it acts first: (1, 2, 3) becomes (100, 200, -300).
    view = matrix4_mul(view, to_host);
    const Matrix4d flip_y{1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    projection = matrix4_mul(flip_y, projection);
}

}  // namespace nbx
