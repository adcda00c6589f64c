#include "Core/math/mfield.h"

#include <algorithm>
#include <utility>

#include "Core/math/cuda_field_kernels.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/util/compute_device.h"
#include "Core/util/common/exception.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// The handle's deleter keeps the pool alive and gives the field back to it;
// when the handle itself cannot be made, the deleter runs at once. Release
// cannot fail for a field the pool made (it never allocates), but a deleter
// must not throw, so anything else is logged.
template <class T>
std::shared_ptr<T> lend(const std::shared_ptr<FieldPool<T>>& pool) {
    return std::shared_ptr<T>(pool->acquire(), [pool](T* f) {
        try {
            pool->release(f);
        } catch (const std::exception& e) {
            log_exception(e);
        }
    });
}

[[noreturn]] void empty_cpu_field(int line) {
    throw Exception("Empty CPU field", __FILE__, line, "Exception");
}

}  // namespace

template <>
void PooledFieldGuardT<FieldT<float>>::acquire() {
    if (!field_) field_ = lend(cpu_field_pool());
}

template <>
void PooledFieldGuardT<CUDAField>::acquire() {
    if (!field_) field_ = lend(cuda_field_pool());
}

FieldMemoryType thread_memory_type() {
    return thread_uses_gpu(current_thread_id()) ? FieldMemoryType::CUDA : FieldMemoryType::CPU;
}

// ---- construction and identity ----------------------------------------------------

MField::MField()
    : cpu_(std::make_shared<PooledFieldGuardT<FieldT<float>>>()),
      gpu_(std::make_shared<PooledFieldGuardT<CUDAField>>()),
      side_(std::make_shared<FieldMemoryType>(FieldMemoryType::CPU)) {}

MField::MField(std::shared_ptr<FieldT<float>> field) : MField() {
    *cpu_ = PooledFieldGuardT<FieldT<float>>(std::move(field));
}

void MField::reset() {
    MField fresh;
    swap(fresh);
}

void MField::swap(MField& other) noexcept {
    cpu_.swap(other.cpu_);
    gpu_.swap(other.gpu_);
    side_.swap(other.side_);
}

// ---- queries ----------------------------------------------------------------------

Int3 MField::dims() const {
    if (*gpu_) return gpu_->get()->dims();
    if (*cpu_) return cpu_->get()->dims();
    return Int3{0, 0, 0};
}

int MField::nx() const { return dims().x; }
int MField::ny() const { return dims().y; }
int MField::nz() const { return dims().z; }

int64_t MField::cell_count() const {
    const Int3 d = dims();
    return static_cast<int64_t>(d.x) * d.y * d.z;
}

int MField::pitch() const {
    if (*gpu_) return gpu_->get()->pitch();
    if (*cpu_) return cpu_->get()->pitch();
    return 0;
}

int64_t MField::bytes() const {
    int64_t n = 0;
    if (*gpu_) n += static_cast<int64_t>(gpu_->get()->bytes());
    if (*cpu_) n += 4 * cpu_->get()->capacity();
    return n;
}

// ---- access and movement ----------------------------------------------------------

FieldT<float>& MField::cpu() {
    if (!valid()) empty_cpu_field(__LINE__);
    set_memory_type(FieldMemoryType::CPU);
    if (!*cpu_) empty_cpu_field(__LINE__);
    return **cpu_;
}

std::shared_ptr<FieldT<float>> MField::cpu_ptr() {
    set_memory_type(FieldMemoryType::CPU);
    return cpu_->ptr();
}

CUDAField* MField::gpu() {
    set_memory_type(FieldMemoryType::CUDA);
    return gpu_->get();
}

void MField::set_memory_type(FieldMemoryType side) { move_to(side, nullptr); }

void MField::set_memory_type_box(FieldMemoryType side, const IntBox& box) { move_to(side, &box); }

void MField::move_to(FieldMemoryType side, const IntBox* box) {
    if (*side_ == side) return;
    *side_ = side;
    if (!valid()) return;  // an empty field changes side freely
    if (side == FieldMemoryType::CUDA) move_to_cuda(box);
    else move_to_cpu();
}

void MField::move_to_cuda(const IntBox* box) {
    if (!*cpu_) empty_cpu_field(__LINE__);
    // Until the upload has finished, the CPU holder keeps the data; a failure
    // puts the field back on the CPU and gives the partly made GPU field back
    // to its pool, whatever the error.
    auto restore = [this] {
        *side_ = FieldMemoryType::CPU;
        gpu_->release();
    };
    try {
        gpu_->acquire();
        if (box) gpu_->get()->upload_box(**cpu_, *box);
        else gpu_->get()->upload(**cpu_);
    } catch (const CUDAException& e) {
        restore();
        handle_cuda_failure(e);
        throw;
    } catch (...) {
        restore();
        throw;
    }
    cpu_->release();
}

void MField::move_to_cpu() {
    if (!*gpu_) throw Exception("Empty CUDA field", __FILE__, __LINE__, "Exception");
    // As above: a failed download leaves the data on the GPU, where it was.
    try {
        cpu_->acquire();
        gpu_->get()->download(**cpu_);
    } catch (...) {
        *side_ = FieldMemoryType::CUDA;
        cpu_->release();
        throw;
    }
    gpu_->release();
}

// The operations below follow the field's side, through the one fall-back
// protocol: an out-of-memory failure of the GPU step moves the data to the CPU
// (cpu() does) and the CPU step finishes the call there.

void MField::allocate(FieldMemoryType side, Int3 size) {
    if (*side_ == side && dims() == size) return;
    reset();
    *side_ = side;
    run_gpu_or_cpu(
        side == FieldMemoryType::CUDA,
        [&] {
            gpu_->acquire();
            gpu_->get()->resize(size);  // no device memory yet
        },
        [&] {
            set_memory_type(FieldMemoryType::CPU);
            cpu_->acquire();
            cpu_->get()->resize(size);
            // Storage that grew for this size is fresh; it holds no cell a
            // step wrote either.
            mark_unwritten(*cpu_->get());
        });
}

void MField::resize(Int3 size) {
    if (!valid()) {
        allocate(*side_, size);
        return;
    }
    run_gpu_or_cpu(
        *side_ == FieldMemoryType::CUDA, [&] { gpu_->get()->resize(size); },
        [&] { cpu().resize(size); });
}

void MField::resize_with_offset(Int3 offset, Int3 size, float fill) {
    if (!valid()) {
        allocate(*side_, size);
        set(fill);
        return;
    }
    run_gpu_or_cpu(
        *side_ == FieldMemoryType::CUDA,
        [&] {
            // The old storage ends in the scratch field, which goes back to
            // the pool with it.
            PooledFieldGuardT<CUDAField> scratch;
            scratch.acquire();
            gpu_->get()->resize_with_offset(offset, size, fill, *scratch);
        },
        [&] { resize_with_offset_cpu(offset, size, fill); });
}

void MField::resize_with_offset_cpu(Int3 offset, Int3 size, float fill) {
    FieldT<float>& old = cpu();
    PooledFieldGuardT<FieldT<float>> scratch;
    scratch.acquire();
    FieldT<float>& out = *scratch;
    out.resize(std::max(size.x, 0), std::max(size.y, 0), std::max(size.z, 0));
    const Int3 o = old.dims();
    const int nx = out.nx(), ny = out.ny(), nz = out.nz();

    // A domain follows the smoke every frame, mostly at small sizes: the loop
    // driver keeps those on the calling thread.
    for_each_row(Int3{nx, ny, nz}, [&](int j, int k) {
        const int sk = k + offset.z;
        const int sj = j + offset.y;
        float* row = out.row(j, k);
        if (sk < 0 || sk >= o.z || sj < 0 || sj >= o.y) {
            std::fill(row, row + nx, fill);
            return;
        }
        const float* src = old.row(sj, sk);
        for (int i = 0; i < nx; ++i) {
            const int si = i + offset.x;
            row[i] = si >= 0 && si < o.x ? src[si] : fill;
        }
    });
    old.swap(out);  // the old storage goes back to the pool with the scratch guard
}

void MField::copy_from(MField src) {
    if (!src.valid()) {
        reset();
        return;
    }
    if (src.memory_type() == FieldMemoryType::CUDA) {
        CUDAField& from = **src.gpu_;
        resize(from.dims());
        if (*side_ == FieldMemoryType::CUDA) gpu_->get()->copy_from(from);
        else from.download(**cpu_);
        return;
    }
    const FieldT<float>& from = src.cpu();
    resize(from.dims());
    if (*side_ == FieldMemoryType::CUDA) {
        gpu_->get()->upload(from);
        return;
    }
    FieldT<float>& to = **cpu_;
    if (&to == &from) return;  // src shares this field's data
    to.resize(from.dims());
    if (from.cell_count() != 0) to.copy_values(from);
}

void MField::zero() {
    if (!valid()) return;
    run_gpu_or_cpu(
        *side_ == FieldMemoryType::CUDA, [&] { gpu_->get()->zero(); }, [&] { cpu().fill(0.0f); });
}

void MField::set(float value) {
    run_gpu_or_cpu(
        [&] {
            if (CUDAField* field = gpu()) cuda_set(*field, value);
        },
        [&] { cpu().fill(value); });
}

// ---- named fields -------------------------------------------------------------------

std::shared_ptr<MField> NamedFieldMap::get(const std::string& name) {
    std::shared_ptr<MField>& stored = fields_[name];
    if (!stored) {
        auto field = std::make_shared<MField>();
        field->resize(static_cast<int>(n_), 1, 1);
        stored = std::move(field);
    }
    return stored;
}

void NamedFieldMap::resize(uint64_t n) {
    if (n == n_) return;
    n_ = n;
    for (auto& [name, field] : fields_)
        if (field) field->resize(static_cast<int>(n_), 1, 1);
}

}  // namespace nbx
