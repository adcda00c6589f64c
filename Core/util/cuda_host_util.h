#pragma once
// The host side's shared CUDA utilities: the error check, the clearing of a
// thread's CUDA error state, the start-up report of driver, runtime, devices
// and memory, and the device copy of a rational spline.

#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>

#include "Core/math/types/geometry.h"
#include "Core/math/grid/rational_spline_eval.h"

namespace nbx {

class RationalSpline;

// Inclusive cell box as the GPU occupied-box reduction produces it; partial
// boxes combine by the smallest minimum and the largest maximum per axis.
struct CUDABBox {
    int min_x, min_y, min_z;
    int max_x, max_y, max_z;

    operator IntBox() const { return IntBox{{min_x, min_y, min_z}, {max_x, max_y, max_z}}; }
};

// For a non-zero CUDA error code: raises nbx::CUDAException(code, file, line),
// or with log_only writes one level-3 line
// "CUDAError(<code>) in <file>(<line>): <runtime text>" and returns.
void check_cuda_error(int code, const char* file, int line, bool log_only);

// Clears the calling thread's CUDA error state after a failure, logging but
// never raising: cudaGetLastError, cudaDeviceSynchronize, cudaGetLastError
// again. A failure of each goes to check_cuda_error's log mode with its line.
// `reported` is a code the caller has logged already: the failed call left
// it as the thread's last error, and the first query takes it without
// writing it a second time.
void clear_cuda_errors(const char* file, int line_last_error, int line_synchronize,
                       int line_last_error_again, int reported = 0);

// The CUDA device that drives the OpenGL context current on the calling
// thread; -1 when the runtime reports none. Raises CUDAException on a CUDA
// error (no context current is one).
int gl_context_cuda_device();

// Level-1 lines: driver and runtime versions, then each device's summary and
// properties ("No CUDA Devices available" without devices). The first failing
// query ends the report with its exception text at level 3. Leaves the last
// listed device current on the calling thread.
void log_cuda_devices();

// One level-1 line with the current device's free and total memory; zeros
// when the query fails.
void log_cuda_memory();

// ---- device copies of rational splines ------------------------------------------

// Frees a device table; a failure is only logged.
void free_device_table(void* device_memory);

// Device memory shared by reference count between copies. The count lives on
// the heap and changes only by compare-and-exchange loops that never revive a
// count that reached 0: a copy of an array whose last holder is letting go
// comes out empty. The holder that takes the count from 1 to 0 frees the
// memory. Copies may be made and released on any threads.
template <class T>
class SharedDeviceArray {
public:
    SharedDeviceArray() = default;
    // Takes over memory from cudaMalloc; null gives an empty array.
    explicit SharedDeviceArray(T* device_memory)
        : count_(device_memory ? new int(1) : nullptr), data_(device_memory) {}
    SharedDeviceArray(const SharedDeviceArray& other) { share(other); }
    SharedDeviceArray& operator=(const SharedDeviceArray& other) {
        if (this != &other) {
            release();
            share(other);
        }
        return *this;
    }
    ~SharedDeviceArray() { release(); }

    void release() {
        if (count_) {
            std::atomic_ref<int> count(*count_);
            int n = count.load();
            while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
            }
            if (n == 1) {
                free_device_table(data_);
                delete count_;
            }
        }
        count_ = nullptr;
        data_ = nullptr;
    }
    T* get() const { return data_; }

private:
    void share(const SharedDeviceArray& other) {
        if (!other.count_) return;
        std::atomic_ref<int> count(*other.count_);
        int n = count.load();
        while (n > 0 && !count.compare_exchange_weak(n, n + 1)) {
        }
        if (n <= 0) return;
        count_ = other.count_;
        data_ = other.data_;
    }

    int* count_ = nullptr;
    T* data_ = nullptr;
};

// The device copy of a rational spline: its segment and bias tables in
// device memory, shared by the copies, and its knot count. Made per
// operation from the spline's current tables (nothing is cached, so an edited
// curve is uploaded afresh); kernels receive tables() by value while the
// launcher holds a copy, which keeps the tables alive for the launch.
class CUDARationalSpline {
public:
    CUDARationalSpline() = default;
    // Brings the spline's tables up to date first. Raises CUDAException when
    // a table cannot be made or filled; what was made is freed again.
    explicit CUDARationalSpline(const RationalSpline& spline);
    CUDARationalSpline(const CUDARationalSpline&) = default;
    CUDARationalSpline& operator=(const CUDARationalSpline&) = default;
    ~CUDARationalSpline() {
        biases_.release();
        segments_.release();
    }

    SplineTables tables() const { return SplineTables{segments_.get(), biases_.get(), knots_}; }
    int32_t knot_count() const { return knots_; }

private:
    SharedDeviceArray<SplineSegment> segments_;
    SharedDeviceArray<float> biases_;
    int32_t knots_ = 0;
};

}  // namespace nbx
