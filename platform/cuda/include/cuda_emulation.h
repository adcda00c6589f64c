#pragma once
// Controls of the CPU-backed CUDA runtime: the emulated machine, injected
// faults and counters. Tests and tools of the CPU build use them; the real
// toolkit has no such header.
//
// NBX_CUDA_DEVICES describes the machine at start-up:
//   "<count>[:<memory>[:<major>.<minor>]]", memory as a byte count with an
//   optional B, KiB, MiB or GiB suffix, e.g. "1", "2:512MiB", "2:1GiB:7.5".
// Unset, empty or unreadable (a warning on standard error): no devices.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cuda_runtime.h>

namespace cudaemu {

struct DeviceSpec {
    std::string name = "CPU-backed CUDA device";
    size_t memory = size_t(2) << 30;  // the allocation budget in bytes
    int major = 8, minor = 6;
    int multiprocessors = 16;
    int max_threads_per_block = 1024;
    bool ecc = false;
    bool tcc = false;
};

struct Config {
    std::vector<DeviceSpec> devices;
    int driver_version = 13000;
    int runtime_version = 13000;
};

// Replaces the emulated machine. Everything of the old one goes: allocations,
// arrays and texture objects are freed, sticky and pending errors of every
// thread are cleared, every thread's current device becomes 0, injected
// faults and counters are reset. Callers make sure no other thread is inside
// the runtime.
void configure(const Config& config);
// `count` devices of the default kind with the given budget.
void configure_devices(int count, size_t memory = DeviceSpec{}.memory);
// configure() with the machine NBX_CUDA_DEVICES describes now.
void reset();
// The machine a NBX_CUDA_DEVICES text describes; false when it is
// unreadable. A host checks the variable with it before anything runs.
bool parse_device_text(const std::string& text, Config* out);

// ---- injected faults (each fires once) -------------------------------------------
// The n-th allocation from now (1 = the next) fails with
// cudaErrorMemoryAllocation. Allocations are the cudaMalloc, cudaMalloc3D and
// cudaMalloc3DArray calls that ask for at least one byte.
void fail_allocation(int n = 1);
// The n-th call of the named API function from now returns `code` without
// acting. A sticky code (700, 702, 710, 714-719) also breaks the current
// device: every later call on it returns the code. On cudaLaunchKernel a
// sticky code is an execution fault: the launch itself succeeds, the kernel
// does not run, and the error surfaces at the next call, as on a GPU.
// Throws std::invalid_argument for a name the layer does not implement.
void fail_call(const std::string& name, cudaError_t code, int n = 1);
void clear_faults();

// ---- counters --------------------------------------------------------------------
uint64_t call_count();                         // all API calls
uint64_t call_count(const std::string& name);  // calls of one function
uint64_t kernel_launches();                    // launches that ran a kernel
size_t live_allocations();  // linear allocations and arrays not yet freed
size_t live_bytes();        // their bytes (pitch included)
size_t live_textures();     // texture objects not yet destroyed
void reset_counters();      // call and launch counts only

// The row pitch cudaMalloc3D gives a row of `width` bytes: the smallest
// multiple of 128 bytes above it, so rows never lie densely.
size_t pitch_for(size_t width);

}  // namespace cudaemu
