#include "Core/math/grid/cuda_launch_config.h"

#include <map>
#include <mutex>
#include <utility>

#include "Core/util/cuda_host_util.h"
#include "Core/util/common/exception.h"

namespace nbx {

namespace {

// Tried in this order. Blocks are 32 or 64 threads wide so that the threads
// of a warp take consecutive elements of a row; the narrow ones serve only
// kernels limited below 256 (or 32) threads per block.
constexpr unsigned kCandidates[][3] = {
    {32, 4, 2}, {32, 8, 2},  {32, 4, 4}, {32, 8, 1}, {32, 16, 1},
    {32, 8, 4}, {32, 16, 2}, {64, 8, 2}, {16, 2, 1}, {8, 2, 1},
};
constexpr unsigned kMaxGridBlocks = 65535;

unsigned threads_needed(int n, int per_thread) {
    const int64_t t = (static_cast<int64_t>(n) + per_thread - 1) / per_thread;
    return static_cast<unsigned>(t);
}

struct AttributeCache {
    std::mutex mutex;
    std::map<std::pair<int, const void*>, cudaFuncAttributes> entries;
};

AttributeCache& attribute_cache() {
    static AttributeCache cache;
    return cache;
}

}  // namespace

void cuda_launch_config(const cudaFuncAttributes& attributes, Int3 extent, dim3& grid, dim3& block,
                        Int3 elements_per_thread) {
    const unsigned tx = threads_needed(extent.x, elements_per_thread.x);
    const unsigned ty = threads_needed(extent.y, elements_per_thread.y);
    const unsigned tz = threads_needed(extent.z, elements_per_thread.z);
    const unsigned limit = static_cast<unsigned>(attributes.maxThreadsPerBlock);
    for (const auto& c : kCandidates) {
        const unsigned gx = (tx + c[0] - 1) / c[0];
        const unsigned gy = (ty + c[1] - 1) / c[1];
        const unsigned gz = (tz + c[2] - 1) / c[2];
        if (c[0] * c[1] * c[2] <= limit && gx <= kMaxGridBlocks && gy <= kMaxGridBlocks &&
            gz <= kMaxGridBlocks) {
            grid = dim3(gx, gy, gz);
            block = dim3(c[0], c[1], c[2]);
            return;
        }
    }
    throw LaunchConfigException(__FILE__, __LINE__);
}

const cudaFuncAttributes& kernel_attributes(const void* kernel, KernelAttributeQuery query) {
    int device = -1;
    if (cudaError_t e = cudaGetDevice(&device)) check_cuda_error(e, __FILE__, __LINE__, false);
    AttributeCache& cache = attribute_cache();
    // Held across the query, so that two threads missing the same kernel store
    // one record. Entries never move or go, so the reference outlives the lock.
    std::lock_guard lock(cache.mutex);
    const auto key = std::make_pair(device, kernel);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
    cudaFuncAttributes attributes{};
    if (cudaError_t e = query(&attributes, kernel)) check_cuda_error(e, __FILE__, __LINE__, false);
    return cache.entries.emplace(key, attributes).first->second;
}

void check_launch(cudaError_t status) {
    if (status == cudaSuccess) return;
    cudaGetLastError();
    check_cuda_error(status, __FILE__, __LINE__, false);
}

}  // namespace nbx
