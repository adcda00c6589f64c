#pragma once
// The one way kernels are launched, accepted by both builds: the kernel's
// address and its by-value arguments go to cudaLaunchKernel on the calling
// thread's current device and default stream. Use it from kernel units
// (*.cu), where the kernel is declared; launchers normally go through the
// launch frame (Core/math/grid/cuda_launch_config.h), which calls it.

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

// The same with the kernel named as a template argument. Under nvcc this is
// the call above; the CPU-backed runtime then runs the kernel's body inlined
// into its loop over a block's threads, which is what makes element-wise
// kernels cheap there.
template <auto Kernel, class... A>
cudaError_t launch_kernel(dim3 grid, dim3 block, size_t shared_bytes, A&&... args) {
#if defined(CUDAEMU_RUNTIME)
    return [&]<class... P>(void (*)(P...)) {
        static_assert(sizeof...(P) == sizeof...(A), "one argument per kernel parameter");
        std::tuple<P...> values(std::forward<A>(args)...);
        return std::apply(
            [&](auto&... v) {
                void* pointers[sizeof...(P) + 1] = {static_cast<void*>(&v)...};
                return cudaemu::detail::launch_kernel(
                    reinterpret_cast<const void*>(Kernel),
                    &cudaemu::detail::StaticInvoker<Kernel>::invoke, grid, block, pointers,
                    shared_bytes, nullptr);
            },
            values);
    }(Kernel);
#else
    return launch_kernel(Kernel, grid, block, shared_bytes, std::forward<A>(args)...);
#endif
}

}  // namespace nbx
