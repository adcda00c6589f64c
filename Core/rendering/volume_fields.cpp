#include "Core/rendering/volume_fields.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/math/grid/grid_loops.h"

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

}  // namespace nbx::volume_fields
