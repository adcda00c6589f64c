#pragma once
// The one way kernels are launched, accepted by both builds: the kernel's
// address and its arguments go to cudaLaunchKernel on the calling thread's
// current device and default stream. Use it from kernel units (*.cu), where
// the kernel is declared.

#include <cuda_runtime.h>

#include <cstddef>
#include <tuple>
#include <utility>

namespace nbx {

// Converts the arguments to the kernel's parameter types (by value, in
// order) and launches; returns the launch status, which callers check.
template <class... P, class... A>
cudaError_t launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes,
                          A&&... args) {
    static_assert(sizeof...(P) == sizeof...(A), "one argument per kernel parameter");
    std::tuple<P...> values(std::forward<A>(args)...);
    return std::apply(
        [&](auto&... v) {
            void* pointers[sizeof...(P) + 1] = {static_cast<void*>(&v)...};
            return cudaLaunchKernel(kernel, grid, block, pointers, shared_bytes, 0);
        },
        values);
}

}  // namespace nbx
