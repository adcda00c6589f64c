#pragma once
// The view of a float voxel grid through which per-cell formulas read and
// write cells, the same type on both sides: kernels receive it as their field
// argument (CUDAFieldPtr, made by CUDAField::device_ptr), and CPU loops make
// one from a FieldT<float> with view_of (Core/math/field.h). A formula
// written against FieldView is therefore written once and called from the
// CPU loop and from the kernel alike.
//
// Cell (i, j, k) lies at element (k*ny + j)*pitch + i of data; the padding
// after nx in every row belongs to no cell. The view owns nothing and its
// copies are free, so pass it by value.
//
// It is also the grid the shared samplers read (Core/math/grid/grid_sampling.h):
// at() and corners() take an int x index, or on the CPU a run of a row
// (RowLanes) or lanes of indices (gathered), so that the vector loops read
// through the same view as the scalar ones.
#include <cstdint>

#include "Core/math/grid/lanes.h"
#include "Core/util/host_device.h"

#if !defined(__CUDACC__)
#include <immintrin.h>
#endif

namespace nbx {

// The eight samples of one cell: cXYZ is the corner at offset (X, Y, Z).
template <class F>
struct CellCornersT {
    F c000, c100, c010, c110, c001, c101, c011, c111;
};
using CellCorners = CellCornersT<float>;

struct FieldView {
    float* data;
    int nx, ny, nz;
    int pitch;  // elements from one row to the next

    NBX_HD_INLINE int64_t index(int i, int j, int k) const {
        return (static_cast<int64_t>(k) * ny + j) * pitch + i;
    }
    NBX_HD_INLINE float& operator()(int i, int j, int k) const { return data[index(i, j, k)]; }
    // Elements between neighbours along y and along z.
    NBX_HD_INLINE int64_t row_stride() const { return pitch; }
    NBX_HD_INLINE int64_t slice_stride() const { return static_cast<int64_t>(pitch) * ny; }
    NBX_HD_INLINE int64_t cell_count() const { return static_cast<int64_t>(nx) * ny * nz; }
    NBX_HD_INLINE bool same_dims(const FieldView& o) const {
        return nx == o.nx && ny == o.ny && nz == o.nz;
    }
    // Cells along an axis (0 x, 1 y, 2 z) and the element distance of one
    // step along it.
    NBX_HD_INLINE int extent(int axis) const { return axis == 0 ? nx : axis == 1 ? ny : nz; }
    NBX_HD_INLINE int64_t stride(int axis) const {
        return axis == 0 ? 1 : axis == 1 ? row_stride() : slice_stride();
    }

    // ---- reading for the samplers -----------------------------------------
    NBX_HD_INLINE float at(int i, int j, int k) const { return data[index(i, j, k)]; }
    // The eight samples of the cell whose lower corner is element `index`.
    NBX_HD_INLINE CellCorners corners_at(int64_t index) const {
        const float* p = data + index;
        const float* q = p + pitch;
        const float* p1 = p + slice_stride();
        const float* q1 = q + slice_stride();
        return {p[0], p[1], q[0], q[1], p1[0], p1[1], q1[0], q1[1]};
    }
    NBX_HD_INLINE CellCorners corners(int i, int j, int k) const {
        return corners_at(index(i, j, k));
    }

#if !defined(__CUDACC__)
    // Lanes: 32-bit indices, so only for grids of fewer than 2^31 elements
    // (lane_indexable).
    NBX_LANES_INLINE bool lane_indexable() const {
        return static_cast<int64_t>(pitch) * ny * nz < (int64_t(1) << 31);
    }
    template <IntLaneVector V>
    NBX_LANES_INLINE V index(V i, V j, V k) const {
        return (k * ny + j) * pitch + i;
    }
    // The instruction set's gather. These are the only functions of the
    // lane path compiled for an instruction set of their own, and they take
    // and give their lanes by reference: a vector passed by value travels
    // in a register only where both sides are compiled for the instruction
    // set that has it, and in memory otherwise. The lane loops are flattened
    // into functions for that instruction set, so these melt into them when
    // the compiler inlines; where it does not (an unoptimised build), the
    // formulas run in code for the default target and call these out of
    // line, which passes only pointers.
    __attribute__((target("avx2"))) void gather(const IntLanes8& n, int32_t offset,
                                                FloatLanes8& out) const {
        out = (FloatLanes8)_mm256_i32gather_ps(data + offset, (__m256i)n, 4);
    }
    __attribute__((target("avx512f"))) void gather(const IntLanes16& n, int32_t offset,
                                                   FloatLanes16& out) const {
        // The masked form: the plain one starts from an undefined register,
        // which GCC reports as uninitialised.
        out = (FloatLanes16)_mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, (__m512i)n,
                                                     data + offset, 4);
    }
    // The elements n + offset and n + offset + 1 of every lane, as one
    // gather of pairs: a gather costs about one load per element it
    // fetches, and a pair is one element of twice the width, so the two
    // neighbours along x cost little more than one of them alone. The
    // pairs are then parted into the first and the second of each.
    __attribute__((target("avx2"))) void gather_pair(const IntLanes8& n, int32_t offset,
                                                     FloatLanes8& first, FloatLanes8& second) const {
        const double* base = reinterpret_cast<const double*>(data + offset);
        const __m256i idx = (__m256i)n;
        const __m256d lo = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, _mm256_castsi256_si128(idx),
                                                    _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 4);
        const __m256d hi = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, _mm256_extracti128_si256(idx, 1),
                                                    _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 4);
        // Each half to (firsts, seconds), then the firsts and the seconds
        // of both halves together.
        const __m256i part = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        const __m256 l = _mm256_permutevar8x32_ps(_mm256_castpd_ps(lo), part);
        const __m256 h = _mm256_permutevar8x32_ps(_mm256_castpd_ps(hi), part);
        first = (FloatLanes8)_mm256_permute2f128_ps(l, h, 0x20);
        second = (FloatLanes8)_mm256_permute2f128_ps(l, h, 0x31);
    }
    __attribute__((target("avx512f"))) void gather_pair(const IntLanes16& n, int32_t offset,
                                                        FloatLanes16& first,
                                                        FloatLanes16& second) const {
        const double* base = reinterpret_cast<const double*>(data + offset);
        const __m512i idx = (__m512i)n;
        const __m512d lo = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF, _mm512_maskz_extracti64x4_epi64(0xF, idx, 0),
                                                    base, 4);
        const __m512d hi = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF,
                                                    _mm512_maskz_extracti64x4_epi64(0xF, idx, 1), base, 4);
        const __m512i firsts = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i seconds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        first = (FloatLanes16)_mm512_permutex2var_ps(_mm512_castpd_ps(lo), firsts, _mm512_castpd_ps(hi));
        second = (FloatLanes16)_mm512_permutex2var_ps(_mm512_castpd_ps(lo), seconds, _mm512_castpd_ps(hi));
    }
    template <IntLaneVector V>
    NBX_LANES_INLINE FloatOf<V> at(V i, V j, V k) const {
        FloatOf<V> v;
        gather(index(i, j, k), 0, v);
        return v;
    }
    template <int W>
    NBX_LANES_INLINE FloatLanes<W> at(RowLanes<W> i, int j, int k) const {
        FloatLanes<W> v;
        __builtin_memcpy(&v, data + index(i.first, j, k), sizeof v);
        return v;
    }
    template <IntLaneVector V>
    NBX_LANES_INLINE CellCornersT<FloatOf<V>> corners(V i, V j, V k) const {
        const V n = index(i, j, k);
        const int32_t slice = pitch * ny;
        CellCornersT<FloatOf<V>> c;
        gather_pair(n, 0, c.c000, c.c100);
        gather_pair(n, pitch, c.c010, c.c110);
        gather_pair(n, slice, c.c001, c.c101);
        gather_pair(n, slice + pitch, c.c011, c.c111);
        return c;
    }
#endif
};

// The kernel-argument view of a CUDAField: data pointer, nx, ny, nz and the
// row pitch in floats, 24 bytes.
using CUDAFieldPtr = FieldView;
static_assert(sizeof(FieldView) == 24, "kernels receive the 24-byte field view");

}  // namespace nbx
