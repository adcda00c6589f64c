/*
 * Turns CUDA runtime status codes into exceptions or log lines, writes a report of the installed
 * devices, and uploads a rational spline's tables to device memory. Failures go through
 * check_cuda_error, whose last argument chooses between raising and logging. The device report
 * raises from its helpers and catches once at the top, while cleanup paths only log, so that they
 * can run during unwinding. Uploaded tables are handed straight to a reference-counted holder,
 * which frees them through free_device_table.
 */
#include "Core/util/cuda_host_util.h"

#include <cuda_gl_interop.h>

#include <string>

#include "Core/math/rational_spline.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "Core/util/common/text_util.h"

namespace nbx {

namespace {

// Raises on failure; the report catches.
void check(cudaError_t e, int line) {
    // The line comes from the caller, so the exception names the query that failed and not this
    // helper.
    if (e != cudaSuccess) check_cuda_error(e, __FILE__, line, false);
}

// Splits the runtime's packed number, major * 1000 + minor * 10: 12040 gives 12040 / 1000 = 12 and
// (12040 % 100) / 10 = 4, hence "12.4".
std::string version_text(int v) {
    return std::to_string(v / 1000) + "." + std::to_string((v % 100) / 10);
}

// Commas go before every element but the first, so {1024, 1024, 64} gives "1024,1024,64" and n = 0
// an empty string. The caller must pass an n no larger than the array.
std::string joined(const int* values, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        s += std::to_string(values[i]);
    }
    return s;
}

void log_line(const std::string& text) { log_message(text, 1); }

// Current toolkits report these as attributes, not properties.
int attribute(cudaDeviceAttr attr, int device, int line) {
    // The 0 is never returned for a failed query, because check raises first.
    int value = 0;
    check(cudaDeviceGetAttribute(&value, attr, device), line);
    return value;
}

// All queries run before the first line is written, so a device whose query fails leaves no
// partial entry in the log.
void log_device(int i) {
    check(cudaSetDevice(i), __LINE__);
    cudaDeviceProp p;
    check(cudaGetDeviceProperties(&p, i), __LINE__);
    const int clock_rate = attribute(cudaDevAttrClockRate, i, __LINE__);
    const int device_overlap = attribute(cudaDevAttrGpuOverlap, i, __LINE__);
    const int exec_timeout = attribute(cudaDevAttrKernelExecTimeout, i, __LINE__);
    const int compute_mode = attribute(cudaDevAttrComputeMode, i, __LINE__);
    const int memory_clock_rate = attribute(cudaDevAttrMemoryClockRate, i, __LINE__);

    std::string summary = "CUDA Device " + std::to_string(i) + " " + p.name + ", CC " +
                          std::to_string(p.major) + "." + std::to_string(p.minor) + ", " +
                          format_si(p.totalGlobalMem, "B", 2) + ", " +
                          format_si(p.sharedMemPerBlock, "B", 2) + " shared, " +
                          std::to_string(p.multiProcessorCount) + " MPs";
    if (p.ECCEnabled) summary += ", ECC";
    if (p.tccDriver) summary += ", TCC";
    log_line(summary);

    auto line = [](const char* name, const std::string& value) {
        log_line(std::string(name) + value);
    };
    // Generic because the properties mix int and size_t values.
    auto num = [](auto v) { return std::to_string(v); };
    line("regsPerBlock ", num(p.regsPerBlock));
    line("warpSize ", num(p.warpSize));
    line("memPitch ", num(p.memPitch));
    line("maxThreadsPerBlock ", num(p.maxThreadsPerBlock));
    line("maxThreadsDim ", joined(p.maxThreadsDim, 3));
    line("maxGridSize ", joined(p.maxGridSize, 3));
    line("clockRate ", num(clock_rate));
    line("totalConstMem ", num(p.totalConstMem));
    line("textureAlignment ", num(p.textureAlignment));
    line("deviceOverlap ", num(device_overlap));
    line("kernelExecTimeoutEnabled ", num(exec_timeout));
    line("integrated ", num(p.integrated));
    line("canMapHostMemory ", num(p.canMapHostMemory));
    line("computeMode ", num(compute_mode));
    line("maxTexture1D ", num(p.maxTexture1D));
    line("maxTexture2D ", joined(p.maxTexture2D, 2));
    line("maxTexture3D ", joined(p.maxTexture3D, 3));
    line("maxTexture1DLayered ", joined(p.maxTexture1DLayered, 2));
    line("maxTexture2DLayered ", joined(p.maxTexture2DLayered, 3));
    line("surfaceAlignment ", num(p.surfaceAlignment));
    line("concurrentKernels ", num(p.concurrentKernels));
    line("pciBusID ", num(p.pciBusID));
    line("pciDeviceID ", num(p.pciDeviceID));
    line("pciDomainID ", num(p.pciDomainID));
    line("asyncEngineCount ", num(p.asyncEngineCount));
    line("unifiedAddressing ", num(p.unifiedAddressing));
    line("memoryClockRate ", num(memory_clock_rate));
    line("memoryBusWidth ", num(p.memoryBusWidth));
    line("l2CacheSize ", num(p.l2CacheSize));
    line("maxThreadsPerMultiProcessor ", num(p.maxThreadsPerMultiProcessor));
}

}  // namespace

void check_cuda_error(int code, const char* file, int line, bool log_only) {
    // The code is not compared with success here: a 0 would raise as well, so callers test it
    // first.
    if (!log_only) throw CUDAException(code, file, line);
    log_message("CUDAError(" + std::to_string(code) + ") in " + file + "(" +
                    std::to_string(line) + "): " +
                    cudaGetErrorString(static_cast<cudaError_t>(code)),
                3);
}

void clear_cuda_errors(const char* file, int line_last_error, int line_synchronize,
                       int line_last_error_again, int reported) {
    // Reading the last error also resets it, so a code equal to `reported` is cleared silently.
    // With reported = 2, a pending 2 is dropped but a pending 700 is logged; with the default 0,
    // every error is logged.
    if (cudaError_t e = cudaGetLastError(); e && e != reported) check_cuda_error(e, file, line_last_error, true);
    if (cudaError_t e = cudaDeviceSynchronize()) check_cuda_error(e, file, line_synchronize, true);
    // A failed synchronize can itself leave a last error, which this second read removes.
    if (cudaError_t e = cudaGetLastError()) check_cuda_error(e, file, line_last_error_again, true);
}

void log_cuda_devices() {
    try {
        int v = 0;
        check(cudaDriverGetVersion(&v), __LINE__);
        log_line("CUDA Driver Version " + version_text(v));
        check(cudaRuntimeGetVersion(&v), __LINE__);
        log_line("CUDA Runtime Version " + version_text(v));
        int count = 0;
        check(cudaGetDeviceCount(&count), __LINE__);
        if (count <= 0) log_line("No CUDA Devices available");
        for (int i = 0; i < count; ++i) log_device(i);
    } catch (const CUDAException& e) {
        // Ends the whole report: after a failure on device 1, device 2 is not tried.
        log_exception(e);
    }
}

int gl_context_cuda_device() {
    unsigned int count = 0;
    // Stays -1 if the runtime succeeds without writing a device. The list has room for one entry,
    // so further devices are not returned.
    int device = -1;
    if (cudaError_t e = cudaGLGetDevices(&count, &device, 1, cudaGLDeviceListAll))
        check_cuda_error(e, __FILE__, __LINE__, false);
    return device;
}

void log_cuda_memory() {
    size_t free_bytes = 0, total_bytes = 0;
    if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) free_bytes = total_bytes = 0;
    log_line("CUDA memory free " + format_si(free_bytes, "B", 2) + " total " +
             format_si(total_bytes, "B", 2));
}

// Logs instead of raising because SharedDeviceArray::release calls it from destructors, where an
// escaping exception would terminate the program.
void free_device_table(void* device_memory) {
    if (cudaError_t e = cudaFree(device_memory)) check_cuda_error(e, __FILE__, __LINE__, true);
}

namespace {

// A table of n records in device memory, copied from the host.
template <class T>
SharedDeviceArray<T> device_table(const T* host, size_t n) {
    T* device = nullptr;
    if (cudaError_t e = cudaMalloc(reinterpret_cast<void**>(&device), n * sizeof(T)))
        check_cuda_error(e, __FILE__, __LINE__, false);
    SharedDeviceArray<T> table(device);  // frees it again if the copy fails
    // An empty table has nothing to copy, so its possibly null pointer never reaches cudaMemcpy.
    if (n != 0) {
        if (cudaError_t e = cudaMemcpy(device, host, n * sizeof(T), cudaMemcpyHostToDevice))
            check_cuda_error(e, __FILE__, __LINE__, false);
    }
    return table;
}

}  // namespace

CUDARationalSpline::CUDARationalSpline(const RationalSpline& spline) {
    // Must come before the tables are read, since both uploads and the knot count have to describe
    // the same state of the spline.
    spline.update();
    // Assigning the temporary raises its count from 1 to 2, and its destruction brings it back to
    // 1, leaving this member as sole holder. If the bias upload then raises, unwinding destroys
    // segments_ and frees its memory.
    segments_ = device_table(spline.segments().data(), spline.segments().size());
    biases_ = device_table(spline.biases().data(), spline.biases().size());
    knots_ = spline.knot_count();
}

}  // namespace nbx
