#pragma once
// Pools of voxel fields, one per device and field kind.
//
// A simulation step needs many large temporary fields, so fields are never
// freed when their user is done: they go back to the pool they came from and
// keep their storage for the next user. Reuse is last-in, first-out and
// ignores sizes; callers resize what they get, and since fields only
// reallocate when they must grow, a pool converges to fields as large as the
// largest request they served.
//
// Fields are lent out through PooledFieldGuardT (Core/math/mfield.h), whose
// handle returns the field to its pool when the last holder lets go and keeps
// the pool alive until then.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

#include "Core/math/cuda_field.h"
#include "Core/math/field.h"

namespace nbx {

template <class T>
class FieldPool {
    static_assert(std::is_same_v<T, FieldT<float>> || std::is_same_v<T, CUDAField>,
                  "pools exist for CPU and GPU float fields");

public:
    FieldPool() = default;
    // Destroys every field the pool made, lent ones included; pools held by
    // lent fields' handles only go when the last of them comes back.
    ~FieldPool();
    FieldPool(const FieldPool&) = delete;
    FieldPool& operator=(const FieldPool&) = delete;

    // The most recently released idle field, or a new empty one.
    T* acquire();
    // Makes a field idle again. Null does nothing; a field this pool did not
    // make raises "FATAL: releasing unknown field" and changes nothing. GPU
    // fields drop their array form here and keep their linear memory.
    void release(T* field);
    // Destroys the idle fields; lent fields stay registered.
    void clear();
    // 4 x the capacities of every field the pool made, lent or idle. Safe
    // while the borrowers resize lent fields on other threads, and never
    // makes them wait: each lent field counts with its capacity before or
    // after a resize that is under way.
    int64_t bytes() const
        requires std::is_same_v<T, FieldT<float>>;
    // Fields made and not destroyed, and how many of them are lent out.
    void field_counts(int64_t& in_use, int64_t& made) const;

    // The registry's pool for a device, made on first request.
    static std::shared_ptr<FieldPool> for_device(uint64_t device);

private:
    mutable std::mutex mutex_;
    std::set<T*> all_;
    std::vector<T*> idle_;  // a stack
};

extern template class FieldPool<FieldT<float>>;
extern template class FieldPool<CUDAField>;

// In a Debug build, fills the field's whole storage, padding included, with
// a signalling NaN: a value no step makes (arithmetic yields quiet NaNs
// only). The CPU pool does so to every field it lends, and MField::allocate
// to the storage it hands over, so that a step reading a cell it did not
// write first carries a NaN into what it makes, which a frame's or a
// restart state's store refuses, instead of whatever the storage's last
// user left there, which changes from run to run with the order fields
// come back. Nothing in other builds.
void mark_unwritten(FieldT<float>& field);

// The CPU pool. CPU pools live under key 0 of their registry, which is not
// CUDA device 0; `device`, when given, receives 0.
std::shared_ptr<FieldPool<FieldT<float>>> cpu_field_pool(int* device = nullptr);
// The GPU pool of the calling thread's current CUDA device (device 0 when
// there is none); `device`, when given, receives that device.
std::shared_ptr<FieldPool<CUDAField>> cuda_field_pool(int* device = nullptr);
// Frees the idle fields of the CPU pool and of the GPU pool of the calling
// thread's current device; other GPUs' pools keep theirs.
void clear_field_pools();
// Empties both registries (the CPU one first), as the plug-in does when it
// ends. A pool with fields still lent lives on until the last comes back.
void clear_field_pool_registries();

}  // namespace nbx
