#include "Core/util/field_pool.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>

#include <cuda_runtime.h>

#include "Core/util/common/exception.h"

namespace nbx {

namespace {

// Source lines reported by a release of a field the pool did not make.
template <class T>
constexpr int kUnknownFieldLine = std::is_same_v<T, CUDAField> ? 122 : 101;

// Idle GPU fields keep only their linear memory: the array form exists for
// texture sampling and the next user may not want it.
void on_idle(FieldT<float>*) {}
void on_idle(CUDAField* field) {
    if (field->has_array()) field->free_array();
}

void on_lend(FieldT<float>* field) { mark_unwritten(*field); }
void on_lend(CUDAField*) {}

template <class T>
struct Registry {
    // The first request for a device can come from two threads at once (a
    // render thread and a simulation thread), so lookup-or-create is locked.
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<FieldPool<T>>> pools;
};

template <class T>
Registry<T>& registry() {
    static Registry<T> r;
    return r;
}

template <class T>
void clear_registry() {
    Registry<T>& r = registry<T>();
    std::map<uint64_t, std::shared_ptr<FieldPool<T>>> dropped;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        dropped.swap(r.pools);
    }
    // Pools are destroyed here, outside the registry's lock.
}

// The calling thread's current CUDA device; 0 when the query fails or gives
// a negative number.
int current_device_or_zero() {
    int device = -1;
    if (cudaGetDevice(&device) != cudaSuccess || device < 0) device = 0;
    return device;
}

}  // namespace

template <class T>
FieldPool<T>::~FieldPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (T* field : all_) delete field;
}

template <class T>
T* FieldPool<T>::acquire() {
    T* field = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.empty()) {
            auto made = std::make_unique<T>();
            all_.insert(made.get());
            // Room for every field made, so that release never allocates.
            try {
                idle_.reserve(all_.size());
            } catch (...) {
                all_.erase(made.get());
                throw;
            }
            idle_.push_back(made.release());
        }
        field = idle_.back();
        idle_.pop_back();
    }
    // Lent now: only its borrower touches it.
    on_lend(field);
    return field;
}

template <class T>
void FieldPool<T>::release(T* field) {
    if (!field) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (all_.find(field) == all_.end())
        throw Exception("FATAL: releasing unknown field", __FILE__, kUnknownFieldLine<T>,
                        "Exception");
    idle_.push_back(field);
    on_idle(field);
}

template <class T>
void FieldPool<T>::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!idle_.empty()) {
        T* field = idle_.back();
        idle_.pop_back();
        all_.erase(field);
        delete field;
    }
}

template <class T>
int64_t FieldPool<T>::bytes() const
    requires std::is_same_v<T, FieldT<float>>
{
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t elements = 0;
    // Guarded again inside: clang before 16 compiles this member for the
    // device pool too, whose fields have no capacity.
    if constexpr (std::is_same_v<T, FieldT<float>>) {
        for (const T* field : all_) elements += field->capacity();
    }
    return 4 * elements;
}

template <class T>
void FieldPool<T>::field_counts(int64_t& in_use, int64_t& made) const {
    std::lock_guard<std::mutex> lock(mutex_);
    made = static_cast<int64_t>(all_.size());
    in_use = made - static_cast<int64_t>(idle_.size());
}

template <class T>
std::shared_ptr<FieldPool<T>> FieldPool<T>::for_device(uint64_t device) {
    Registry<T>& r = registry<T>();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<FieldPool<T>>& pool = r.pools[device];
    if (!pool) pool = std::make_shared<FieldPool<T>>();
    return pool;
}

template class FieldPool<FieldT<float>>;
template class FieldPool<CUDAField>;

void mark_unwritten([[maybe_unused]] FieldT<float>& field) {
#if !defined(NDEBUG)
    constexpr uint32_t kUnwrittenBits = 0x7FBADBADu;
    std::fill(field.data(), field.data() + field.capacity(), std::bit_cast<float>(kUnwrittenBits));
#endif
}

std::shared_ptr<FieldPool<FieldT<float>>> cpu_field_pool(int* device) {
    if (device) *device = 0;
    return FieldPool<FieldT<float>>::for_device(0);
}

std::shared_ptr<FieldPool<CUDAField>> cuda_field_pool(int* device) {
    const int d = current_device_or_zero();
    if (device) *device = d;
    return FieldPool<CUDAField>::for_device(static_cast<uint64_t>(d));
}

void clear_field_pools() {
    cpu_field_pool()->clear();
    cuda_field_pool()->clear();
}

void clear_field_pool_registries() {
    clear_registry<FieldT<float>>();
    clear_registry<CUDAField>();
}

}  // namespace nbx
