#pragma once
// Internal state of the CPU-backed runtime: the emulated machine, its
// allocations, per-thread CUDA state, injected faults and counters.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <cuda_emulation.h>
#include <cuda_kernel_runtime.h>
#include <cuda_runtime.h>

struct cudaArray {
    size_t width, height, depth;  // elements; 1 for unused axes
    cudaChannelFormatDesc desc;
    size_t element_size;
    unsigned char* data;
    int device;
    size_t bytes() const { return width * height * depth * element_size; }
};

namespace cudaemu::detail {

enum class Call : int {
    GetLastError,
    PeekAtLastError,
    DriverGetVersion,
    RuntimeGetVersion,
    GetDeviceCount,
    GetDevice,
    SetDevice,
    GetDeviceProperties,
    DeviceGetAttribute,
    DeviceSynchronize,
    MemGetInfo,
    Malloc,
    Free,
    Malloc3D,
    Malloc3DArray,
    FreeArray,
    Memcpy,
    Memcpy3D,
    Memcpy3DPeerAsync,
    Memset3DAsync,
    CreateTextureObject,
    DestroyTextureObject,
    LaunchKernel,
    FuncGetAttributes,
    GLGetDevices,
    GraphicsGLRegisterImage,
    GraphicsUnregisterResource,
    GraphicsMapResources,
    GraphicsUnmapResources,
    GraphicsSubResourceGetMappedArray,
    Count
};
constexpr int kCallCount = static_cast<int>(Call::Count);
const char* call_name(Call c);

bool is_sticky(cudaError_t e);

struct Device {
    DeviceSpec spec;
    size_t used = 0;
    cudaError_t sticky = cudaSuccess;
};

struct Allocation {
    size_t size;
    int device;
};

struct Fault {
    Call call;
    cudaError_t code;
    int countdown;  // fires when it reaches 0
};

struct State {
    std::mutex mutex;
    Config config;
    std::vector<Device> devices;
    std::map<uintptr_t, Allocation> allocations;  // linear memory by base address
    std::set<cudaArray*> arrays;
    std::set<TextureView*> textures;
    std::map<const void*, KernelInvoker> kernels;
    std::vector<Fault> faults;
    int allocation_countdown = 0;  // 0: no allocation fault armed
    size_t live_bytes = 0;

    std::atomic<bool> faults_armed{false};
    std::atomic<unsigned> generation{1};
    std::atomic<uint64_t> calls[kCallCount] = {};
    std::atomic<uint64_t> launches{0};
};

// The process's runtime state; made from NBX_CUDA_DEVICES on first use.
State& state();

// The calling thread's CUDA state; back to device 0 and no pending error
// whenever the machine is reconfigured.
struct ThreadState {
    unsigned generation = 0;
    int device = 0;
    cudaError_t last = cudaSuccess;
};
ThreadState& thread_state();

// Counts the call and takes an injected fault armed for it (cudaSuccess when
// none fires). A sticky injected code breaks the current device.
cudaError_t enter(Call c);
// The checks of a call that acts on the current device: a device exists and
// is not broken. `device` (when given) receives the current device.
cudaError_t check_device(int* device);
// enter(), then check_device().
cudaError_t enter_device(Call c, int* device);
// The properties of an existing device.
void device_properties(int device, cudaDeviceProp* prop);
// Records a failure as the thread's pending error; returns e.
cudaError_t fail(cudaError_t e);
// Takes one armed allocation fault; call with the mutex held.
bool allocation_fault_fires(State& s);

// Linear device memory containing [p, p + n); null when there is none.
const Allocation* find_allocation(State& s, const void* p, size_t n, uintptr_t* base = nullptr);

void free_all(State& s);  // mutex held

}  // namespace cudaemu::detail
