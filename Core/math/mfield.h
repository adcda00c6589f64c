#pragma once
// The dual-side field: a handle whose data lives in CPU memory (FieldT<float>)
// or in GPU memory (CUDAField), moving to the other side when code there asks
// for it. Copies share the data and the side, so a move made through one copy
// is seen by all. Storage comes from the field pools and returns to them when
// the last holder lets go.
//
// After every completed operation the data is in the holder of the current
// side and the other holder is empty. A move that fails leaves the field as
// it was: on the side it came from, with its data there.
//
// A field and its copies are used by one thread at a time; there is no lock.
// The CPU-or-GPU choice of operations belongs to the calling thread's binding
// (Core/util/compute_device.h).
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Core/math/cuda_field.h"
#include "Core/math/field.h"
#include "Core/math/types/geometry.h"

namespace nbx {

class RationalSpline;

// Which side of an MField holds its data; shared by all copies.
enum class FieldMemoryType : int { CPU = 0, CUDA = 1 };

// Holds one field through a shared handle. A field taken from a pool with
// acquire() goes back to that pool when the last handle to it goes (the pool
// lives at least as long); a field given to the constructor keeps its own
// deleter.
template <class T>
class PooledFieldGuardT {
public:
    PooledFieldGuardT() = default;
    explicit PooledFieldGuardT(std::shared_ptr<T> field) : field_(std::move(field)) {}

    // When empty, takes a field from its kind's pool: the CPU pool, or the
    // GPU pool of the calling thread's current CUDA device. A held field
    // stays.
    void acquire();
    // Drops this guard's handle.
    void release() { field_.reset(); }

    T* get() const { return field_.get(); }
    T& operator*() const { return *field_; }
    T* operator->() const { return field_.get(); }
    explicit operator bool() const { return field_ != nullptr; }
    const std::shared_ptr<T>& ptr() const { return field_; }

private:
    std::shared_ptr<T> field_;
};

template <>
void PooledFieldGuardT<FieldT<float>>::acquire();
template <>
void PooledFieldGuardT<CUDAField>::acquire();

class MField {
public:
    // Empty, on the CPU side.
    MField();
    // Holds the given CPU field (with its own deleter), on the CPU side.
    explicit MField(std::shared_ptr<FieldT<float>> field);
    // Copies share all parts; there is deliberately no move, whose source
    // would be left without parts.
    MField(const MField&) = default;
    MField& operator=(const MField&) = default;
    ~MField() = default;

    // Fresh parts: this handle is empty and shares nothing with its former
    // copies, which keep the old data.
    void reset();
    void clear() { reset(); }
    void swap(MField& other) noexcept;

    bool valid() const { return bool(*cpu_) || bool(*gpu_); }
    FieldMemoryType memory_type() const { return *side_; }

    // ---- queries (of the GPU field when held, else the CPU field; no move) --
    int nx() const;
    int ny() const;
    int nz() const;
    Int3 dims() const;
    int64_t cell_count() const;
    // Row pitch in floats.
    int pitch() const;
    // Device bytes of the GPU field plus 4 x the CPU field's capacity.
    int64_t bytes() const;

    // ---- access and movement ----------------------------------------------------
    // The CPU field, moved there first; raises "Empty CPU field" when empty.
    FieldT<float>& cpu();
    // The CPU field's handle after a move to the CPU; empty for an empty field.
    std::shared_ptr<FieldT<float>> cpu_ptr();
    // The GPU field after a move to the GPU; null for an empty field.
    CUDAField* gpu();
    // Moves the data to `side`. An empty field only changes side. A CUDA
    // error during a move to the GPU leaves the data on the CPU, is handed to
    // handle_cuda_failure (out of memory unbinds the thread from its GPU) and
    // is raised again.
    void set_memory_type(FieldMemoryType side);
    // As set_memory_type; a move to the GPU copies only the cells of `box`
    // and leaves the others 0.
    void set_memory_type_box(FieldMemoryType side, const IntBox& box);

    // Pooled storage of that size on that side; detaches this handle from its
    // copies unless side and size already match. Contents undefined.
    void allocate(FieldMemoryType side, Int3 size);
    // New size on the current side; the same size keeps the contents, another
    // leaves them undefined. An empty field allocates on its side.
    void resize(Int3 size);
    void resize(int nx, int ny, int nz) { resize(Int3{nx, ny, nz}); }
    // Cell p of the result holds old cell p + offset where that lies inside
    // the old field, else fill.
    void resize_with_offset(Int3 offset, Int3 size, float fill);
    // Deep copy of src's contents; this field keeps its side and src does not
    // move. An empty src empties this handle (detaching it). CUDA errors
    // reach the caller.
    void copy_from(MField src);
    // Every cell 0 on the field's own side.
    void zero();
    // Every cell = value on the side of the calling thread's binding. The
    // field must hold storage.
    void set(float value);

private:
    void move_to(FieldMemoryType side, const IntBox* box);
    void move_to_cuda(const IntBox* box);
    void move_to_cpu();
    void resize_with_offset_cpu(Int3 offset, Int3 size, float fill);

    // Never null; shared between copies.
    std::shared_ptr<PooledFieldGuardT<FieldT<float>>> cpu_;
    std::shared_ptr<PooledFieldGuardT<CUDAField>> gpu_;
    std::shared_ptr<FieldMemoryType> side_;
};

// The side the calling thread's field operations run on: the GPU when it is
// bound to one, else the CPU. Scratch fields of an operation are made there.
FieldMemoryType thread_memory_type();

// ---- dual-side field operations ----------------------------------------------------
// Each runs on the GPU when the calling thread is bound to one, after moving
// every field argument there (inputs and outputs alike), and otherwise on the
// CPU after moving them to the CPU; an out-of-memory failure on the GPU
// finishes the same call on the CPU and leaves the thread on the CPU, every
// other CUDA error propagates (run_gpu_or_cpu, Core/util/compute_device.h).
// The CPU operation defines the result; the GPU twin gives the same values
// (bit for bit element-wise, within float rounding for sums). The first field
// is the one written (for the blur and the convolution, the field changed in
// place; for the reductions, the field read). Double factors are converted to
// float before either side sees them. Size mismatches raise
// FieldDimensionMismatchException; an empty argument raises "Empty CPU field"
// (or "Empty CUDA field" on the GPU path).

// The GPU field of an argument after its move to the GPU; raises "Empty
// CUDA field" for a field without storage (MField::cpu raises "Empty CPU
// field" likewise). For the GPU halves of dispatching operations.
CUDAField& device_field(MField& field);

// Largest and smallest cell value; on the GPU -3.4028235e38 and 3.4028235e38
// for a field without cells, on the CPU the reductions' own empty values.
float mfield_max(MField& field);
float mfield_min(MField& field);
// Smallest and largest cell value of a field that other readers share: a
// field on the GPU is read through a CPU copy rather than moved. 0 and 0
// for a field without storage.
void mfield_value_range(const MField& field, float& minimum, float& maximum);
// The cell-centred c added to the MAC faces u, v, w (FieldT::add_center_to_mac).
void mfield_add_center_to_mac(MField& u, MField& v, MField& w, MField& c, const float& su,
                              const float& sv, const float& sw);
// dst = max(src + a, 0)
void mfield_add_max0(MField& dst, MField& src, const float& a);
// out = a*x + y
void mfield_axpy_p(MField& out, const float& a, MField& x, MField& y);
void mfield_axpy(MField& out, const float& a, MField& x, MField& y);
void mfield_axpy_d(MField& out, const double& a, MField& x, MField& y);
// field blurred in place by the fractional box filter; scratch of its size.
void mfield_box_blur3D(const double& radius, MField& field, MField& scratch);
// field convolved in place with the host filter (convole3d); on the GPU the
// filter goes to a temporary device field for the call.
void mfield_convolve3d(const FieldT<float>& filter, MField& field, MField& scratch);
// Emission and decay shaped by a curve of the control field x
// (Core/math/rational_spline.h); out may be v.
void mfield_decay_exponential(MField& out, MField& v, MField& x, const double& k,
                              const RationalSpline& spline);
void mfield_decay_linear(MField& out, MField& v, MField& x, const float& k,
                         const RationalSpline& spline);
void mfield_emit_exponential(MField& out, MField& v, MField& x, const double& k,
                             const RationalSpline& spline);
void mfield_emit_linear(MField& out, MField& v, MField& x, const float& k,
                        const RationalSpline& spline);
// dst = max(a, x); dst = min(a, x)
void mfield_max_a_x(MField& dst, const float& a, MField& x);
void mfield_min_a_x(MField& dst, const float& a, MField& x);
// out = max(a*x, y)
void mfield_max_ax_y(MField& out, const float& a, MField& x, MField& y);
void mfield_max_ax_y_d(MField& out, const double& a, MField& x, MField& y);
// out = a*src
void mfield_scal_d(MField& out, const double& a, MField& src);
void mfield_scal_p(MField& out, const double& a, MField& src);

// dst = src + a in every element (FieldT::add_scalar).
void mfield_add(MField& dst, MField& src, const float& a);
// Every element v becomes max(lo, min(hi, v)) (FieldT::clamp).
void mfield_clamp(MField& field, const float& lo, const float& hi);
// Each of the six outermost planes takes the plane inside it, x then y then
// z (FieldT::copy_border(1)).
void mfield_clamp_borders(MField& field);
// The largest absolute cell value (FieldT::infnorm); 0 without cells.
float mfield_infnorm(MField& field);
// The same, but NaN when a cell is NaN (FieldT::largest_magnitude): one
// pass that also tells whether the field holds only finite values.
float mfield_largest_magnitude(MField& field);
// The six outermost planes := value (FieldT::set_border(value, 0)).
void mfield_set_border_layers(MField& field, const float& value);

// Named fields of one common length n, each n x 1 x 1 (per-particle
// attributes).
class NamedFieldMap {
public:
    // The stored field of that name; a missing name (or an empty stored
    // handle) gets a new CPU field of n x 1 x 1.
    std::shared_ptr<MField> get(const std::string& name);
    // A new length resizes every field on its side (contents undefined).
    void resize(uint64_t n);
    uint64_t length() const { return n_; }
    const std::map<std::string, std::shared_ptr<MField>>& fields() const { return fields_; }

private:
    std::map<std::string, std::shared_ptr<MField>> fields_;
    uint64_t n_ = 0;
};

}  // namespace nbx
