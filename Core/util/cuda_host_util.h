#pragma once
// The host side's shared CUDA utilities: the error check, the clearing of a
// thread's CUDA error state, and the start-up report of driver, runtime,
// devices and memory.

#include <cuda_runtime.h>

#include "Core/math/geometry.h"

namespace nbx {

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
void clear_cuda_errors(const char* file, int line_last_error, int line_synchronize,
                       int line_last_error_again);

// Level-1 lines: driver and runtime versions, then each device's summary and
// properties ("No CUDA Devices available" without devices). The first failing
// query ends the report with its exception text at level 3. Leaves the last
// listed device current on the calling thread.
void log_cuda_devices();

// One level-1 line with the current device's free and total memory; zeros
// when the query fails.
void log_cuda_memory();

}  // namespace nbx
