#include "Core/rendering/volume_fields.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/math/grid_loops.h"

namespace nbx::volume_fields {

namespace {

// Lower envelope of the parabolas (q - p)^2 + f(p) over one line of n
// values, written back over f. The buffers belong to the calling thread.
struct EnvelopeBuffers {
    std::vector<double> f;
    std::vector<double> z;
    std::vector<int> v;

    void size_for(int n) {
        if (int(f.size()) < n) {
            f.resize(size_t(n));
            z.resize(size_t(n) + 1);
            v.resize(size_t(n));
        }
    }
};

EnvelopeBuffers& envelope_buffers() {
    thread_local EnvelopeBuffers buffers;
    return buffers;
}

// f holds n squared distances with stride `stride` (in floats).
void transform_line(float* line, int n, int64_t stride) {
    if (n <= 1) return;
    EnvelopeBuffers& b = envelope_buffers();
    b.size_for(n);
    double* f = b.f.data();
    double* z = b.z.data();
    int* v = b.v.data();
    for (int q = 0; q < n; ++q) f[q] = line[q * stride];

    int k = 0;
    v[0] = 0;
    z[0] = -HUGE_VAL;
    z[1] = HUGE_VAL;
    for (int q = 1; q < n; ++q) {
        // z[0] = -inf stops the loop at the first parabola.
        double s;
        for (;;) {
            const int p = v[k];
            s = ((f[q] + double(q) * q) - (f[p] + double(p) * p)) / (2.0 * (q - p));
            if (s > z[k] || k == 0) break;
            --k;
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = HUGE_VAL;
    }
    k = 0;
    for (int q = 0; q < n; ++q) {
        while (z[k + 1] < q) ++k;
        const double d = double(q - v[k]);
        line[q * stride] = float(d * d + f[v[k]]);
    }
}

}  // namespace

void squared_distance_transform(FieldT<float>& d2) {
    const Int3 n = d2.dims();
    if (d2.empty()) return;
    const int64_t cells = d2.cell_count();
    const int64_t pitch = d2.pitch();
    const int64_t slice = pitch * n.y;
    for_each_row(n, [&](int j, int k) { transform_line(d2.row(j, k), n.x, 1); });
    for_each_plane(n.z, cells, [&](int k) {
        float* base = d2.data() + slice * k;
        for (int i = 0; i < n.x; ++i) transform_line(base + i, n.y, pitch);
    });
    for_each_plane(n.y, cells, [&](int j) {
        float* base = d2.data() + pitch * j;
        for (int i = 0; i < n.x; ++i) transform_line(base + i, n.z, slice);
    });
}

bool curl_magnitude(FieldT<float>& out, const FieldT<float>& u, const FieldT<float>& v,
                    const FieldT<float>& w, double h) {
    const Int3 n = out.dims();
    if (u.dims() != Int3{n.x + 1, n.y, n.z} || v.dims() != Int3{n.x, n.y + 1, n.z} ||
        w.dims() != Int3{n.x, n.y, n.z + 1})
        return false;
    const float s = float(1.0 / (4.0 * h));
    for_each_row(n, [&](int j, int k) {
        float* o = out.row(j, k);
        const bool border_row = j == 0 || k == 0 || j == n.y - 1 || k == n.z - 1;
        for (int i = 0; i < n.x; ++i) {
            if (border_row || i == 0 || i == n.x - 1) {
                o[i] = 0.0f;
                continue;
            }
            // Each cell-centred component is the mean of its two faces, so a
            // central difference of it is a sum of four faces over 4h.
            const float dw_dy = (w(i, j + 1, k) + w(i, j + 1, k + 1)) - (w(i, j - 1, k) + w(i, j - 1, k + 1));
            const float dv_dz = (v(i, j, k + 1) + v(i, j + 1, k + 1)) - (v(i, j, k - 1) + v(i, j + 1, k - 1));
            const float du_dz = (u(i, j, k + 1) + u(i + 1, j, k + 1)) - (u(i, j, k - 1) + u(i + 1, j, k - 1));
            const float dw_dx = (w(i + 1, j, k) + w(i + 1, j, k + 1)) - (w(i - 1, j, k) + w(i - 1, j, k + 1));
            const float dv_dx = (v(i + 1, j, k) + v(i + 1, j + 1, k)) - (v(i - 1, j, k) + v(i - 1, j + 1, k));
            const float du_dy = (u(i, j + 1, k) + u(i + 1, j + 1, k)) - (u(i, j - 1, k) + u(i + 1, j - 1, k));
            const float cx = (dw_dy - dv_dz) * s;
            const float cy = (du_dz - dw_dx) * s;
            const float cz = (dv_dx - du_dy) * s;
            o[i] = std::sqrt(cx * cx + cy * cy + cz * cz);
        }
    });
    return true;
}

float max_face_speed(const FieldT<float>& u, const FieldT<float>& v, const FieldT<float>& w,
                     Int3 n) {
    if (n.x < 3 || n.y < 3 || n.z < 3) return 0.0f;
    if (u.dims() != Int3{n.x + 1, n.y, n.z} || v.dims() != Int3{n.x, n.y + 1, n.z} ||
        w.dims() != Int3{n.x, n.y, n.z + 1})
        return 0.0f;
    auto larger_square = [](float a, float b) {
        const float a2 = a * a, b2 = b * b;
        return a2 > b2 ? a2 : b2;
    };
    const float m = reduce_rows(
        Int3{n.x - 2, n.y - 2, n.z - 2}, 0.0f,
        [&](float& acc, int j0, int k0) {
            const int j = j0 + 1, k = k0 + 1;
            for (int i = 1; i < n.x - 1; ++i) {
                const float s = larger_square(u(i, j, k), u(i + 1, j, k)) +
                                larger_square(v(i, j, k), v(i, j + 1, k)) +
                                larger_square(w(i, j, k), w(i, j, k + 1));
                if (s > acc) acc = s;
            }
        },
        [](float a, float b) { return a > b ? a : b; });
    return std::sqrt(m);
}

}  // namespace nbx::volume_fields
