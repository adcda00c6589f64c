// Versions, devices and their properties, the current device, synchronisation.
#include <cstring>

#include "state.h"

using namespace cudaemu::detail;

namespace {

// The figures of a mid-range current GPU; only name, memory, compute
// capability, multiprocessors, block size and the ECC/TCC flags vary.
void fill_properties(cudaDeviceProp& p, const cudaemu::DeviceSpec& spec, int index) {
    // Clearing the whole struct first matters because callers may pass uninitialised memory, as
    // cudaDeviceGetAttribute does with its local. It also supplies the terminating zero that the
    // name copy below relies on.
    std::memset(&p, 0, sizeof p);
    // At most 255 characters are copied, so the last of the 256 bytes stays zero and a longer name
    // is cut rather than left unterminated.
    std::strncpy(p.name, spec.name.c_str(), sizeof p.name - 1);
    p.totalGlobalMem = spec.memory;
    p.sharedMemPerBlock = 49152;
    p.regsPerBlock = 65536;
    p.warpSize = 32;
    // The largest 32-bit signed value, so the size_t field still survives the cast to int in
    // cudaDeviceGetAttribute.
    p.memPitch = 2147483647;
    p.maxThreadsPerBlock = spec.max_threads_per_block;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 2147483647;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.totalConstMem = 65536;
    p.major = spec.major;
    p.minor = spec.minor;
    p.textureAlignment = 512;
    p.texturePitchAlignment = 32;
    p.multiProcessorCount = spec.multiprocessors;
    p.integrated = 0;
    p.canMapHostMemory = 1;
    p.maxTexture1D = 131072;
    p.maxTexture2D[0] = 131072;
    p.maxTexture2D[1] = 65536;
    p.maxTexture3D[0] = p.maxTexture3D[1] = p.maxTexture3D[2] = 16384;
    p.maxTexture1DLayered[0] = 32768;
    p.maxTexture1DLayered[1] = 2048;
    p.maxTexture2DLayered[0] = p.maxTexture2DLayered[1] = 32768;
    p.maxTexture2DLayered[2] = 2048;
    p.surfaceAlignment = 512;
    p.concurrentKernels = 1;
    p.ECCEnabled = spec.ecc ? 1 : 0;
    // The bus number is what tells emulated devices apart on PCI, since device and domain are 0
    // for all of them: ordinal 0 gets bus 1, ordinal 1 gets bus 2.
    p.pciBusID = index + 1;
    p.pciDeviceID = 0;
    p.pciDomainID = 0;
    p.tccDriver = spec.tcc ? 1 : 0;
    p.asyncEngineCount = 2;
    p.unifiedAddressing = 1;
    p.memoryBusWidth = 256;
    p.l2CacheSize = 4194304;
    p.maxThreadsPerMultiProcessor = 1536;
    p.sharedMemPerMultiprocessor = 102400;
    p.regsPerMultiprocessor = 65536;
}

// Checks a device ordinal; returns the failure to report or cudaSuccess.
cudaError_t check_ordinal(State& s, int device) {
    // Tested before the range, so with an empty list even ordinal 0 or -1 gives cudaErrorNoDevice.
    // The list is read without locking here; callers hold the state mutex.
    if (s.devices.empty()) return cudaErrorNoDevice;
    // With two devices, 0 and 1 pass, while -1 and 2 give cudaErrorInvalidDevice.
    if (device < 0 || device >= static_cast<int>(s.devices.size())) return cudaErrorInvalidDevice;
    return cudaSuccess;
}

}  // namespace

// Internal route to the same figures as cudaGetDeviceProperties, but with no enter() step, null
// test or ordinal check: the caller must pass a valid ordinal and a non-null prop. It takes the
// state mutex itself.
void cudaemu::detail::device_properties(int device, cudaDeviceProp* prop) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    fill_properties(*prop, s.devices[device].spec, device);
}

cudaError_t cudaDriverGetVersion(int* driverVersion) {
    // cudaSuccess is 0, so the condition holds only for an error. An error from enter() is
    // returned as it is, whereas errors found in this function go through fail().
    if (cudaError_t e = enter(Call::DriverGetVersion)) return e;
    if (!driverVersion) return fail(cudaErrorInvalidValue);
    State& s = state();
    std::lock_guard lock(s.mutex);
    *driverVersion = s.config.driver_version;
    return cudaSuccess;
}

// Follows the same steps as cudaDriverGetVersion but reads its own config entry, so the two
// versions can be set to differ.
cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
    if (cudaError_t e = enter(Call::RuntimeGetVersion)) return e;
    if (!runtimeVersion) return fail(cudaErrorInvalidValue);
    State& s = state();
    std::lock_guard lock(s.mutex);
    *runtimeVersion = s.config.runtime_version;
    return cudaSuccess;
}

// A machine with a driver and no device reports a count of 0 successfully.
cudaError_t cudaGetDeviceCount(int* count) {
    if (cudaError_t e = enter(Call::GetDeviceCount)) return e;
    if (!count) return fail(cudaErrorInvalidValue);
    State& s = state();
    std::lock_guard lock(s.mutex);
    *count = static_cast<int>(s.devices.size());
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (cudaError_t e = enter(Call::GetDevice)) return e;
    if (!device) return fail(cudaErrorInvalidValue);
    State& s = state();
    // The current device belongs to the calling thread, so it is read outside the lock; the mutex
    // is needed for the shared device list.
    const int d = thread_state().device;
    std::lock_guard lock(s.mutex);
    // On a machine without devices the call fails and the caller's variable is left unwritten,
    // rather than reporting the thread's stored ordinal.
    if (s.devices.empty()) return fail(cudaErrorNoDevice);
    *device = d;
    return cudaSuccess;
}

// Validates the ordinal first and stores it last, so a rejected call leaves the thread's current
// device as it was.
cudaError_t cudaSetDevice(int device) {
    if (cudaError_t e = enter(Call::SetDevice)) return e;
    State& s = state();
    {
        // The lock covers only the look at the shared list and is released before the per-thread
        // value is written.
        std::lock_guard lock(s.mutex);
        if (cudaError_t e = check_ordinal(s, device)) return fail(e);
    }
    thread_state().device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (cudaError_t e = enter(Call::GetDeviceProperties)) return e;
    // The pointer is tested before the ordinal, so a null prop together with a bad device reports
    // cudaErrorInvalidValue.
    if (!prop) return fail(cudaErrorInvalidValue);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (cudaError_t e = check_ordinal(s, device)) return fail(e);
    fill_properties(*prop, s.devices[device].spec, device);
    return cudaSuccess;
}

// Builds the full property struct and picks one field from it, so an attribute cannot disagree
// with what cudaGetDeviceProperties reports. Clock rates, overlap, the execution time-out and the
// compute mode have no field there and are constants in the switch.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (cudaError_t e = enter(Call::DeviceGetAttribute)) return e;
    if (!value) return fail(cudaErrorInvalidValue);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (cudaError_t e = check_ordinal(s, device)) return fail(e);
    cudaDeviceProp p;
    fill_properties(p, s.devices[device].spec, device);
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
        case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
        case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
        case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
        case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
        case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
        case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
        // The size_t fields are narrowed to int here and below; the values set in fill_properties
        // all fit, so a larger figure there would need checking against this.
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); break;
        case cudaDevAttrTotalConstantMemory: *value = static_cast<int>(p.totalConstMem); break;
        case cudaDevAttrWarpSize: *value = p.warpSize; break;
        case cudaDevAttrMaxPitch: *value = static_cast<int>(p.memPitch); break;
        case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
        case cudaDevAttrClockRate: *value = 1500000; break;  // kHz
        case cudaDevAttrTextureAlignment: *value = static_cast<int>(p.textureAlignment); break;
        case cudaDevAttrGpuOverlap: *value = 1; break;
        case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
        case cudaDevAttrKernelExecTimeout: *value = 0; break;
        case cudaDevAttrIntegrated: *value = p.integrated; break;
        case cudaDevAttrCanMapHostMemory: *value = p.canMapHostMemory; break;
        case cudaDevAttrComputeMode: *value = 0; break;  // default mode
        case cudaDevAttrEccEnabled: *value = p.ECCEnabled; break;
        case cudaDevAttrPciBusId: *value = p.pciBusID; break;
        case cudaDevAttrPciDeviceId: *value = p.pciDeviceID; break;
        case cudaDevAttrTccDriver: *value = p.tccDriver; break;
        case cudaDevAttrMemoryClockRate: *value = 7000000; break;  // kHz
        case cudaDevAttrGlobalMemoryBusWidth: *value = p.memoryBusWidth; break;
        case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; break;
        case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
        case cudaDevAttrAsyncEngineCount: *value = p.asyncEngineCount; break;
        case cudaDevAttrUnifiedAddressing: *value = p.unifiedAddressing; break;
        case cudaDevAttrPciDomainId: *value = p.pciDomainID; break;
        case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
        case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
        // An attribute without a case is an error, and *value is not written.
        default: return fail(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

// All work has finished by the time a call returns; what is left to report is
// a broken device.
cudaError_t cudaDeviceSynchronize(void) { return enter_device(Call::DeviceSynchronize, nullptr); }

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    // Filled in by enter_device with the ordinal to query; cudaDeviceSynchronize passes a null
    // pointer there because it needs no ordinal.
    int d = 0;
    if (cudaError_t e = enter_device(Call::MemGetInfo, &d)) return e;
    // Both results are required: if either pointer is null, neither is written. A failure from
    // enter_device is reported ahead of this one.
    if (!free || !total) return fail(cudaErrorInvalidValue);
    State& s = state();
    // Held until both results are written, so total and free describe the same moment. With 1000
    // bytes in the spec and 300 in use, the call gives total 1000 and free 700.
    std::lock_guard lock(s.mutex);
    const Device& dev = s.devices[d];
    *total = dev.spec.memory;
    *free = dev.spec.memory - dev.used;
    return cudaSuccess;
}
